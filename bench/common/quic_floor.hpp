#pragma once
// A bare loopback QUIC round trip, the floor the peer benches print beside their figures: a
// frame echoed over a direct session between two fresh transports on the shared run time,
// measured apart from the figure it bounds.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/ed25519.hpp"

namespace bench {

// The median of `samples` round trips of a JSON frame of `frame_bytes`, in milliseconds; 0 if
// the two transports could not reach each other.
inline double quic_round_trip_ms(std::size_t frame_bytes, int samples) {
  using corvane_transport::error::TransportError;
  using corvane_transport::libp2p_backend::Libp2pListener;
  using corvane_transport::libp2p_backend::Libp2pTransport;
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Keys of their own (not bench/common/peer_bench.hpp's, which not every bench can include).
  auto key = [](std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return platform::crypto::Ed25519SigningKey::from_seed(seed);
  };
  auto server = Libp2pTransport::create(key(41));
  auto client = Libp2pTransport::create(key(42));
  if (!server || !client) return 0;
  auto listener = platform::async::block_on(
      [&]() -> boost::asio::awaitable<std::expected<Libp2pListener, TransportError>> {
        co_return co_await server->listen_with("127.0.0.1:0", false);
      }());
  if (!listener || !*listener) return 0;
  auto& l = **listener;
  std::vector<std::uint8_t> body(std::max<std::size_t>(frame_bytes, 2), 'x');
  body.front() = body.back() = '"';  // a JSON string
  auto echo = platform::async::spawn([&]() -> boost::asio::awaitable<void> {
    auto s = co_await l.accept(10s);
    if (!s) co_return;
    for (int i = 0; i < samples; ++i) {
      if (!co_await s->recv_frame(10s)) co_return;
      if (!co_await s->write_framed(body, 10s)) co_return;
    }
    co_await s->close_graceful(1s);
  });
  auto times = platform::async::block_on([&]() -> boost::asio::awaitable<std::vector<double>> {
    std::vector<double> out;
    auto s = co_await client->dial(l.listen_addr(), server->peer_id(), 10s);
    if (!s) co_return out;
    for (int i = 0; i < samples; ++i) {
      const auto t = Clock::now();
      if (!co_await s->write_framed(body, 10s)) co_return out;
      if (!co_await s->recv_frame(10s)) co_return out;
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    co_return out;
  }());
  (void)echo.join_blocking();
  if (!times || times->size() != static_cast<std::size_t>(samples) || samples == 0) return 0;
  std::sort(times->begin(), times->end());
  return (*times)[times->size() / 2];
}

}  // namespace bench
