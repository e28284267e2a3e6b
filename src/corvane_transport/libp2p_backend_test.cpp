// Sessions between real endpoints on loopback: frames both ways, raw bytes on the stream,
// values and their bounds, deadlines, pings.
#include "corvane_transport/libp2p_backend_test_support.hpp"

namespace corvane_transport::libp2p_backend {
namespace {

using namespace test;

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
  auto hole =
      testing::UdpBlackhole::start(io_.get_executor(), endpoint_of(listener->listen_addr()));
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

}  // namespace
}  // namespace corvane_transport::libp2p_backend
