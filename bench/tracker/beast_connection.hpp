#pragma once
// One kept-alive Beast TLS connection to the hub stand-in, for the bench's bare baselines.

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace bench::tracker::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline asio::ssl::context& beast_tls() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

struct BeastConnection {
  // A plain socket under the TLS stream: no timeout layer, the barest Beast loop.
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  beast::http::request<beast::http::empty_body> req;
  beast::flat_buffer buffer;

  BeastConnection(const asio::any_io_executor& ex, std::uint16_t port, const std::string& path)
      : stream(ex, beast_tls()), req{beast::http::verb::get, path, 11} {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    stream.next_layer().connect(ep);
    stream.handshake(asio::ssl::stream_base::client);
    req.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
    req.keep_alive(true);
  }
};

}  // namespace bench::tracker::detail
