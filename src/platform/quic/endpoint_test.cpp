#include "platform/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/async/test_support.hpp"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::crypto::Ed25519SigningKey;

Ed25519SigningKey host_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

class QuicEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename F>
  auto run(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }

  Endpoint bind(const Ed25519SigningKey& key, bool listen,
                CertificateVariant variant = CertificateVariant::Standard, Settings s = {}) {
    auto cert = Libp2pCertificate::generate(key, variant);
    EXPECT_TRUE(cert);
    auto ep =
        Endpoint::bind(io_.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                       *cert, listen, s);
    EXPECT_TRUE(ep) << ep.error().detail;
    return std::move(*ep);
  }

  static Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

awaitable<std::vector<std::uint8_t>> read_to_end(Stream& s) {
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 8192> chunk;
  for (;;) {
    auto n = co_await s.read_some(chunk, Clock::now() + 5s);
    if (!n) throw std::runtime_error(n.error().detail);
    if (*n == 0) co_return all;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST_F(QuicEndpoint, HandshakeAuthenticatesBothSidesAndStreamsCarryBytesBothWays) {
  const auto server_key = host_key(1), client_key = host_key(2);
  auto server = bind(server_key, true);
  auto client = bind(client_key, false);
  // 3 MiB through a 64 KiB send buffer and small windows: flow control and back-pressure.
  std::vector<std::uint8_t> payload(3 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);

  auto server_task = asio::co_spawn(
      io_,
      [&]() -> awaitable<std::size_t> {
        auto inc = co_await server.next_incoming(in(5s));
        if (!inc) throw std::runtime_error(inc.error().detail);
        auto conn = co_await inc->handshake(in(5s));
        if (!conn) throw std::runtime_error(conn.error().detail);
        EXPECT_EQ(conn->peer_key(), client_key.public_key());
        auto stream = co_await conn->accept_stream(in(5s));
        if (!stream) throw std::runtime_error(stream.error().detail);
        auto got = co_await read_to_end(*stream);
        // Echo it back and finish.
        auto w = co_await stream->write_all(got, in(10s));
        if (!w) throw std::runtime_error(w.error().detail);
        EXPECT_TRUE(stream->finish());
        auto again = co_await read_to_end(*stream);  // already at the end
        EXPECT_TRUE(again.empty());
        co_return got.size();
      },
      asio::use_future);

  auto echoed = run([&]() -> awaitable<std::vector<std::uint8_t>> {
    auto conn = co_await client.connect(server.local_endpoint(), in(5s));
    if (!conn) throw std::runtime_error(conn.error().detail);
    EXPECT_EQ(conn->peer_key(), server_key.public_key());
    auto stream = co_await conn->open_stream(in(5s));
    if (!stream) throw std::runtime_error(stream.error().detail);
    auto w = co_await stream->write_all(payload, in(10s));
    if (!w) throw std::runtime_error(w.error().detail);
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
      std::optional<Connection> kept;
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
      EXPECT_EQ(!result.has_value(), c.accepted) << (result ? result->detail : "");
      EXPECT_EQ(server_ok, c.accepted);
      if (!c.accepted) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, QuicErrorKind::Tls) << result->detail;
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
    EXPECT_EQ(none.error().kind, QuicErrorKind::TimedOut);

    auto conn = co_await client.connect(server.local_endpoint(), in(5s));
    CO_ASSERT_TRUE(conn);
    auto inc = co_await server.next_incoming(in(5s));
    CO_ASSERT_TRUE(inc);
    auto sconn = co_await inc->handshake(in(5s));
    CO_ASSERT_TRUE(sconn);
    auto stream = co_await sconn->accept_stream(in(50ms));
    CO_ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, QuicErrorKind::TimedOut);

    auto cstream = co_await conn->open_stream(in(5s));
    CO_ASSERT_TRUE(cstream);
    std::array<std::uint8_t, 16> buf;
    auto n = co_await cstream->read_some(buf, in(50ms));
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, QuicErrorKind::TimedOut);

    sconn->close();
    auto closed = co_await cstream->read_some(buf, in(5s));
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().kind, QuicErrorKind::Closed) << closed.error().detail;
    }
  });
}

TEST_F(QuicEndpoint, ADialToNothingTimesOut) {
  auto client = bind(host_key(7), false);
  // A bound UDP port that never answers.
  asio::ip::udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto r = run([&]() -> awaitable<std::optional<QuicError>> {
    auto conn = co_await client.connect(silent.local_endpoint(), in(200ms));
    if (conn) co_return std::nullopt;
    co_return conn.error();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, QuicErrorKind::TimedOut);
}

}  // namespace
}  // namespace platform::quic
