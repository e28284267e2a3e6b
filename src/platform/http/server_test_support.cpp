/*
 * Drives a server over real loopback sockets from a test's coroutines. The server is started first
 * and its port handed to the exchange, which opens its own connection, whereas the GET helper
 * works on a socket and read buffer the caller keeps, so several requests can follow one another
 * on one connection.
 */
#include "platform/http/server_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <utility>

namespace platform::http::server_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server start_server(testsupport::IoRunner& io, Router router, ServerOptions options) {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  auto s = Server::bind(io.executor(), "127.0.0.1", 0, std::move(router), std::move(options));
  EXPECT_TRUE(s.has_value());
  s->start();
  return std::move(*s);
}

asio::awaitable<std::string> raw_exchange(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (cec) co_return "connect failed";
  // The write's result is dropped: a server may answer and close before it has taken all the
  // bytes, and what it sent is still collected below.
  co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Appended before the error is looked at; a read that fails brings n = 0, so the last round
    // adds nothing.
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

asio::awaitable<BeastReply> beast_get(tcp::socket& s, boost::beast::flat_buffer& buffer,
                                      std::string_view target) {
  namespace bhttp = boost::beast::http;
  BeastReply reply;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "x");
  auto [wec, wn] = co_await bhttp::async_write(s, req, kTuple);
  reply.write = wec;
  bhttp::response<bhttp::string_body> res;
  // Bytes read beyond this reply stay in the caller's buffer, so the next call on the same socket
  // must pass the same one.
  auto [rec, rn] = co_await bhttp::async_read(s, buffer, res, kTuple);
  reply.read = rec;
  reply.body = std::move(res.body());
  co_return reply;
}

}  // namespace platform::http::server_test
