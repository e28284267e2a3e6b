// Dials and listeners between real endpoints on loopback: refusals, time-outs, stalled
// handshakes, many sessions at once, bind addresses and the listener's end.
#include "corvane_transport/libp2p_backend_test_support.hpp"

namespace corvane_transport::libp2p_backend {
namespace {

using namespace test;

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
  auto taken = run(
      [&]() -> awaitable<bool> { co_return (co_await t.listen_with(bind, false)).has_value(); });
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
