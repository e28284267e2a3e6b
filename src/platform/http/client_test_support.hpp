// Helpers for the client's tests: test servers on loopback (the project's own, and raw ones whose
// connections a test scripts by hand), a recorder of what they saw, and a fixture that sets up the
// test CA. Compiled once, in client_test_support.cpp.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"

namespace platform::http::client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::IoRunner;
using testsupport::TestCa;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Client make_client(std::optional<std::chrono::milliseconds> timeout = 10s,
                   std::shared_ptr<Resolver> resolver = nullptr);

// What a test server saw of one request.
struct Seen {
  std::string method, target, body, peer;
  std::vector<Header> headers;
  std::optional<std::string> header(std::string_view name) const {
    auto v = find_header(headers, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
};

struct Recorder {
  std::mutex m;
  std::vector<Seen> seen;
  void add(const ServerRequest& r);
  std::vector<Seen> all();
};

Router echo_router(Recorder& rec);

struct TestServer {
  TestServer(IoRunner& io, Router router, bool tls,
             std::optional<testsupport::CertKey> cert = std::nullopt);
  std::string url(std::string_view host, std::string_view path) const;
  std::string url(std::string_view path) const { return url("localhost", path); }
  Server server;
  std::string scheme;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCa::shared(); }
  IoRunner io;
};

// Accepts connections and then does whatever `behave` says with the raw socket. Everything
// runs on one strand so that the destructor can close it all safely.
struct RawServer {
  using Behave = std::function<asio::awaitable<void>(asio::ip::tcp::socket&)>;
  RawServer(IoRunner& io, Behave behave);
  ~RawServer();
  std::size_t connections();
  std::string url(std::string_view scheme, std::string_view path) const;
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
};

asio::awaitable<void> read_request_head(asio::ip::tcp::socket& s);
asio::awaitable<void> stall(asio::ip::tcp::socket& s);
asio::awaitable<void> write_all(asio::ip::tcp::socket& s, std::string_view bytes);
std::string pattern(std::size_t n);

}  // namespace platform::http::client_test
