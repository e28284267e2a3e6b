// Streamed replies: chunks a StreamWriter queues and bodies a task writes, as the client sees
// them, and the requests that follow them on the same connection.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server_test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "platform/http/testsupport/tls_ca.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server_test::kTuple;
using server_test::raw_exchange;
using server_test::start_server;
using testsupport::IoRunner;
using testsupport::Signal;
using tcp = asio::ip::tcp;

TEST(Server, StreamedRepliesSeeTheClientLeaveAndShutdownEndsThem) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    IoRunner io;
    Signal gone(io.executor());
    Signal forced_gone(io.executor());
    std::atomic<bool> send_after_gone{true};
    Router r;
    r.route("GET", "/events", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
      auto [res, writer] =
          ServerResponse::streamed(200, {{"Content-Type", "text/event-stream", false}});
      const bool forever = req.query == "forever";
      auto shared = std::make_shared<StreamWriter>(std::move(writer));
      shared->on_client_gone([&, forever] { (forever ? forced_gone : gone).set(); });
      shared->send("data: one\n\n");
      if (!forever) {
        asio::co_spawn(
            io.executor(),
            [shared, &gone, &send_after_gone]() -> asio::awaitable<void> {
              co_await gone.wait();
              send_after_gone = shared->send("data: late\n\n");
            },
            asio::detached);
      } else {
        // Holds the stream open until the server closes it.
        asio::co_spawn(
            io.executor(),
            [shared, &forced_gone]() -> asio::awaitable<void> { co_await forced_gone.wait(); },
            asio::detached);
      }
      co_return std::move(res);
    });
    ServerOptions options;
    if (tls)
      options.tls =
          testsupport::TestCa::server_context(testsupport::TestCa::shared().issue_localhost());
    auto srv = start_server(io, std::move(r), options);
    auto client = Client::builder().timeout(10s).build();
    ASSERT_TRUE(client.has_value());
    const auto scheme = tls ? "https" : "http";
    io.run([&]() -> asio::awaitable<void> {
      {
        auto resp = co_await client->send(
            Request::get(fmt::format("{}://localhost:{}/events", scheme, srv.port())));
        EXPECT_TRUE(resp.has_value());
        if (!resp) co_return;
        EXPECT_EQ(resp->header("transfer-encoding").value_or(""), "chunked");
        auto first = co_await resp->chunk();
        EXPECT_TRUE(first && *first);
        // Dropping the response closes the connection.
      }
      co_await gone.wait();

      auto held = co_await client->send(
          Request::get(fmt::format("{}://localhost:{}/events?forever", scheme, srv.port())));
      EXPECT_TRUE(held.has_value());
      if (!held) co_return;
      (void)co_await held->chunk();
      co_await srv.shutdown(100ms);  // the stream never ends by itself: the grace runs out
      co_await forced_gone.wait();
      auto rest = co_await held->text();
      EXPECT_FALSE(rest.has_value());
    }());
    EXPECT_FALSE(send_after_gone.load());
  }
}

// Sends one GET /ok on a fresh connection and reads its reply ("ok"), so that the server waits
// for what comes next; then sends `bytes` and reads until the server closes. What came after the
// first reply.
asio::awaitable<std::string> raw_after_one(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (cec) co_return "connect failed";
  const std::string first = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(first), kTuple);
  std::string got;
  char buf[4096];
  while (!got.ends_with("\r\n\r\nok")) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return "first reply cut: " + got;
    got.append(buf, n);
  }
  co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  std::string out;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// A body written by a task, as the client sees it on the wire: its chunks, the end it writes or
// the one the server adds, the raw bytes of an HTTP/1.0 reply, a task that fails (the body is cut
// without its end; the head still goes out when it failed before writing), a task that writes
// nothing, and HEAD (the task does not run). Each as a connection's first request and as one the
// server waited for on a kept-alive connection (where the head is held for the task's first
// write).
TEST(Server, ABodyWrittenByATaskGoesOutAsWritten) {
  IoRunner io;
  std::atomic<int> runs{0};
  Router r;
  r.route("GET", "/ok", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "ok");
  });
  r.route("GET", "/body", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    const std::string how = req.query;
    co_return ServerResponse::written_by(
        200, {{"Content-Type", "text/event-stream", false}},
        [&runs, how](BodyWriter& w) -> asio::awaitable<void> {
          ++runs;
          if (how == "throw-at-once") throw std::runtime_error("the body's source failed");
          if (how == "nothing") co_return;
          EXPECT_TRUE(co_await w.write("ab"));
          EXPECT_TRUE(co_await w.write(""));  // writes nothing: an empty chunk ends a body
          EXPECT_TRUE(co_await w.write("c"));
          if (how == "throw") throw std::runtime_error("the body's source failed");
          if (how == "finish") {
            EXPECT_TRUE(co_await w.finish("de"));
            EXPECT_FALSE(co_await w.write("late"));
            EXPECT_FALSE(co_await w.finish("later"));
          }
        });
  });
  auto srv = start_server(io, std::move(r));
  const auto get = [&](std::string_view method, std::string_view query, std::string_view version,
                       bool second) {
    auto bytes = fmt::format("{} /body?{} {}\r\nHost: x\r\nConnection: close\r\n\r\n", method,
                             query, version);
    return second ? io.run(raw_after_one(srv.port(), std::move(bytes)))
                  : io.run(raw_exchange(srv.port(), std::move(bytes)));
  };
  const struct {
    const char* label;
    std::string_view method;
    std::string_view query;
    std::string_view version;
    std::string body;  // what follows the head
    int runs;
  } cases[] = {
      {"finished", "GET", "finish", "HTTP/1.1", "2\r\nab\r\n1\r\nc\r\n2\r\nde\r\n0\r\n\r\n", 1},
      {"returned", "GET", "return", "HTTP/1.1", "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", 1},
      {"HTTP/1.0", "GET", "finish", "HTTP/1.0", "abcde", 1},
      {"failed", "GET", "throw", "HTTP/1.1", "2\r\nab\r\n1\r\nc\r\n", 1},
      {"failed before writing", "GET", "throw-at-once", "HTTP/1.1", "", 1},
      {"wrote nothing", "GET", "nothing", "HTTP/1.1", "0\r\n\r\n", 1},
      {"HTTP/1.0, wrote nothing", "GET", "nothing", "HTTP/1.0", "", 1},
      {"HEAD", "HEAD", "finish", "HTTP/1.1", "", 0},
  };
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "after a kept-alive request" : "first request");
    for (const auto& c : cases) {
      runs = 0;
      const auto wire = get(c.method, c.query, c.version, second);
      const auto head_end = wire.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << c.label << ": " << wire;
      EXPECT_TRUE(wire.starts_with(fmt::format("{} 200 OK\r\n", c.version))) << c.label << wire;
      EXPECT_NE(wire.find("Content-Type: text/event-stream\r\n"), std::string::npos) << c.label;
      EXPECT_EQ(wire.substr(head_end + 4), c.body) << c.label;
      EXPECT_EQ(runs.load(), c.runs) << c.label;
    }
  }
}

// The head goes out with a task's first write when it writes at once; a task that first waits
// for its source (an engine's first token) must not hold the head back meanwhile, over plain
// TCP as over TLS.
TEST(Server, AHeadReachesTheClientWhileTheBodyTaskWaits) {
  // Plain, also as a request the server waited for on a kept-alive connection: there the head is
  // held for the task's first write and must go out when the task waits instead.
  const std::pair<bool, bool> ways[] = {{false, false}, {false, true}, {true, false}};
  for (const auto& way : ways) {
    const bool tls = way.first;
    const bool second = way.second;
    SCOPED_TRACE(tls ? "TLS" : second ? "plain, after a kept-alive request" : "plain");
    IoRunner io;
    Signal head_seen(io.executor());
    Router r;
    r.route("GET", "/ok", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, "ok");
    });
    r.route("GET", "/wait", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::written_by(200, {{"Content-Type", "text/event-stream", false}},
                                           [&](BodyWriter& w) -> asio::awaitable<void> {
                                             co_await head_seen.wait();
                                             co_await w.finish("data: a\n\n");
                                           });
    });
    ServerOptions options;
    if (tls) {
      options.tls =
          testsupport::TestCa::server_context(testsupport::TestCa::shared().issue_localhost());
    }
    auto srv = start_server(io, std::move(r), options);
    const auto wire = io.run([&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      if (tls) {
        // Through the program's own client: its reply's head comes before any body byte.
        auto client = Client::builder().timeout(60s).build();
        EXPECT_TRUE(client.has_value());
        if (!client) co_return std::string();
        auto reply = co_await client->send(
            Request::get(fmt::format("https://localhost:{}/wait", srv.port())));
        EXPECT_TRUE(reply.has_value());
        if (!reply) co_return std::string();
        head_seen.set();
        auto text = co_await reply->text(1 << 20);
        co_return text ? *text : std::string();
      }
      tcp::socket s(ex);
      asio::steady_timer bound(ex, 60s);  // a head held back ends the test instead of hanging it
      bound.async_wait([&s](boost::system::error_code ec) {
        if (!ec) s.close();
      });
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
      std::string got;
      char buf[4096];
      if (second) {
        const std::string first = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(first), kTuple);
        while (!got.ends_with("\r\n\r\nok")) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (ec) co_return got;
          got.append(buf, n);
        }
        got.clear();
      }
      const std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(request), kTuple);
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) co_return got;
        got.append(buf, n);
      }
      head_seen.set();  // only now does the task write
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        got.append(buf, n);
      }
      co_return got.substr(got.find("\r\n\r\n") + 4);
    }());
    EXPECT_EQ(wire, tls ? "data: a\n\n" : "9\r\ndata: a\n\n\r\n0\r\n\r\n");
  }
}

}  // namespace
}  // namespace platform::http
