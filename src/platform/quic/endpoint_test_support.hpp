// The endpoint tests' shared parts: host keys, the fixture that binds endpoints on a
// multi-threaded io_context, and reading a stream to its end. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/quic/endpoint.hpp"
#include "platform/quic/testsupport/echo_peer.hpp"

namespace platform::quic::test {

using Bytes = std::vector<std::uint8_t>;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::crypto::Ed25519SigningKey;

// The seed is one byte repeated 32 times, so the same fill yields the same host key on every run.
inline Ed25519SigningKey host_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

// Gives tests endpoints on the fixture's io_context and turns durations into the absolute
// deadlines that stream calls take.
class QuicEndpoint : public platform::async::testing::ThreadedIoTest {
 protected:
  // Port 0 lets the system pick a free loopback port, so several endpoints can be bound in one
  // test. Each call generates its own certificate: two endpoints with the same key share a host
  // identity but not a TLS key.
  Endpoint bind(const Ed25519SigningKey& key, bool listen,
                CertificateVariant variant = CertificateVariant::Standard, Settings s = {}) {
    auto cert = Libp2pCertificate::generate(key, variant);
    EXPECT_TRUE(cert);
    auto ep =
        Endpoint::bind(io_.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                       *cert, listen, s);
    EXPECT_TRUE(ep) << ep.error().detail();
    return std::move(*ep);
  }

  static Clock::time_point in(Clock::duration d) { return Clock::now() + d; }
};

// Collects chunks until a read yields zero bytes, which marks the end of the stream. A failed read
// throws, dropping what was gathered.
inline awaitable<std::vector<std::uint8_t>> read_to_end(Stream& s) {
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 8192> chunk;
  for (;;) {
    // The deadline is renewed for each read, so five seconds limit one wait and not the whole
    // transfer.
    auto n = co_await s.read_some(chunk, Clock::now() + 5s);
    if (!n) throw std::runtime_error(n.error().detail());
    if (*n == 0) co_return all;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace platform::quic::test
