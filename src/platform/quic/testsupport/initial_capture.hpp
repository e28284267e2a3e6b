// Test support: the client Initial of a real dial, as someone on the path would record it, and a
// socket that replays it and never answers anything. Tests and benches only.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/quic/endpoint.hpp"

namespace platform::quic::testsupport {

using Datagram = std::vector<std::uint8_t>;

// Dials a plain UDP socket with `dialer` and returns the first datagram the dial sends: a
// client Initial whose keys match its destination id, so any listener can decrypt it. The dial
// itself is abandoned.
inline awaitable<std::optional<Datagram>> capture_initial(Endpoint& dialer,
                                                          std::chrono::seconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  udp::socket sink(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Datagram buf(65536);
  udp::endpoint from;
  const auto deadline = Clock::now() + wait;
  auto r = co_await (
      sink.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
      dialer.connect(sink.local_endpoint(), deadline));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  buf.resize(n);
  co_return buf;
}

// Sends `d` from `from` to `to` as is, `times` times.
inline void replay(udp::socket& from, const Datagram& d, const udp::endpoint& to, int times) {
  for (int i = 0; i < times; ++i) {
    (void)::sendto(from.native_handle(), d.data(), d.size(), 0, to.data(),
                   static_cast<socklen_t>(to.size()));
  }
}

// Returns once `listener` has read every datagram sent to it before this call, from any
// socket: it answers the probe sent here (an Initial-sized long header of a version nobody
// speaks) with Version Negotiation, and datagrams on loopback are read in the order sent.
// False if no answer came within `wait`.
inline awaitable<bool> listener_caught_up(udp::socket& prober, const udp::endpoint& listener,
                                          std::uint32_t marker, std::chrono::seconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  Datagram probe(1200, 0);
  probe[0] = 0xc0;
  const std::uint8_t head[] = {0x5a, 0x6a, 0x7a, 0x8a, 8};
  std::copy(std::begin(head), std::end(head), probe.begin() + 1);
  for (int i = 0; i < 4; ++i)
    probe[6 + static_cast<std::size_t>(i)] = (marker >> (24 - 8 * i)) & 0xff;
  probe[14] = 8;
  replay(prober, probe, listener, 1);
  const auto until = Clock::now() + wait;
  Datagram buf(65536);
  while (Clock::now() < until) {
    udp::endpoint from;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto r = co_await (
        prober.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return false;
    // Version 0, with the probe's destination id (carrying the marker) as its source.
    if (n >= 23 && (buf[0] & 0x80) && buf[1] == 0 && buf[2] == 0 && buf[3] == 0 && buf[4] == 0 &&
        buf[5] == 8 && buf[14] == 8 &&
        std::equal(buf.begin() + 15, buf.begin() + 23, probe.begin() + 6)) {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace platform::quic::testsupport
