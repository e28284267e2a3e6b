// Sessions, listener and dials between real endpoints on loopback.
#include "corvane_transport/libp2p_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <thread>

#include "corvane_identity/installation.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/testsupport/udp_blackhole.hpp"

namespace corvane_transport::libp2p_backend {
namespace {

namespace asio = boost::asio;
namespace quic = platform::quic;
using namespace std::chrono_literals;
using error::TransportError;
using platform::crypto::Ed25519SigningKey;

Ed25519SigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

std::string peer_of(const Ed25519SigningKey& k) {
  return corvane_identity::installation::peer_id_for(k.public_key());
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> frame(std::string_view body) {
  std::vector<std::uint8_t> out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// A JSON string of exactly `size` bytes, quotes included.
std::string json_string(std::size_t size) {
  std::string s(size, 'x');
  s.front() = s.back() = '"';
  return s;
}

WireMessage delta(std::string text, std::uint32_t index) {
  return WireMessage{message::TokenDelta{"r1", std::move(text), index}};
}

// Sends by value: g++ 12 mishandles temporaries bound to references across co_await.
awaitable<bool> send_ok(Libp2pSession& s, WireMessage m,
                        Duration timeout = std::chrono::seconds(5)) {
  auto r = co_await s.send(m, timeout);
  co_return r.has_value();
}

// Answers every token delta with its index raised by 1000, until the session ends.
awaitable<void> echo_plus_1000(Libp2pSession s) {
  for (;;) {
    auto m = co_await s.recv(std::chrono::seconds(10));
    if (!m) co_return;
    auto d = std::get<message::TokenDelta>(m->body);
    d.index += 1000;
    WireMessage out{d};
    const bool sent = co_await send_ok(s, std::move(out));
    if (!sent) co_return;
  }
}

// A peer that speaks raw QUIC, so tests control every byte it puts on the stream.
struct RawPeer {
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::Stream stream;

  awaitable<void> write(std::span<const std::uint8_t> data) {
    auto w = co_await stream.write_all(data, quic::Clock::now() + 5s);
    EXPECT_TRUE(w) << (w ? "" : w.error().detail());
  }
  awaitable<std::vector<std::uint8_t>> read_exactly(std::size_t n) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> chunk;
    while (out.size() < n) {
      auto got = co_await stream.read_some(
          std::span(chunk).first(std::min(chunk.size(), n - out.size())), quic::Clock::now() + 5s);
      if (!got || *got == 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    co_return out;
  }
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <typename F>
  auto run(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }
  template <typename F>
  auto spawn(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future);
  }

  Libp2pTransport transport(std::uint8_t fill) {
    auto t = Libp2pTransport::create(key_of(fill), io_.get_executor());
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  // A listener on 127.0.0.1 with the key of `fill`.
  std::optional<Libp2pListener> listen(std::uint8_t fill) {
    auto t = transport(fill);
    return run([&]() -> awaitable<std::optional<Libp2pListener>> {
      auto l = co_await t.listen_with("127.0.0.1:0", false);
      EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    });
  }

  static quic::udp::endpoint endpoint_of(const std::string& listen_addr) {
    auto m = multiaddr::parse(listen_addr);
    EXPECT_TRUE(m);
    return {asio::ip::make_address(m->components[0].value),
            static_cast<std::uint16_t>(std::stoul(m->components[1].value))};
  }

  awaitable<std::optional<RawPeer>> raw_dial(const std::string& listen_addr, std::uint8_t fill,
                                             bool open_stream = true) {
    auto cert = quic::Libp2pCertificate::generate(key_of(fill));
    auto ep = quic::Endpoint::bind(io_.get_executor(),
                                   quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   *cert, false, quic_settings());
    if (!ep) co_return std::nullopt;
    auto conn = co_await ep->connect(endpoint_of(listen_addr), quic::Clock::now() + 5s);
    if (!conn) co_return std::nullopt;
    auto stream = co_await conn->open_stream(quic::Clock::now() + 5s);
    if (!stream) co_return std::nullopt;
    (void)open_stream;
    co_return RawPeer{std::move(*ep), std::move(*conn), std::move(*stream)};
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(Transport, FramesTravelBothWaysBetweenADialedAndAnAcceptedSession) {
  auto listener = listen(1);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->listen_addr().starts_with("/ip4/127.0.0.1/udp/"));
  EXPECT_TRUE(listener->listen_addr().ends_with("/quic-v1"));
  auto dialer = transport(2);
  const auto server_peer = peer_of(key_of(1));

  auto server = spawn([&]() -> awaitable<void> {
    auto s = co_await listener->accept(5s);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    EXPECT_EQ(s->kind(), Libp2pSession::Kind::Inbound);
    EXPECT_EQ(s->remote(), peer_of(key_of(2)));
    auto m = co_await s->recv(5s);
    EXPECT_TRUE(m);
    if (m) {
      EXPECT_EQ(*m, delta("hello", 0));
    }
    // A body of exactly 256 KiB: a JSON string.
    const std::string big = json_string(262144);
    auto w = co_await s->write_framed(bytes(big), 5s);
    EXPECT_TRUE(w);
    {
      WireMessage out1 = WireMessage{message::Usage{1, 2, 3, 4}};
      const bool sent1 = co_await send_ok(*s, std::move(out1), 5s);
      EXPECT_TRUE(sent1);
    }
    auto last = co_await s->recv(5s);  // the peer's end of stream between frames
    EXPECT_FALSE(last);
    if (!last) {
      EXPECT_EQ(last.error(), TransportError::make<TransportError::Kind::SessionClosed>());
    }
  });

  run([&]() -> awaitable<void> {
    auto s = co_await dialer.dial(listener->listen_addr() + "/p2p/" + server_peer, server_peer, 5s);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    EXPECT_EQ(s->kind(), Libp2pSession::Kind::Dialed);
    EXPECT_EQ(s->remote(), server_peer);
    // One byte over the limit: refused, and nothing reaches the peer.
    const std::string too_big = json_string(262145);
    auto refused = co_await s->write_framed(bytes(too_big), 5s);
    EXPECT_EQ(refused.error(), TransportError::make<TransportError::Kind::FrameTooLarge>());
    {
      WireMessage out2 = delta("hello", 0);
      const bool sent2 = co_await send_ok(*s, std::move(out2), 5s);
      EXPECT_TRUE(sent2);
    }
    // recv keeps the free JSON value for recv_json and returns the message after it.
    auto m = co_await s->recv(5s);
    EXPECT_TRUE(m);
    if (m) {
      EXPECT_EQ(*m, (WireMessage{message::Usage{1, 2, 3, 4}}));
    }
    auto v = co_await s->recv_json(0s);  // served from the queue, no wait
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(v->as_string().size(), 262142u);
    }
    co_await s->close_graceful(1s);
  });
  server.get();
}

TEST_F(Transport, RawBytesOnTheStreamAreFramedAndRefusedAsSpecified) {
  auto listener = listen(3);
  ASSERT_TRUE(listener);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> wire;
    bool finish;
    std::vector<std::string> expect;  // recv results in order: message JSON or error text
  };
  auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string d0 = R"({"token_delta":{"request_id":"r","delta":"a","index":0}})";
  const std::string d1 = R"({"token_delta":{"request_id":"r","delta":"b","index":1}})";
  const std::string closed = "session closed";
  const std::string mid = "transport i/o error: libp2p stream read: stream ended mid-frame";
  const std::string rejected =
      "transport i/o error: frame rejected: length prefix outside 1..=256 KiB";
  const std::vector<Case> cases = {
      {"two frames in one write", cat({frame(d0), frame(d1)}), true, {d0, d1, closed}},
      {"blanks around the body", frame(" \n" + d0 + " \t"), true, {d0, closed}},
      {"end inside the prefix", {0, 0}, true, {mid}},
      {"end inside the body", cat({{0, 0, 0, 10}, bytes("{\"a\"")}), true, {mid}},
      {"prefix zero", {0, 0, 0, 0, '{', '}'}, false, {rejected}},
      {"prefix over the limit", {0, 4, 0, 1, '{'}, false, {rejected}},
      {"body not JSON", frame("{\"token_delta\":"), false, {"frame decode"}},
      {"capital PING is returned",
       frame(R"({"control":{"kind":"PING","nonce":"00"}})"),
       false,
       {R"({"control":{"kind":"PING","nonce":"00"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = spawn([&]() -> awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      auto s = co_await listener->accept(5s);
      if (!s) co_return got;
      for (std::size_t i = 0; i < c.expect.size(); ++i) {
        auto m = co_await s->recv(5s);
        if (m) {
          std::string text;
          (void)m->serialize(text);
          got.push_back(text);
        } else {
          got.push_back(m.error().to_string());
          break;
        }
      }
      co_return got;
    });
    auto peer = run([&]() -> awaitable<std::optional<RawPeer>> {
      auto p = co_await raw_dial(listener->listen_addr(), 4);
      if (!p) co_return std::nullopt;
      co_await p->write(c.wire);
      if (c.finish) {
        EXPECT_TRUE(p->stream.finish());
      }
      co_return p;
    });
    ASSERT_TRUE(peer);
    auto got = server.get();
    ASSERT_EQ(got.size(), c.expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.expect[i] == "frame decode") {
        EXPECT_TRUE(got[i].starts_with("transport i/o error: frame decode: ")) << got[i];
      } else {
        EXPECT_EQ(got[i], c.expect[i]);
      }
    }
  }
}

TEST_F(Transport, FreeJsonValuesWaitForRecvJsonAndMessagesForRecv) {
  auto listener = listen(5);
  ASSERT_TRUE(listener);
  const std::string missing_field = R"({"token_delta":{"request_id":"r","delta":"a"}})";
  std::atomic<bool> recv_timed_out{false};
  auto server = spawn([&]() -> awaitable<void> {
    auto s = co_await listener->accept(5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    // Only free values arrive first: recv keeps them and times out waiting for a message.
    auto none = co_await s->recv(1s);
    EXPECT_EQ(none.error(), TransportError::make<TransportError::Kind::Timeout>());
    recv_timed_out = true;
    for (const char* expected : {"{}", "[1,2]", "\"token_delta\""}) {
      auto v = co_await s->recv_json(0s);
      EXPECT_TRUE(v);
      if (v) {
        EXPECT_EQ(boost::json::serialize(*v), expected);
      }
    }
    auto v = co_await s->recv_json(5s);
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(boost::json::serialize(*v), missing_field);
    }
    // The message met by recv_json waits for recv; a zero time-out still returns it.
    auto m = co_await s->recv_json(5s);
    EXPECT_TRUE(m);
    if (m) {
      EXPECT_EQ(boost::json::serialize(*m), "7");
    }
    auto queued = co_await s->recv(0s);
    EXPECT_TRUE(queued);
    if (queued) {
      EXPECT_EQ(*queued, delta("q", 3));
    }
    auto empty = co_await s->recv(0s);
    EXPECT_EQ(empty.error(), TransportError::make<TransportError::Kind::Timeout>());
  });
  auto peer = run([&]() -> awaitable<std::optional<RawPeer>> {
    auto p = co_await raw_dial(listener->listen_addr(), 6);
    if (!p) co_return std::nullopt;
    std::vector<std::uint8_t> wire;
    for (std::string b :
         {std::string("{}"), std::string("[1,2]"), std::string("\"token_delta\"")}) {
      auto f = frame(b);
      wire.insert(wire.end(), f.begin(), f.end());
    }
    co_await p->write(wire);
    // The rest only after the server's recv gave up.
    while (!recv_timed_out) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::string q;
    (void)delta("q", 3).serialize(q);
    for (const std::string& b : {missing_field, q, std::string("7")}) co_await p->write(frame(b));
    co_return p;
  });
  ASSERT_TRUE(peer);
  server.get();
}

// A peer that sends a frame a byte at a time, each byte well within the wait, still has the one
// wait for the whole frame: the receive times out instead of waiting for it without end.
TEST_F(Transport, AFrameHasOneDeadlineHoweverSlowlyItTrickles) {
  auto listener = listen(20);
  ASSERT_TRUE(listener);
  std::atomic<bool> done{false};
  auto server = spawn([&]() -> awaitable<std::string> {
    auto s = co_await listener->accept(5s);
    if (!s) co_return s.error().to_string();
    auto m = co_await s->recv(2s);
    done = true;
    co_return m ? std::string("message") : m.error().to_string();
  });
  const std::string body = R"({"receipt_ack":{"request_id":"trickled"}})";
  const auto wire = frame(body);
  auto trickled = spawn([&]() -> awaitable<bool> {
    auto p = co_await raw_dial(listener->listen_addr(), 21);
    if (!p) co_return false;
    // One byte every 200 ms: the whole frame takes far longer than the 2 s wait.
    for (std::size_t i = 0; i < wire.size() && !done; ++i) {
      co_await p->write(std::span(wire).subspan(i, 1));
      asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return true;
  });
  EXPECT_EQ(server.get(), "transport operation timed out");
  EXPECT_TRUE(trickled.get());
}

TEST_F(Transport, PendingValuesAreBoundedByCountAndBytes) {
  auto listener = listen(22);
  ASSERT_TRUE(listener);
  struct Case {
    std::string name;
    PendingBound bound;
    std::vector<std::string> bodies;  // free JSON values, then one message
    std::string expect;               // the message's JSON, or the error
  };
  std::string message;
  (void)delta("m", 1).serialize(message);
  const std::string flood = "transport i/o error: frame rejected: too many JSON values pending";
  const std::vector<Case> cases = {
      {"within both", {2, 100}, {"[1]", "[2]"}, message},
      {"one value too many", {2, 100}, {"[1]", "[2]", "[3]"}, flood},
      {"one byte too many", {8, 10}, {"[1]", json_string(8)}, flood},
      {"exactly the bytes", {8, 10}, {"[1]", json_string(7)}, message},
  };
  std::uint8_t fill = 23;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = spawn([&]() -> awaitable<std::string> {
      auto s = co_await listener->accept(5s);
      if (!s) co_return s.error().to_string();
      s->bound_pending(c.bound);
      auto m = co_await s->recv(5s);
      if (!m) co_return m.error().to_string();
      std::string text;
      (void)m->serialize(text);
      co_return text;
    });
    auto peer = run([&]() -> awaitable<std::optional<RawPeer>> {
      auto p = co_await raw_dial(listener->listen_addr(), fill++);
      if (!p) co_return std::nullopt;
      std::vector<std::uint8_t> wire;
      for (const auto& b : c.bodies) {
        auto f = frame(b);
        wire.insert(wire.end(), f.begin(), f.end());
      }
      auto f = frame(message);
      wire.insert(wire.end(), f.begin(), f.end());
      co_await p->write(wire);
      co_return p;
    });
    ASSERT_TRUE(peer);
    EXPECT_EQ(server.get(), c.expect);
  }
}

// A peer whose packets stop coming (dead, or its path gone) is noticed by a watched session in
// seconds, and named as what it is, long before the idle time-out would end the connection.
TEST_F(Transport, AWatchedSessionNoticesASilentPeer) {
  auto listener = listen(30);
  ASSERT_TRUE(listener);
  auto hole = testing::UdpBlackhole::start(io_.get_executor(), endpoint_of(listener->listen_addr()));
  auto server = spawn([&]() -> awaitable<void> {
    auto s = co_await listener->accept(5s);
    if (!s) co_return;
    auto m = co_await s->recv(5s);
    if (!m) co_return;
    (void)co_await send_ok(*s, delta("back", 1));
    // Then nothing more: the session stays open on this side until the test ends.
    (void)co_await s->recv(30s);
  });
  auto dialer = transport(31);
  auto got = run([&]() -> awaitable<std::string> {
    auto s = co_await dialer.dial(hole->multiaddr(), peer_of(key_of(30)), 5s);
    if (!s) co_return s.error().to_string();
    if (!co_await send_ok(*s, delta("there", 0))) co_return "send";
    auto back = co_await s->recv(5s);
    if (!back) co_return back.error().to_string();
    s->set_liveness(platform::quic::Liveness{200ms, 1s});
    hole->cut();
    auto lost = co_await s->recv(30s);
    co_return lost ? std::string("message") : lost.error().to_string();
  });
  EXPECT_EQ(got, "transport i/o error: libp2p stream read: peer stopped acknowledging");
  listener.reset();
  server.get();
}

TEST_F(Transport, PingsAreAnsweredInsideRecvAndMeasureRttSkipsUnrelatedMessages) {
  auto listener = listen(7);
  ASSERT_TRUE(listener);
  auto dialer = transport(8);
  const auto server_peer = peer_of(key_of(7));
  auto server = spawn([&]() -> awaitable<void> {
    auto s = co_await listener->accept(5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    // Three pings arrive while recv waits; it answers them and returns the message after.
    auto m = co_await s->recv(10s);
    EXPECT_TRUE(m);
    if (m) {
      EXPECT_EQ(*m, delta("after pings", 9));
    }
    // Now answer each ping by hand, with an unrelated message first.
    for (int i = 0; i < 3; ++i) {
      auto f = co_await s->recv_frame(5s);
      EXPECT_TRUE(f);
      if (!f) co_return;
      auto* ping = std::get_if<message::Control>(&std::get<WireMessage>(*f).body);
      EXPECT_TRUE(ping);
      if (!ping) co_return;
      {
        WireMessage out3 = WireMessage{message::Control::pong("ffffffffffffffffffffffffffffffff")};
        const bool sent3 = co_await send_ok(*s, std::move(out3), 5s);
        EXPECT_TRUE(sent3);
      }
      {
        WireMessage out4 = delta("noise", 1);
        const bool sent4 = co_await send_ok(*s, std::move(out4), 5s);
        EXPECT_TRUE(sent4);
      }
      {
        WireMessage out5 = WireMessage{message::Control::pong(ping->nonce)};
        const bool sent5 = co_await send_ok(*s, std::move(out5), 5s);
        EXPECT_TRUE(sent5);
      }
    }
  });
  run([&]() -> awaitable<void> {
    auto s = co_await dialer.dial(listener->listen_addr(), server_peer, 5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto stats = co_await s->measure_rtt(3, 2s);
    EXPECT_TRUE(stats) << (stats ? "" : stats.error().to_string());
    {
      WireMessage out6 = delta("after pings", 9);
      const bool sent6 = co_await send_ok(*s, std::move(out6), 5s);
      EXPECT_TRUE(sent6);
    }
    auto again = co_await s->measure_rtt(3, 2s);
    EXPECT_TRUE(again) << (again ? "" : again.error().to_string());
    if (again) {
      EXPECT_GE(again->p95, again->p50);
    }
  });
  server.get();
}

// Either kind of frame as it comes, for a reader that does not know which to expect; pings are
// answered while it waits, and what recv or recv_json queued comes first.
TEST_F(Transport, RecvAnyGivesEitherKindAsItComesAndTheQueuedOnesFirst) {
  auto listener = listen(9);
  ASSERT_TRUE(listener);
  auto dialer = transport(10);
  const auto server_peer = peer_of(key_of(9));
  auto server = spawn([&]() -> awaitable<void> {
    auto s = co_await listener->accept(5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    // The dialer's pings are answered inside the wait; the free value comes first.
    auto first = co_await s->recv_any(10s);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(*first)), R"({"a":1})");
    auto second = co_await s->recv_any(10s);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(std::get<WireMessage>(*second), delta("typed", 2));
    // recv passes over a free value and keeps it: recv_any hands it out without waiting.
    auto typed = co_await s->recv(10s);
    EXPECT_TRUE(typed);
    if (typed) {
      EXPECT_EQ(*typed, delta("again", 3));
    }
    auto queued = co_await s->recv_any(0s);
    EXPECT_TRUE(queued);
    if (!queued) co_return;
    EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(*queued)), "[2]");
    auto none = co_await s->recv_any(0s);
    EXPECT_EQ(none.error(), TransportError::make<TransportError::Kind::Timeout>());
  });
  run([&]() -> awaitable<void> {
    auto s = co_await dialer.dial(listener->listen_addr(), server_peer, 5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto stats = co_await s->measure_rtt(2, 5s);
    EXPECT_TRUE(stats) << (stats ? "" : stats.error().to_string());
    {
      const std::string body = R"({"a":1})";
      auto written = co_await s->write_framed(
          std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), 5s);
      EXPECT_TRUE(written);
    }
    {
      WireMessage out = delta("typed", 2);
      const bool sent = co_await send_ok(*s, std::move(out), 5s);
      EXPECT_TRUE(sent);
    }
    {
      const std::string body = "[2]";
      auto written = co_await s->write_framed(
          std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), 5s);
      EXPECT_TRUE(written);
    }
    {
      WireMessage out = delta("again", 3);
      const bool sent = co_await send_ok(*s, std::move(out), 5s);
      EXPECT_TRUE(sent);
    }
    // Stay until the server has read everything and let go of its end.
    (void)co_await s->recv(10s);
  });
  server.get();
}

TEST_F(Transport, DialRefusesAnotherPeerAndTimesOutOnSilence) {
  auto listener = listen(9);
  ASSERT_TRUE(listener);
  auto dialer = transport(10);
  // The listener authenticates as key 9; expecting key 11 fails after the QUIC handshake.
  auto accept = spawn([&]() -> awaitable<void> { (void)co_await listener->accept(3s); });
  auto wrong = run([&]() -> awaitable<std::string> {
    auto s = co_await dialer.dial(listener->listen_addr(), peer_of(key_of(11)), 5s);
    co_return s ? std::string("dialed") : s.error().to_string();
  });
  EXPECT_EQ(wrong, "handshake failed: quic peer id does not match the expected ADR-020 derivation");
  accept.get();

  asio::ip::udp::socket silent(io_, quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto silent_addr =
      fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", silent.local_endpoint().port());
  auto timed_out = run([&]() -> awaitable<std::string> {
    auto s = co_await dialer.dial(silent_addr, peer_of(key_of(9)), 300ms);
    co_return s ? std::string("dialed") : s.error().to_string();
  });
  EXPECT_EQ(timed_out, "transport operation timed out");

  auto bad = run([&]() -> awaitable<std::string> {
    auto s = co_await dialer.dial("127.0.0.1:4001", peer_of(key_of(9)), 300ms);
    co_return s ? std::string("dialed") : s.error().to_string();
  });
  EXPECT_TRUE(bad.starts_with("transport i/o error: invalid dial multiaddr: ")) << bad;
}

TEST_F(Transport, AnInboundSessionWhosePeerNeverOpensAStreamTimesOut) {
  auto listener = listen(12);
  ASSERT_TRUE(listener);
  auto server = spawn([&]() -> awaitable<std::string> {
    auto s = co_await listener->accept(5s);
    if (!s) co_return s.error().to_string();
    auto m = co_await s->recv(300ms);
    co_return m ? std::string("message") : m.error().to_string();
  });
  // Connects, but opens no stream and says nothing.
  auto kept = run([&]() -> awaitable<std::optional<quic::Connection>> {
    auto cert = quic::Libp2pCertificate::generate(key_of(13));
    auto ep = quic::Endpoint::bind(io_.get_executor(),
                                   quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   *cert, false, quic_settings());
    auto conn = co_await ep->connect(endpoint_of(listener->listen_addr()), quic::Clock::now() + 5s);
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(server.get(), "transport operation timed out");
}

TEST_F(Transport, ManyConcurrentSessionsEachGetTheirOwnAnswers) {
  auto listener = listen(14);
  ASSERT_TRUE(listener);
  const auto server_peer = peer_of(key_of(14));
  constexpr int kSessions = 24;
  auto server = spawn([&]() -> awaitable<void> {
    for (int i = 0; i < kSessions; ++i) {
      auto s = co_await listener->accept(10s);
      EXPECT_TRUE(s);
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, echo_plus_1000(std::move(*s)),
                     asio::detached);
    }
  });
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(spawn([&, i]() -> awaitable<int> {
      auto t =
          Libp2pTransport::create(key_of(static_cast<std::uint8_t>(100 + i)), io_.get_executor());
      auto s = co_await t->dial(listener->listen_addr(), server_peer, 10s);
      if (!s) co_return -1;
      int ok = 0;
      for (std::uint32_t k = 0; k < 5; ++k) {
        WireMessage out = delta(std::to_string(i), k);
        const bool sent = co_await send_ok(*s, std::move(out));
        if (!sent) co_return -2;
        auto m = co_await s->recv(5s);
        if (!m) co_return -3;
        const auto& d = std::get<message::TokenDelta>(m->body);
        if (d.delta == std::to_string(i) && d.index == k + 1000) ++ok;
      }
      co_return ok;
    }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), 5);
  server.get();
}

// One datagram from `socket` within `wait`, or nothing.
awaitable<std::optional<std::vector<std::uint8_t>>> receive_within(asio::ip::udp::socket& socket,
                                                                   Duration wait) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buf(65536);
  quic::udp::endpoint from;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(wait));
  auto r = co_await (
      socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  buf.resize(n);
  co_return buf;
}

TEST_F(Transport, StalledHandshakesDoNotHoldUpARealPeer) {
  auto listener = listen(16);
  ASSERT_TRUE(listener);
  const auto target = endpoint_of(listener->listen_addr());
  auto dialer = transport(17);
  constexpr int kSilent = 5;

  // Capture real Initials: a socket that never answers keeps what each dial sends. A dial's
  // first datagram with a destination id not seen before is its Initial; retransmissions and
  // the close of an abandoned dial repeat an id already seen.
  asio::ip::udp::socket recorder(io_, quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto recorder_addr =
      fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", recorder.local_endpoint().port());
  std::vector<std::vector<std::uint8_t>> initials;
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < kSilent; ++i) {
    auto dialed = spawn([&]() -> awaitable<bool> {
      auto s = co_await dialer.dial(recorder_addr, peer_of(key_of(16)), 1s);
      co_return s.has_value();
    });
    for (;;) {
      auto datagram = run([&]() -> awaitable<std::optional<std::vector<std::uint8_t>>> {
        co_return co_await receive_within(recorder, 10s);
      });
      ASSERT_TRUE(datagram);
      // Long header: flags, version, then the destination id's length and bytes.
      ASSERT_GT(datagram->size(), 6u);
      const std::size_t id_len = (*datagram)[5];
      ASSERT_GE(datagram->size(), 6 + id_len);
      std::vector<std::uint8_t> id(datagram->begin() + 6,
                                   datagram->begin() + 6 + static_cast<std::ptrdiff_t>(id_len));
      if (seen.insert(std::move(id)).second) {
        initials.push_back(std::move(*datagram));
        break;
      }
    }
    EXPECT_FALSE(dialed.get());
  }
  ASSERT_EQ(initials.size(), static_cast<std::size_t>(kSilent));

  // Replayed from sockets that never answer: each starts a handshake that can only time out.
  std::vector<asio::ip::udp::socket> silent;
  for (const auto& initial : initials) {
    silent.emplace_back(io_, quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    silent.back().send_to(asio::buffer(initial), target);
  }

  // The real peer's session comes out well before the stalled handshakes time out (5 s).
  std::optional<Libp2pSession> inbound;
  auto accepted = spawn([&]() -> awaitable<std::string> {
    auto s = co_await listener->accept(3s);
    if (!s) co_return s.error().to_string();
    inbound.emplace(std::move(*s));
    co_return inbound->remote();
  });
  auto dialed = run([&]() -> awaitable<std::string> {
    auto s = co_await dialer.dial(listener->listen_addr(), peer_of(key_of(16)), 5s);
    co_return s ? std::string("dialed") : s.error().to_string();
  });
  EXPECT_EQ(accepted.get(), peer_of(key_of(17)));
  EXPECT_EQ(dialed, "dialed");
}

// Whether the caller's deadline or the QUIC handshake time-out (5 s) ends a dial to a silent
// address, or both at the same moment, the dial says the same thing.
TEST_F(Transport, DialsToASilentAddressAllTimeOut) {
  asio::ip::udp::socket silent(io_, quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto silent_addr =
      fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", silent.local_endpoint().port());
  auto dialer = transport(18);
  struct Case {
    Duration timeout;
    int dials;
  };
  const Case cases[] = {
      {300ms, 1},  // the caller's deadline first
      {5s, 8},     // both at once, in parallel
      {8s, 1},     // the handshake time-out first
  };
  std::vector<std::pair<Duration, std::future<std::string>>> results;
  for (const auto& c : cases) {
    for (int i = 0; i < c.dials; ++i) {
      results.emplace_back(c.timeout, spawn([&, timeout = c.timeout]() -> awaitable<std::string> {
                             auto s =
                                 co_await dialer.dial(silent_addr, peer_of(key_of(9)), timeout);
                             co_return s ? std::string("dialed") : s.error().to_string();
                           }));
    }
  }
  for (auto& [timeout, result] : results) {
    EXPECT_EQ(result.get(), "transport operation timed out")
        << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() << " ms";
  }
}

TEST_F(Transport, ListenWithChecksTheBindAddress) {
  auto t = transport(15);
  struct Case {
    const char* bind;
    bool allow;
    const char* result;  // "ok" or the error text (prefix)
  };
  const Case cases[] = {
      {"127.0.0.1:0", false, "ok"},
      {"[::1]:0", false, "ok"},
      {"0.0.0.0:0", false,
       "refusing non-loopback bind: signed-frame backend is loopback-only (ADR-018)"},
      {"0.0.0.0:0", true, "ok"},
      {"localhost:0", false, "transport i/o error: invalid bind address: "},
      {"localhost:0", true, "transport i/o error: invalid bind address: "},
      {"127.0.0.1", false, "transport i/o error: invalid bind address: "},
  };
  for (const auto& c : cases) {
    auto r = run([&]() -> awaitable<std::string> {
      auto l = co_await t.listen_with(c.bind, c.allow);
      if (!l) co_return l.error().to_string();
      EXPECT_TRUE(l->listen_addr().ends_with("/quic-v1")) << l->listen_addr();
      co_return std::string("ok");
    });
    EXPECT_TRUE(r.starts_with(c.result)) << c.bind << " -> " << r;
  }
  // Taken port: the QUIC transport cannot listen.
  auto first = listen(16);
  ASSERT_TRUE(first);
  const auto port = endpoint_of(first->listen_addr()).port();
  auto taken = run([&]() -> awaitable<std::string> {
    auto l = co_await t.listen_with(fmt::format("127.0.0.1:{}", port), false);
    co_return l ? std::string("ok") : l.error().to_string();
  });
  EXPECT_TRUE(taken.starts_with("transport i/o error: libp2p listen: ")) << taken;
}

TEST_F(Transport, DroppingTheListenerEndsItsDriverAndFreesItsPort) {
  auto t = transport(18);
  auto listener = listen(19);
  ASSERT_TRUE(listener);
  const auto port = endpoint_of(listener->listen_addr()).port();
  const auto bind = fmt::format("127.0.0.1:{}", port);
  auto taken = run([&]() -> awaitable<bool> {
    co_return (co_await t.listen_with(bind, false)).has_value();
  });
  EXPECT_FALSE(taken);
  // The driver owns the endpoint: the port comes free once it has ended. Nothing signals the
  // socket's close, so the listen is retried until a deadline far beyond any load.
  listener.reset();
  auto rebound = run([&]() -> awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
      if (co_await t.listen_with(bind, false)) co_return true;
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
  });
  EXPECT_TRUE(rebound);
}

TEST_F(Transport, TicketSourceIsReplacedWhole) {
  auto t = transport(17);
  EXPECT_FALSE((*t.relay_tickets())());
  t.set_relay_ticket_source(std::make_shared<const std::function<std::optional<std::string>()>>(
      [] { return std::optional<std::string>("ticket"); }));
  EXPECT_EQ((*t.relay_tickets())(), "ticket");
  EXPECT_EQ(t.peer_id(), peer_of(key_of(17)));
}

}  // namespace
}  // namespace corvane_transport::libp2p_backend
