// Address validation of a listener: replayed Initials from senders that never answer hold only
// bounded state, a real dial still goes through (behind a Retry when the listener asks for
// one), handshakes that never progress are given up early, and bad tokens are refused.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/quic/testsupport/echo_peer.hpp"
#include "platform/quic/testsupport/initial_capture.hpp"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::crypto::Ed25519SigningKey;
using testsupport::Datagram;

Ed25519SigningKey host_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

udp::endpoint loopback(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}

// Connection tasks end with the loop that started them.
struct Tasks {
  std::vector<platform::async::AbortHandle> handles;
  ~Tasks() {
    for (auto& h : handles) h.abort();
  }
};

// Takes every connection attempt and runs each on its own, as a hosting node does.
awaitable<void> serve(Endpoint& ep) {
  Tasks tasks;
  for (;;) {
    auto incoming = co_await ep.next_incoming(Clock::time_point::max());
    if (!incoming) co_return;
    auto task = platform::async::spawn_on(asio::make_strand(co_await asio::this_coro::executor),
                                          testsupport::echo_connection(std::move(*incoming), 60s));
    tasks.handles.push_back(task.abort_handle());
  }
}

Datagram pattern(std::size_t n, std::uint8_t salt) {
  Datagram b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + salt);
  return b;
}

class AddressValidation : public platform::async::testing::ThreadedIoTest {
 protected:
  AddressValidation() : ThreadedIoTest(3) {}

  void TearDown() override {
    for (auto& l : loops_) l.abort();
    for (auto& l : loops_) (void)l.join_blocking();
    loops_.clear();
    ThreadedIoTest::TearDown();
  }

  Endpoint bind(std::uint8_t key, bool listen, Settings s = {}) {
    auto cert = Libp2pCertificate::generate(host_key(key));
    EXPECT_TRUE(cert);
    auto ep = Endpoint::bind(io_.get_executor(), loopback(), *cert, listen, s);
    EXPECT_TRUE(ep) << ep.error().detail();
    return std::move(*ep);
  }

  void serve_on(Endpoint& ep) {
    loops_.push_back(platform::async::spawn_on(asio::make_strand(io_), serve(ep)));
  }

  // Initials of `n` dials that never went on, each with its own connection ids.
  std::vector<Datagram> capture(std::size_t n) {
    auto dialer = bind(90, false);
    std::vector<Datagram> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto d = run(testsupport::capture_initial(dialer, 30s));
      EXPECT_TRUE(d);
      if (d) out.push_back(std::move(*d));
    }
    return out;
  }

  // Every datagram sent to `listener` so far has been read.
  void caught_up(const Endpoint& listener) {
    udp::socket prober(io_, loopback());
    const auto to = loopback("127.0.0.1", listener.local_endpoint().port());
    EXPECT_TRUE(run(testsupport::listener_caught_up(prober, to, ++marker_, 60s)));
  }

  // Dials `listener`, sends a payload on one stream and returns what came back.
  std::optional<Datagram> echo_through(const Endpoint& listener, std::uint8_t key,
                                       const Datagram& payload) {
    auto dialer = bind(key, false);
    const auto to = loopback("127.0.0.1", listener.local_endpoint().port());
    return run([&]() -> awaitable<std::optional<Datagram>> {
      const auto deadline = Clock::now() + 60s;
      auto conn = co_await dialer.connect(to, deadline);
      if (!conn) {
        ADD_FAILURE() << "dial: " << conn.error().detail();
        co_return std::nullopt;
      }
      EXPECT_EQ(conn->peer_key(), host_key(1).public_key());
      auto stream = co_await conn->open_stream(deadline);
      if (!stream) co_return std::nullopt;
      if (!co_await stream->write_all(payload, deadline)) co_return std::nullopt;
      if (!stream->finish()) co_return std::nullopt;
      co_return co_await testsupport::read_to_end(*stream, deadline);
    });
  }

  std::vector<platform::async::JoinHandle<void>> loops_;
  std::uint32_t marker_ = 0;
};

// Silent handshakes stay pending for the whole test, so what the bounds allow is exact.
Settings holding_silent_handshakes() {
  Settings s;
  s.handshake_timeout = 120s;
  s.handshake_progress_timeout = 120s;
  return s;
}

TEST_F(AddressValidation,
       ReplayedInitialsFromASilentSenderHoldBoundedStateAndARealDialGoesThrough) {
  const Settings settings = holding_silent_handshakes();
  auto listener = bind(1, true, settings);
  serve_on(listener);
  const auto listener_at = loopback("127.0.0.1", listener.local_endpoint().port());

  // Each captured Initial ten times over, from one socket that never answers.
  const auto initials = capture(24);
  ASSERT_EQ(initials.size(), 24u);
  udp::socket silent(io_, loopback());
  for (const auto& d : initials) testsupport::replay(silent, d, listener_at, 10);
  caught_up(listener);

  auto stats = listener.accept_stats();
  EXPECT_EQ(stats.peak_unvalidated_from_one_address, settings.max_unvalidated_per_address);
  EXPECT_EQ(stats.peak_pending_handshakes, settings.max_unvalidated_per_address);
  EXPECT_EQ(stats.pending_handshakes, settings.max_unvalidated_per_address);
  // Every copy of every Initial past the bound got a Retry and no state.
  EXPECT_EQ(stats.retries_sent, (initials.size() - settings.max_unvalidated_per_address) * 10);
  EXPECT_EQ(stats.validated_handshakes, 0u);

  // A real dial from the same address: it follows the Retry and completes.
  const auto payload = pattern(40'000, 3);
  auto echoed = echo_through(listener, 2, payload);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, payload);
  stats = listener.accept_stats();
  EXPECT_EQ(stats.validated_handshakes, 1u);
  EXPECT_LE(stats.peak_pending_from_one_address, settings.max_pending_per_address);
  EXPECT_EQ(stats.pending_handshakes, settings.max_unvalidated_per_address);
}

TEST_F(AddressValidation, SilentSendersOnManyAddressesTurnTheListenerToRetryForEveryone) {
  const Settings settings = holding_silent_handshakes();
  auto listener = bind(1, true, settings);
  serve_on(listener);
  const auto listener_at = loopback("127.0.0.1", listener.local_endpoint().port());

  const auto initials = capture(16);
  ASSERT_EQ(initials.size(), 16u);
  std::vector<udp::socket> senders;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    senders.emplace_back(io_, loopback(ip));
  }
  for (std::size_t i = 0; i < initials.size(); ++i) {
    testsupport::replay(senders[i % senders.size()], initials[i], listener_at, 3);
  }
  caught_up(listener);

  auto stats = listener.accept_stats();
  EXPECT_EQ(stats.peak_pending_handshakes, settings.retry_from_pending);
  EXPECT_EQ(stats.pending_handshakes, settings.retry_from_pending);
  EXPECT_LE(stats.peak_unvalidated_from_one_address, settings.max_unvalidated_per_address);
  EXPECT_EQ(stats.retries_sent, (initials.size() - settings.retry_from_pending) * 3);

  // A dial from an address nobody used goes through a Retry too, and completes.
  const auto payload = pattern(5'000, 4);
  auto echoed = echo_through(listener, 2, payload);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, payload);
  EXPECT_EQ(listener.accept_stats().validated_handshakes, 1u);
}

TEST_F(AddressValidation, OurDialFollowsTheRetryOfAListenerThatAlwaysAsksForOne) {
  Settings settings;
  settings.retry_from_pending = 0;
  auto listener = bind(1, true, settings);
  serve_on(listener);
  for (std::uint8_t round = 0; round < 3; ++round) {
    const auto payload = pattern(70'000, round);
    auto echoed = echo_through(listener, static_cast<std::uint8_t>(10 + round), payload);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, payload);
  }
  const auto stats = listener.accept_stats();
  EXPECT_EQ(stats.retries_sent, 3u);
  EXPECT_EQ(stats.validated_handshakes, 3u);
  EXPECT_EQ(stats.tokens_refused, 0u);
}

TEST_F(AddressValidation, AHandshakeWhosePeerNeverAnswersIsGivenUpLongBeforeTheHandshakeTimeOut) {
  Settings settings;
  settings.handshake_timeout = 600s;
  auto listener = bind(1, true, settings);
  const auto listener_at = loopback("127.0.0.1", listener.local_endpoint().port());
  const auto initials = capture(1);
  ASSERT_EQ(initials.size(), 1u);
  udp::socket silent(io_, loopback());
  testsupport::replay(silent, initials[0], listener_at, 3);

  run([&]() -> awaitable<void> {
    auto incoming = co_await listener.next_incoming(Clock::now() + 60s);
    CO_ASSERT_TRUE(incoming);
    // Far inside the handshake time-out: only the progress time-out can end it.
    auto conn = co_await incoming->handshake(Clock::now() + 120s);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), QuicError::Kind::HandshakeTimedOut) << conn.error().detail();
  });
  const auto stats = listener.accept_stats();
  EXPECT_EQ(stats.given_up_without_progress, 1u);
  EXPECT_EQ(stats.pending_handshakes, 0u);

  // A real peer is not given up: its handshake moves at once.
  serve_on(listener);
  const auto payload = pattern(1'000, 5);
  auto echoed = echo_through(listener, 2, payload);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, payload);
  EXPECT_EQ(listener.accept_stats().given_up_without_progress, 1u);
}

// The Initial with a token spliced into its header (the token is read before any decryption).
Datagram with_token(const Datagram& initial, const Datagram& token) {
  std::size_t at = 6 + std::size_t{initial[5]};
  at += 1 + std::size_t{initial[at]};
  EXPECT_EQ(initial[at], 0) << "a captured Initial carries no token";
  Datagram d(initial.begin(), initial.begin() + static_cast<std::ptrdiff_t>(at));
  // A two-byte variable-length integer.
  d.push_back(static_cast<std::uint8_t>(0x40 | (token.size() >> 8)));
  d.push_back(static_cast<std::uint8_t>(token.size() & 0xff));
  d.insert(d.end(), token.begin(), token.end());
  d.insert(d.end(), initial.begin() + static_cast<std::ptrdiff_t>(at + 1), initial.end());
  return d;
}

TEST_F(AddressValidation, AForgedTokenGetsAStatelessCloseAndNoState) {
  auto listener = bind(1, true);
  const auto listener_at = loopback("127.0.0.1", listener.local_endpoint().port());
  const auto initials = capture(1);
  ASSERT_EQ(initials.size(), 1u);
  // A Retry token's first byte and length, the rest made up.
  Datagram token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN, 0x5c);
  token[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  udp::socket sender(io_, loopback());
  testsupport::replay(sender, with_token(initials[0], token), listener_at, 1);

  auto answer = run([&]() -> awaitable<std::optional<Datagram>> {
    using namespace asio::experimental::awaitable_operators;
    Datagram buf(65536);
    udp::endpoint from;
    asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
    auto r = co_await (
        sender.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return std::nullopt;
    buf.resize(std::get<1>(std::get<0>(r)));
    co_return buf;
  });
  ASSERT_TRUE(answer);
  // An Initial (the close), shorter than what it answers.
  EXPECT_EQ((*answer)[0] & 0xf0, 0xc0);
  EXPECT_LT(answer->size(), initials[0].size());
  const auto stats = listener.accept_stats();
  EXPECT_EQ(stats.tokens_refused, 1u);
  EXPECT_EQ(stats.peak_pending_handshakes, 0u);
  EXPECT_EQ(stats.retries_sent, 0u);
}

TEST_F(AddressValidation, ADialWhoseTokenHasExpiredEndsAtOnceWithTheRefusal) {
  Settings settings;
  settings.retry_from_pending = 0;
  settings.retry_token_lifetime = 0s;  // every token has expired by the time it comes back
  auto listener = bind(1, true, settings);
  auto dialer = bind(2, false);
  const auto to = loopback("127.0.0.1", listener.local_endpoint().port());
  auto refused = run([&]() -> awaitable<std::optional<QuicError>> {
    auto conn = co_await dialer.connect(to, Clock::now() + 60s);
    if (conn) co_return std::nullopt;
    co_return conn.error();
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), QuicError::Kind::Closed) << refused->detail();
  EXPECT_NE(refused->detail().find("0xb"), std::string::npos) << refused->detail();
  const auto stats = listener.accept_stats();
  EXPECT_EQ(stats.retries_sent, 1u);
  EXPECT_EQ(stats.tokens_refused, 1u);
  EXPECT_EQ(stats.peak_pending_handshakes, 0u);
}

}  // namespace
}  // namespace platform::quic
