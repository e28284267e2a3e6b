// Plain-socket steps that are tried at once and wait for readiness only when they would block. A
// step that can finish at once (most writes, and reads of bytes already here) then costs no
// hand-off of its completion to another worker thread. Internal to platform_http.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/write.hpp>

namespace platform::http::detail {

// `op(ec)` does what it can without blocking and leaves would_block in `ec` to be called again
// once the socket is ready.
template <class Op>
boost::asio::awaitable<boost::system::error_code> now_or_when_ready(
    boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::socket::wait_type wait, Op& op) {
  boost::system::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);  // once per socket: it costs a system call
  if (ec) co_return ec;
  for (;;) {
    ec.clear();
    op(ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return ec;
    auto [wec] = co_await s.async_wait(wait, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) co_return wec;
  }
}

// Every byte of `buffers`.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_now(boost::asio::ip::tcp::socket& s,
                                                            const Buffers& buffers) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  auto op = [&](boost::system::error_code& ec) {
    while (!ec && boost::beast::buffer_bytes(rest) > 0) rest.consume(s.write_some(rest, ec));
  };
  co_return co_await now_or_when_ready(s, boost::asio::ip::tcp::socket::wait_write, op);
}

// What the serializer has left of its message.
template <class Serializer>
boost::asio::awaitable<boost::system::error_code> write_now(boost::asio::ip::tcp::socket& s,
                                                            Serializer& sr) {
  auto op = [&](boost::system::error_code& ec) {
    while (!ec && !sr.is_done()) boost::beast::http::write_some(s, sr, ec);
  };
  co_return co_await now_or_when_ready(s, boost::asio::ip::tcp::socket::wait_write, op);
}

// A whole message on a connection that is either plain (`plain` set) or TLS (`tls` set): plain
// writes go out at once, TLS ones through Asio's asynchronous writes.
template <class TlsStream, class Serializer>
boost::asio::awaitable<boost::system::error_code> write_message(boost::asio::ip::tcp::socket* plain,
                                                                TlsStream* tls, Serializer& sr) {
  if (plain) co_return co_await write_now(*plain, sr);
  auto [ec, n] = co_await boost::beast::http::async_write(
      *tls, sr, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace platform::http::detail
