// The relay wire codec, and the handshake buffer over a real QUIC stream.
#include "corvane_transport/relay_wire.hpp"

#include <gtest/gtest.h>

#include "corvane_transport/relay_test_support.hpp"
#include "platform/async/test_support.hpp"

namespace corvane_transport::relay_wire {
namespace {

using namespace std::chrono_literals;
using platform::async::testing::run;
using platform::quic::Clock;
using relay_test::bytes;

std::string error_text(const TransportError& e) {
  return e.to_string();
}

TEST(RelayWire, UvarintsAndFrames) {
  // The line is 32 bytes with its newline, and the prefix 0x20 adds one.
  EXPECT_EQ(mss_frame("/libp2p/circuit/relay/0.2.0/hop\n").size(), 33u);
  EXPECT_EQ(mss_frame("/libp2p/circuit/relay/0.2.0/hop\n")[0], 0x20);
  const auto header = mss_frame("/multistream/1.0.0\n");
  ASSERT_EQ(header.size(), 20u);
  // 19 characters, counting the newline.
  EXPECT_EQ(header[0], 0x13);

  struct Case {
    Bytes in;
    std::optional<std::uint64_t> value;
    std::size_t end;
  };
  // An end of 0 beside an empty value checks that a failed read leaves the position alone. The two
  // rows of nine 0xff differ in the tenth byte: 0x01 completes the largest 64-bit value, while
  // 0x81 asks for an eleventh byte and is refused.
  const std::vector<Case> cases = {
      {{0x00}, 0, 1},
      {{0x96, 0x01}, 150, 2},
      {{0x80}, std::nullopt, 0},
      {{}, std::nullopt, 0},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, 10},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81}, std::nullopt, 0},
      // Of the tenth byte only bit 63 counts.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e}, 0, 10},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(take_uvarint(c.in, pos), c.value);
    EXPECT_EQ(pos, c.end);
  }
  // Chosen around changes in length: 127 takes one byte, 128 two, 16384 three, 2^35 six and the
  // maximum ten.
  for (std::uint64_t v :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{127}, std::uint64_t{128},
        std::uint64_t{16384}, std::uint64_t{1} << 35, UINT64_MAX}) {
    Bytes out;
    put_uvarint(out, v);
    std::size_t pos = 0;
    EXPECT_EQ(take_uvarint(out, pos), v);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(RelayWire, FieldReaderErrors) {
  const std::string io = "transport i/o error: circuit relay protobuf: ";
  struct Case {
    Bytes in;
    std::string error;
  };
  // Each row breaks at a different step of the parser. 0x0d and 0x09 are field 1 with wire types 5
  // and 1; 0x80 is a key that never ends; 0x08 and 0x0a are good keys with nothing behind them.
  // The last row announces 2^64 - 1 bytes, which would wrap a check that added the length to the
  // position.
  const std::vector<Case> cases = {
      {{0x0a, 0x05, 0x61, 0x62}, "length-delimited field overruns the message"},
      {{0x00}, "field number 0 is invalid"},
      {{0x0d, 0x00, 0x00, 0x00, 0x00}, "unsupported wire type 5"},
      {{0x09}, "unsupported wire type 1"},
      {{0x80}, "truncated field tag"},
      {{0x08}, "truncated varint value"},
      {{0x08, 0x80}, "truncated varint value"},
      {{0x0a}, "truncated length"},
      {{0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "length-delimited field overruns the message"},
  };
  for (const auto& c : cases) {
    auto f = parse_fields(c.in);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(error_text(f.error()), io + c.error);
  }
  // Four fields: number 1 as 150, number 2 as the byte 7, number 2 as an empty string, and number
  // 2 as the varint 2.
  auto ok = parse_fields(Bytes{0x08, 0x96, 0x01, 0x12, 0x01, 0x07, 0x12, 0x00, 0x10, 0x02});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ(*(*ok)[0].second.varint(), 150u);
  // The empty string is kept and the varint with the same number is left out, so two entries
  // remain.
  EXPECT_EQ(field_all_bytes(*ok), (std::vector<Bytes>{{0x07}, {}}));
  EXPECT_TRUE(parse_fields(Bytes{})->empty());
}

TEST(RelayWire, HopMessagesEncodeAndDecode) {
  EXPECT_EQ(HopMessage{HopMessage::Reserve{}}.encode(), (Bytes{0x08, 0x00}));
  const HopMessage connect{HopMessage::Connect{{1, 2, 3}}};
  // Type 1, then field 2 with five bytes: the nested peer, which is field 1 with the three id
  // bytes.
  EXPECT_EQ(connect.encode(), (Bytes{0x08, 0x01, 0x12, 0x05, 0x0a, 0x03, 1, 2, 3}));
  // Sets both optional parts, so the round trip below also covers the nested messages and a
  // repeated address.
  const HopMessage status{HopMessage::Status{
      100, ReservationTerms{1700000000, {{4, 127, 0, 0, 1}, {9}}}, CircuitLimits{120, 1 << 17}}};
  for (const auto& m : {connect, status, HopMessage{HopMessage::Reserve{}}}) {
    auto back = HopMessage::decode(m.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(status.to_string(),
            "Status { code: 100, reservation: Some(ReservationTerms { expire: 1700000000, addrs: "
            "[[4, 127, 0, 0, 1], [9]] }), limit: Some(CircuitLimits { duration_secs: Some(120), "
            "bytes: Some(131072) }) }");
  EXPECT_EQ(connect.to_string(), "Connect { dst: [1, 2, 3] }");
  EXPECT_EQ(HopMessage{HopMessage::Reserve{}}.to_string(), "Reserve");

  // The last type wins.
  auto last = HopMessage::decode(Bytes{0x08, 0x00, 0x08, 0x02, 0x28, 0x64});
  ASSERT_TRUE(last);
  // Type 0 comes first and type 2 after it, followed by field 5 with 0x64, which is 100. Had the
  // first type won, this would be a Reserve.
  EXPECT_EQ(*last, (HopMessage{HopMessage::Status{100, std::nullopt, std::nullopt}}));
  // An empty Limit message is a limit with neither value.
  auto empty_limit = HopMessage::decode(Bytes{0x08, 0x02, 0x22, 0x00, 0x28, 0x64});
  ASSERT_TRUE(empty_limit);
  // An absent limit would not equal a default CircuitLimits, so this tells the two apart.
  EXPECT_EQ(std::get<HopMessage::Status>(empty_limit->value).limit, CircuitLimits{});
  // Fields of another wire type and unknown fields are passed over.
  auto odd = HopMessage::decode(Bytes{0x08, 0x02, 0x2a, 0x00, 0x28, 0x64, 0x78, 0x05});
  ASSERT_TRUE(odd);
  // 0x2a 0x00 is field 5 sent as an empty string, which does not count as a code; the varint after
  // it does. 0x78 is field 15, which no decoder reads.
  EXPECT_EQ(std::get<HopMessage::Status>(odd->value).code, 100u);

  const std::string io = "transport i/o error: circuit relay protobuf: ";
  struct Case {
    Bytes in;
    std::string error;
  };
  // The long code row encodes 2147483648, one above the cap, and gets the text for a missing code.
  // The reservation row holds an empty address but no expiry. In the last row the outer message is
  // sound and the fault is in the nested peer, which shows that inner errors come out unchanged.
  const std::vector<Case> cases = {
      {{}, "missing type"},
      {{0x08, 0x01}, "connect without peer"},
      {{0x08, 0x01, 0x12, 0x02, 0x12, 0x00}, "connect peer without id"},
      {{0x08, 0x02}, "status without code"},
      {{0x08, 0x02, 0x28, 0x80, 0x80, 0x80, 0x80, 0x08}, "status without code"},
      {{0x08, 0x02, 0x1a, 0x02, 0x12, 0x00, 0x28, 0x64}, "reservation without expire"},
      {{0x08, 0x07}, "unknown hop message type 7"},
      {{0x08, 0x01, 0x12, 0x02, 0x0a, 0x05}, "length-delimited field overruns the message"},
  };
  for (const auto& c : cases) {
    auto m = HopMessage::decode(c.in);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(error_text(m.error()), io + c.error);
  }
  // 2147483647 is still a code.
  auto top = HopMessage::decode(Bytes{0x08, 0x02, 0x28, 0xff, 0xff, 0xff, 0xff, 0x07});
  ASSERT_TRUE(top);
  // One below the refused value in the table, so the two together pin the edge of the cap.
  EXPECT_EQ(std::get<HopMessage::Status>(top->value).code, 2147483647u);
}

TEST(RelayWire, StopMessagesEncodeAndDecode) {
  EXPECT_EQ(StopMessage{StopMessage::Status{100}}.encode(), (Bytes{0x08, 0x01, 0x20, 0x64}));
  const StopMessage connect{StopMessage::Connect{{5, 6}, CircuitLimits{std::nullopt, 10}}};
  // The limit is the last four bytes: field 3 with two bytes, holding field 2 as 10. The unset
  // duration leaves no trace.
  EXPECT_EQ(connect.encode(),
            (Bytes{0x08, 0x00, 0x12, 0x04, 0x0a, 0x02, 5, 6, 0x1a, 0x02, 0x10, 0x0a}));
  auto back = StopMessage::decode(connect.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, connect);
  EXPECT_EQ(connect.to_string(),
            "Connect { src: [5, 6], limit: Some(CircuitLimits { duration_secs: None, bytes: "
            "Some(10) }) }");
  EXPECT_EQ(StopMessage{StopMessage::Status{204}}.to_string(), "Status { code: 204 }");

  const std::string io = "transport i/o error: circuit relay protobuf: ";
  struct Case {
    Bytes in;
    std::string error;
  };
  // The last row is type 2, a status in a hop message but unknown here, since the two kinds number
  // their types differently.
  const std::vector<Case> cases = {
      {{0x20, 0x64}, "missing type"},
      {{0x08, 0x00}, "connect without peer"},
      // Addresses but no id.
      {{0x08, 0x00, 0x12, 0x03, 0x12, 0x01, 0x04}, "connect peer without id"},
      {{0x08, 0x01}, "status without code"},
      {{0x08, 0x02}, "unknown stop message type 2"},
  };
  for (const auto& c : cases) {
    auto m = StopMessage::decode(c.in);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(error_text(m.error()), io + c.error);
  }
}

TEST(RelayWire, StatusNamesAndDebugText) {
  EXPECT_EQ(status_name(100), "ok(100)");
  EXPECT_EQ(status_name(204), "no_reservation(204)");
  EXPECT_EQ(status_name(201), "resource_limit_exceeded(201)");
  EXPECT_EQ(status_name(401), "unexpected_message(401)");
  // 300 lies between the known groups and must fall through to the unknown form.
  EXPECT_EQ(status_name(300), "unknown_status(300)");
  EXPECT_EQ(debug_text(bytes("na\n")), "\"na\\n\"");
  // Two invalid bytes in a row give two replacement characters here.
  EXPECT_EQ(debug_text(Bytes{'a', 0xff, 0xfe, 'b'}), "\"a\uFFFD\uFFFDb\"");
}

// The handshake buffer on one real QUIC stream, the far end written by hand.
TEST(RelayWire, HandshakeBufReadsFramesAndHandsOnTheRest) {
  run([]() -> awaitable<void> {
    auto pair = co_await relay_test::quic_pair();
    const auto deadline = Clock::now() + 20s;
    auto out = co_await pair.client.open_stream(deadline);
    CO_ASSERT_TRUE(out);
    // Two frames and the start of a peer frame, in one write.
    Bytes wire = mss_frame("/multistream/1.0.0\n");
    // A body of 300 needs a two-byte prefix, 0xac 0x02, so this frame also tests a length that
    // does not fit in one byte.
    const auto second = proto_frame(Bytes(300, 0x42));
    wire.insert(wire.end(), second.begin(), second.end());
    // These six bytes are not a frame for this buffer. They must come back untouched from
    // into_parts.
    wire.insert(wire.end(), {0, 0, 0, 2, '{', '}'});
    CO_ASSERT_TRUE(co_await out->write_all(wire, deadline));
    CO_ASSERT_TRUE(out->finish());
    auto in = co_await pair.server.accept_stream(deadline);
    CO_ASSERT_TRUE(in);
    HandshakeBuf buf(std::move(*in));
    auto a = co_await buf.read_frame(deadline, kMaxMssFrame);
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(*a, bytes("/multistream/1.0.0\n"));
    auto b = co_await buf.read_frame(deadline, kMaxProtoFrame);
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 300u);
    // The whole write is 328 bytes, less than one read chunk, so the first read may have taken in
    // all of it.
    auto [stream, rest] = std::move(buf).into_parts();
    EXPECT_EQ(rest, (Bytes{0, 0, 0, 2, '{', '}'}));
    // The stream goes on where the buffer stopped: here, at its end.
    std::array<std::uint8_t, 16> tail{};
    auto n = co_await stream.read_some(tail, deadline);
    CO_ASSERT_TRUE(n);
    // Zero bytes signal the end of the stream, so nothing was left behind or delivered twice.
    EXPECT_EQ(*n, 0u);
  }());
}

// One stream's worth of input and the failure expected from reading a single frame. An empty kind
// means that only the text is compared.
struct BufCase {
  Bytes wire;
  std::size_t max;
  std::optional<TransportError::Kind> kind;
  std::string text;
};

TEST(RelayWire, HandshakeBufRefusesWhatWouldGrowIt) {
  Bytes over;
  // Sends the prefix 0x81 0x20 and no body. If the reader waited for the body first, the end of
  // the stream would give a closed session in place of the length error.
  put_uvarint(over, 4097);
  const std::vector<BufCase> table = {
      // Refused from the length alone: the body is never awaited.
      {over, 4096, std::nullopt,
       "transport i/o error: circuit relay wire: announced frame length 4097 outside 1..=4096"},
      {{0x00},
       4096,
       std::nullopt,
       "transport i/o error: circuit relay wire: announced frame length 0 outside 1..=4096"},
      {Bytes(11, 0xff), 4096, std::nullopt,
       "transport i/o error: circuit relay wire: uvarint longer than 10 bytes"},
      {{0x05, 'a', 'b'}, 4096, TransportError::Kind::SessionClosed, "session closed"},
      {{}, 4096, TransportError::Kind::SessionClosed, "session closed"},
  };
  // The table is passed as a parameter because a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object and could be gone after a suspension.
  run([](std::vector<BufCase> cases) -> awaitable<void> {
    auto pair = co_await relay_test::quic_pair();
    for (const auto& c : cases) {
      const auto deadline = Clock::now() + 20s;
      auto out = co_await pair.client.open_stream(deadline);
      CO_ASSERT_TRUE(out);
      // With an empty wire only the finish is sent, so the very first read finds the end of the
      // stream.
      if (!c.wire.empty()) {
        CO_ASSERT_TRUE(co_await out->write_all(c.wire, deadline));
      }
      CO_ASSERT_TRUE(out->finish());
      auto in = co_await pair.server.accept_stream(deadline);
      CO_ASSERT_TRUE(in);
      HandshakeBuf buf(std::move(*in));
      auto f = co_await buf.read_frame(deadline, c.max);
      CO_ASSERT_FALSE(f);
      EXPECT_EQ(f.error().to_string(), c.text);
      if (c.kind) {
        EXPECT_EQ(f.error().kind(), *c.kind);
      }
    }
    // A silent peer: the handshake's deadline ends the wait.
    auto out = co_await pair.client.open_stream(Clock::now() + 20s);
    CO_ASSERT_TRUE(out);
    // Announces five bytes and sends none. The stream is not finished, so the reader can neither
    // complete the frame nor see an end.
    const Bytes partial{0x05};
    CO_ASSERT_TRUE(co_await out->write_all(partial, Clock::now() + 20s));
    auto in = co_await pair.server.accept_stream(Clock::now() + 20s);
    CO_ASSERT_TRUE(in);
    HandshakeBuf buf(std::move(*in));
    // The length arrives, then the wait for the body runs into the 200 ms. The same absolute
    // deadline covers both steps.
    auto f = co_await buf.read_frame(Clock::now() + 200ms, 4096);
    CO_ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), TransportError::Kind::Timeout);
    // Finishing twice gives the first outcome.
    EXPECT_TRUE(buf.finish_write());
    // Answered from the stored result, without touching the stream. The read that timed out before
    // does not affect the sending direction.
    EXPECT_TRUE(buf.finish_write());
  }(table));
}

}  // namespace
}  // namespace corvane_transport::relay_wire
