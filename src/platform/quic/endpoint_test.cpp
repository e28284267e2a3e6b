// Endpoints between each other on loopback: the handshake and its refusals, waits and their
// deadlines, a dial to nothing, and a dialer dropped on the shared run time.
#include "platform/quic/endpoint_test_support.hpp"

namespace platform::quic {
namespace {

using namespace test;

// The server's coroutine runs beside the client's, and its future is read only once the client has
// finished. Each side compares the peer key it got from the handshake with the public key the
// other endpoint was bound with, so a swapped identity would fail here, before any stream data
// counts.
TEST_F(QuicEndpoint, HandshakeAuthenticatesBothSidesAndStreamsCarryBytesBothWays) {
  const auto server_key = host_key(1), client_key = host_key(2);
  auto server = bind(server_key, true);
  auto client = bind(client_key, false);
  // 3 MiB through a 64 KiB send buffer and small windows: flow control and back-pressure.
  std::vector<std::uint8_t> payload(3 << 20);
  // As 31 is odd, the low byte takes all 256 values before it repeats: index 1 gives 31, index 9
  // gives 279 - 256 = 23. Bytes shifted by anything but a multiple of 256 therefore compare
  // unequal, and lost bytes show in the length.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);

  auto server_task = asio::co_spawn(
      io_,
      [&]() -> awaitable<std::size_t> {
        auto inc = co_await server.next_incoming(in(5s));
        // Failures are thrown, as gtest's ASSERT macros contain a plain return, which a coroutine
        // may not have. The exception travels through the future and is rethrown by
        // server_task.get().
        if (!inc) throw std::runtime_error(inc.error().detail());
        auto conn = co_await inc->handshake(in(5s));
        if (!conn) throw std::runtime_error(conn.error().detail());
        EXPECT_EQ(conn->peer_key(), client_key.public_key());
        auto stream = co_await conn->accept_stream(in(5s));
        if (!stream) throw std::runtime_error(stream.error().detail());
        // The client writes all 3,145,728 bytes before it reads any, so the server takes in the
        // whole payload first; echoing piece by piece could leave both sides blocked on full
        // buffers.
        auto got = co_await read_to_end(*stream);
        // Echo it back and finish.
        auto w = co_await stream->write_all(got, in(10s));
        if (!w) throw std::runtime_error(w.error().detail());
        EXPECT_TRUE(stream->finish());
        auto again = co_await read_to_end(*stream);  // already at the end
        EXPECT_TRUE(again.empty());
        co_return got.size();
      },
      asio::use_future);

  auto echoed = run([&]() -> awaitable<std::vector<std::uint8_t>> {
    auto conn = co_await client.connect(server.local_endpoint(), in(5s));
    if (!conn) throw std::runtime_error(conn.error().detail());
    EXPECT_EQ(conn->peer_key(), server_key.public_key());
    auto stream = co_await conn->open_stream(in(5s));
    if (!stream) throw std::runtime_error(stream.error().detail());
    auto w = co_await stream->write_all(payload, in(10s));
    if (!w) throw std::runtime_error(w.error().detail());
    // The server reads until the end of the stream, so without this finish it would never start to
    // echo.
    EXPECT_TRUE(stream->finish());
    co_return co_await read_to_end(*stream);
  });
  EXPECT_EQ(server_task.get(), payload.size());
  EXPECT_EQ(echoed, payload);
}

TEST_F(QuicEndpoint, CertificatesWithoutAValidLibp2pExtensionAreRefusedEitherWay) {
  struct Case {
    CertificateVariant variant;
    bool accepted;
  };
  const Case cases[] = {
      {CertificateVariant::Standard, true},
      {CertificateVariant::NonCritical, true},
      {CertificateVariant::MissingExtension, false},
      {CertificateVariant::BitStringFields, false},
      {CertificateVariant::BadExtensionSignature, false},
  };
  for (const auto& c : cases) {
    // Each variant runs twice, once presented by the server and once by the client, while the
    // other side uses the standard certificate: ten handshakes in all, each between freshly bound
    // endpoints.
    for (bool bad_server : {true, false}) {
      auto server = bind(host_key(3), true, bad_server ? c.variant : CertificateVariant::Standard);
      auto client = bind(host_key(4), false, bad_server ? CertificateVariant::Standard : c.variant);
      auto server_side = asio::co_spawn(
          io_,
          [&]() -> awaitable<bool> {
            auto inc = co_await server.next_incoming(in(5s));
            if (!inc) co_return false;
            auto conn = co_await inc->handshake(in(5s));
            co_return conn.has_value();
          },
          asio::use_future);
      // Keeps an accepted connection open after the client's coroutine ends. Dropped there, it
      // could close before the server finished its own handshake, and server_ok would be false for
      // a good certificate. It is reset only after the server's result is in.
      std::optional<Connection> kept;
      // The result is inverted: nullopt means the dial succeeded, an error means it was refused.
      auto result = run([&]() -> awaitable<std::optional<QuicError>> {
        auto conn = co_await client.connect(server.local_endpoint(), in(5s));
        if (!conn) co_return conn.error();
        kept.emplace(std::move(*conn));
        co_return std::nullopt;
      });
      const bool server_ok = server_side.get();
      kept.reset();
      SCOPED_TRACE(::testing::Message()
                   << static_cast<int>(c.variant) << " bad_server=" << bad_server);
      EXPECT_EQ(!result.has_value(), c.accepted) << (result ? result->detail() : "");
      EXPECT_EQ(server_ok, c.accepted);
      // The dialer must see a TLS error even when its own certificate was the bad one. In TLS 1.3
      // a client can finish its side before the server has judged its certificate, so connect may
      // not report success that early.
      if (!c.accepted) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind(), QuicErrorKind::Tls) << result->detail();
      }
    }
  }
}

TEST_F(QuicEndpoint, WaitsEndAtTheirDeadlineAndAClosedPeerEndsTheConnection) {
  auto server = bind(host_key(5), true);
  auto client = bind(host_key(6), false);
  run([&]() -> awaitable<void> {
    auto none = co_await server.next_incoming(in(50ms));
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), QuicErrorKind::TimedOut);

    auto conn = co_await client.connect(server.local_endpoint(), in(5s));
    // The dial completes before anyone calls next_incoming, so the server's half of the handshake
    // must advance without a waiting caller, and the connection must stay queued until it is
    // taken.
    CO_ASSERT_TRUE(conn);
    auto inc = co_await server.next_incoming(in(5s));
    CO_ASSERT_TRUE(inc);
    auto sconn = co_await inc->handshake(in(5s));
    CO_ASSERT_TRUE(sconn);
    // The client has opened no stream yet, so only the deadline can end this wait.
    auto stream = co_await sconn->accept_stream(in(50ms));
    CO_ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), QuicErrorKind::TimedOut);

    auto cstream = co_await conn->open_stream(in(5s));
    CO_ASSERT_TRUE(cstream);
    std::array<std::uint8_t, 16> buf;
    auto n = co_await cstream->read_some(buf, in(50ms));
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), QuicErrorKind::TimedOut);

    sconn->close();
    // The same stream is read again after its timeout, so an expired wait must leave it usable.
    // The error has to be Closed: TimedOut would mean the close never reached the waiting reader.
    auto closed = co_await cstream->read_some(buf, in(5s));
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().kind(), QuicErrorKind::Closed) << closed.error().detail();
    }
  });
}

// Every wait of an endpoint shares one timer: a shorter deadline taken while a longer one is
// waited for still ends its wait in time, the longer wait goes on, and a wait woken by its
// condition leaves the deadlines behind it.
TEST_F(QuicEndpoint, WaitsOfOneEndpointEachEndAtTheirOwnDeadline) {
  auto server = bind(host_key(11), true);
  auto client = bind(host_key(12), false);
  run([&]() -> awaitable<void> {
    auto conn = co_await client.connect(server.local_endpoint(), in(5s));
    CO_ASSERT_TRUE(conn);
    auto inc = co_await server.next_incoming(in(5s));
    CO_ASSERT_TRUE(inc);
    auto sconn = co_await inc->handshake(in(5s));
    CO_ASSERT_TRUE(sconn);
    auto longer = co_await conn->open_stream(in(5s));
    auto shorter = co_await conn->open_stream(in(5s));
    CO_ASSERT_TRUE(longer && shorter);
    const std::array<std::uint8_t, 1> hello{'h'};
    // A peer learns of a stream from its first frame. Only this stream has sent anything, so the
    // one accepted below is its other end.
    CO_ASSERT_TRUE(co_await longer->write_all(hello, in(5s)));
    auto peer = co_await sconn->accept_stream(in(platform::async::testing::kPatience));
    CO_ASSERT_TRUE(peer);
    std::array<std::uint8_t, 16> got{};
    CO_ASSERT_TRUE(co_await peer->read_some(got, in(platform::async::testing::kPatience)));

    // The long wait first, then ever shorter ones beside it, each ending at its deadline; then
    // the long one is woken by its bytes.
    std::atomic<bool> long_over{false};
    // Starts as a value of 0, so a read that never stored its result fails the check for 2 bytes.
    std::expected<std::size_t, QuicError> long_read = 0;
    auto long_wait = [&]() -> awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      long_read = co_await longer->read_some(buf, in(platform::async::testing::kPatience));
      long_over = true;
    };
    auto short_waits = [&]() -> awaitable<void> {
      // The waits run one after another, so their deadlines fall at about 400, 600, 650 and 700 ms
      // from the start, each ahead of the long wait's. The shared timer has to be set anew for
      // each.
      for (const auto wait : {400ms, 200ms, 50ms, 50ms}) {
        std::array<std::uint8_t, 16> buf{};
        // Taken before the deadline is computed, so the elapsed time can't fall short of the wait
        // unless it ended early.
        const auto started = Clock::now();
        auto n = co_await shorter->read_some(buf, in(wait));
        CO_ASSERT_FALSE(n);
        EXPECT_EQ(n.error().kind(), QuicErrorKind::TimedOut);
        EXPECT_GE(Clock::now() - started, wait);
      }
      // Four expiries have passed by now; had one of them ended the long wait too, this flag would
      // be set.
      EXPECT_FALSE(long_over);
      const std::array<std::uint8_t, 2> reply{'o', 'k'};
      EXPECT_TRUE(co_await peer->write_all(reply, in(5s)));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // Both coroutines run concurrently and this resumes once both are done. The lambdas are named
    // locals because their coroutines use the captures until then.
    co_await (long_wait() && short_waits());
    CO_ASSERT_TRUE(long_read);
    EXPECT_EQ(*long_read, 2u);
  });
}

TEST_F(QuicEndpoint, ADialToNothingTimesOut) {
  auto client = bind(host_key(7), false);
  // A bound UDP port that never answers.
  asio::ip::udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto r = run([&]() -> awaitable<std::optional<QuicError>> {
    // The silent socket stays open during the dial, so the kernel has no reason to report the port
    // unreachable, and the deadline is what ends the attempt.
    auto conn = co_await client.connect(silent.local_endpoint(), in(200ms));
    if (conn) co_return std::nullopt;
    co_return conn.error();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind(), QuicErrorKind::TimedOut);
}

TEST(QuicOnTheSharedRunTime, ADialerDroppedMidStreamEndsTheHostsStreamAndLeavesNothing) {
  // The run time comes first, before anything else touches OpenSSL, as in a program whose
  // first OpenSSL use is a dial.
  auto ex = platform::async::Runtime::shared().executor();
  const auto server_key = host_key(61), client_key = host_key(62);
  auto bind_on = [&](const Ed25519SigningKey& key, bool listen) {
    auto cert = Libp2pCertificate::generate(key);
    EXPECT_TRUE(cert);
    return Endpoint::bind(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *cert, listen);
  };
  auto server = bind_on(server_key, true);
  ASSERT_TRUE(server);
  // Optional so that the client endpoint can be destroyed before the host's result is awaited.
  std::optional<Endpoint> client = bind_on(client_key, false).value();
  const auto in = [](Clock::duration d) { return Clock::now() + d; };

  // The host answers with an endless stream until a write fails.
  auto host = asio::co_spawn(
      ex,
      [&]() -> awaitable<std::expected<void, QuicError>> {
        auto inc = co_await server->next_incoming(in(30s));
        if (!inc) co_return std::unexpected(inc.error());
        auto conn = co_await inc->handshake(in(30s));
        if (!conn) co_return std::unexpected(conn.error());
        auto stream = co_await conn->accept_stream(in(30s));
        if (!stream) co_return std::unexpected(stream.error());
        const std::vector<std::uint8_t> chunk(16 * 1024, 7);
        // Only a failed write leaves this loop, so the host's future always ends in an error,
        // unless an exception is thrown.
        for (;;) {
          auto w = co_await stream->write_all(chunk, in(60s));
          if (!w) co_return std::unexpected(w.error());
        }
      },
      asio::use_future);

  auto got = asio::co_spawn(
                 ex,
                 [&]() -> awaitable<std::size_t> {
                   auto conn = co_await client->connect(server->local_endpoint(), in(30s));
                   if (!conn) co_return 0;
                   auto stream = co_await conn->open_stream(in(30s));
                   if (!stream) co_return 0;
                   const std::uint8_t go[] = {'g', 'o'};
                   // Without these bytes the host would not see the stream and its accept_stream
                   // would wait in vain.
                   if (!co_await stream->write_all(go, in(30s))) co_return 0;
                   std::array<std::uint8_t, 4096> buf;
                   // One read takes at most 4096 bytes of the host's 16 KiB chunks, so the host is
                   // still sending when the stream is dropped.
                   auto n = co_await stream->read_some(buf, in(30s));
                   co_return n ? *n : 0;
                   // Stream and connection are dropped here, mid-stream.
                 },
                 asio::use_future)
                 .get();
  EXPECT_GT(got, 0U);
  client.reset();

  auto ended = host.get();
  ASSERT_FALSE(ended);
  // Closed shows that the host learnt of the dialer's departure; a write that merely ran into its
  // 60 s deadline would give TimedOut.
  EXPECT_TRUE(ended.error().kind() == QuicError::Kind::Closed) << ended.error().detail();
}

}  // namespace
}  // namespace platform::quic
