// Helpers for the server's tests: a started server on loopback, raw bytes sent on a fresh
// connection with everything the server answers until it closes, and a request made with Beast's
// own client parts. Compiled once, in server_test_support.cpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/server.hpp"
#include "platform/http/testsupport/io_runner.hpp"

namespace platform::http::server_test {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

Server start_server(testsupport::IoRunner& io, Router router, ServerOptions options = {});

// Sends raw bytes on a fresh connection and reads until the server closes it.
boost::asio::awaitable<std::string> raw_exchange(std::uint16_t port, std::string bytes);

// What one GET on a kept-alive connection brought, written and read by Beast's own client parts.
struct BeastReply {
  boost::system::error_code write;
  boost::system::error_code read;
  std::string body;
};
boost::asio::awaitable<BeastReply> beast_get(boost::asio::ip::tcp::socket& s,
                                             boost::beast::flat_buffer& buffer,
                                             std::string_view target);

}  // namespace platform::http::server_test
