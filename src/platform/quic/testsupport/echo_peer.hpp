// Test support: reading a stream to its end, a listener side that echoes a connection's first
// stream, and one datagram off a plain socket within a time. Tests and benches only.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/quic/endpoint.hpp"

namespace platform::quic::testsupport {

// What the stream carries up to its end; nothing once a read fails or the deadline passes.
inline awaitable<std::optional<std::vector<std::uint8_t>>> read_to_end(Stream& s,
                                                                       Clock::time_point deadline) {
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 8192> chunk;
  for (;;) {
    auto n = co_await s.read_some(chunk, deadline);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return all;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Answers the connection's first stream with its own bytes, all within `limit`.
inline awaitable<void> echo_connection(Incoming incoming, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  auto conn = co_await incoming.handshake(deadline);
  if (!conn) co_return;
  auto stream = co_await conn->accept_stream(deadline);
  if (!stream) co_return;
  auto got = co_await read_to_end(*stream, deadline);
  if (!got || !co_await stream->write_all(*got, deadline)) co_return;
  (void)stream->finish();
}

// One datagram from `socket` within `wait`, or nothing.
inline awaitable<std::optional<std::vector<std::uint8_t>>> receive_within(
    boost::asio::ip::udp::socket& socket, Clock::duration wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  std::vector<std::uint8_t> buf(65536);
  asio::ip::udp::endpoint from;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto r = co_await (
      socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  buf.resize(n);
  co_return buf;
}

}  // namespace platform::quic::testsupport
