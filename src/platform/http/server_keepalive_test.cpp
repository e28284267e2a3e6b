// Keep-alive: pipelined requests on one connection, and the request a client sends right after
// a streamed reply has ended.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <mutex>
#include <set>
#include <string>

#include "platform/http/server.hpp"
#include "platform/http/server_test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server_test::beast_get;
using server_test::kTuple;
using server_test::start_server;
using testsupport::IoRunner;
using tcp = asio::ip::tcp;

TEST(Server, KeepAliveServesRequestsOnOneConnection) {
  IoRunner io;
  std::mutex m;
  std::set<std::string> peers;
  Router r;
  r.route("GET", "/who", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    std::lock_guard lock(m);
    peers.insert(req.peer_address + ":" + std::to_string(req.peer_port));
    co_return ServerResponse::text(200, req.peer_address);
  });
  auto srv = start_server(io, std::move(r));
  // Two pipelined requests and a third after both answers, on one socket.
  auto out = io.run([&]() -> asio::awaitable<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
    const std::string req = "GET /who HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req + req), kTuple);
    std::string got;
    char buf[4096];
    auto count = [&] {
      std::size_t n = 0;
      for (auto p = got.find("HTTP/1.1 200"); p != std::string::npos;
           p = got.find("HTTP/1.1 200", p + 1)) {
        ++n;
      }
      return n;
    };
    while (count() < 2) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return got;
      got.append(buf, n);
    }
    const std::string last = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(last), kTuple);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      got.append(buf, n);
      if (ec) break;
    }
    co_return got;
  }());
  std::size_t answers = 0;
  for (auto p = out.find("HTTP/1.1 200"); p != std::string::npos;
       p = out.find("HTTP/1.1 200", p + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << out;
  EXPECT_EQ(peers.size(), 1u);
}

// A client that sends its next request as soon as a streamed reply has ended is answered: its
// bytes may reach the connection's watcher before the watcher is stopped, and must be kept for
// the next request rather than waited past. Many rounds, since the bytes must land in that window.
TEST(Server, TheNextRequestRightAfterAStreamedReplyIsAnswered) {
  IoRunner io(8);
  Router r;
  r.route("GET", "/task", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::written_by(200, {}, [](BodyWriter& w) -> asio::awaitable<void> {
      co_await w.write("a");
      co_await w.finish("b");
    });
  });
  r.route("GET", "/queued", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto [res, writer] = ServerResponse::streamed(200, {});
    writer.send("a");
    writer.finish("b");
    co_return std::move(res);
  });
  auto srv = start_server(io, std::move(r));
  for (const char* path : {"/task", "/queued"}) {
    // The client runs on a context of its own for a bounded time: a reply that never comes fails
    // the test instead of holding it.
    asio::io_context cio;
    int answered = 0;
    std::string failure;
    asio::co_spawn(
        cio,
        [&]() -> asio::awaitable<void> {
          tcp::socket s(cio);
          auto [cec] =
              co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
          if (cec) co_return;
          s.set_option(tcp::no_delay(true));
          boost::beast::flat_buffer buf;
          for (int i = 0; i < 300; ++i) {
            const auto reply = co_await beast_get(s, buf, path);
            if (reply.write || reply.read || reply.body != "ab") {
              failure = fmt::format("reply {}: {} {} {:?}", i, reply.write.message(),
                                    reply.read.message(), reply.body);
              co_return;
            }
            ++answered;
          }
        },
        asio::detached);
    cio.run_for(60s);
    EXPECT_EQ(answered, 300) << path << ": " << failure;
  }
}

}  // namespace
}  // namespace platform::http
