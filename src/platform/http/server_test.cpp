/*
 * Runs the HTTP server on loopback and checks it from the client's side: routing, body limits,
 * large replies, shutdown and the bound on connections. A server test builds a Router, starts it
 * on an IoRunner, then hands a coroutine to io.run and judges the replies. Client serves where the
 * meaning of a reply matters, and raw sockets or raw_exchange where exact bytes, broken framing or
 * the moment of a close do. Inside the coroutines failures use EXPECT with an early exit, because
 * ASSERT expands to a plain return, which a coroutine cannot contain. The last test needs no
 * server and works on the process's own file limit.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/server_test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"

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

// Two routes are enough for the tests that share this: a GET with a fixed 17-byte body, and a POST
// that answers with the number of body bytes it received, so a test can tell that a large body
// arrived whole without having it sent back.
Router small_router() {
  Router r;
  r.route("GET", "/v1/models", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::json(200, boost::json::object{{"object", "list"}});
  });
  r.route("POST", "/v1/chat", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, std::to_string(req.body.size()));
  });
  return r;
}

TEST(Server, RoutesByMethodAndPathWithTheUsualDefaults) {
  IoRunner io;
  auto srv = start_server(io, small_router());
  auto client = Client::builder().timeout(10s).build();
  ASSERT_TRUE(client.has_value());
  // The lambda is called on the spot, and its closure is a temporary that lives until io.run
  // returns. The coroutine reaches its captures through that closure, so keeping the awaitable to
  // run it later would leave them dangling.
  io.run([&]() -> asio::awaitable<void> {
    struct Case {
      const char* method;
      const char* path;
      std::uint16_t status;
      const char* body;
      const char* allow;
    };
    // No HEAD route is registered: HEAD is answered through the GET route, which is also why a
    // POST to that path is told "GET,HEAD". The query takes no part in matching, but a trailing
    // slash makes a different path. A null allow means that the header is not checked.
    const Case cases[] = {
        {"GET", "/v1/models", 200, R"({"object":"list"})", nullptr},
        {"GET", "/v1/models?x=1", 200, R"({"object":"list"})", nullptr},
        {"HEAD", "/v1/models", 200, "", nullptr},
        {"POST", "/v1/models", 405, "", "GET,HEAD"},
        {"GET", "/v1/chat", 405, "", "POST"},
        {"GET", "/", 404, "", nullptr},
        {"GET", "/v1/models/", 404, "", nullptr},
    };
    for (const auto& c : cases) {
      Request req;
      req.method = c.method;
      req.url = fmt::format("http://127.0.0.1:{}{}", srv.port(), c.path);
      auto r = co_await client->send(req);
      EXPECT_TRUE(r.has_value());
      if (!r) continue;
      EXPECT_EQ(r->status(), c.status) << c.method << " " << c.path;
      // "?" is none of the expected bodies, so a read that fails cannot pass for an empty body.
      EXPECT_EQ((co_await r->text()).value_or("?"), c.body);
      if (c.allow) {
        EXPECT_EQ(r->header("allow").value_or(""), c.allow);
      }
      if (std::string_view(c.method) == "HEAD") {
        EXPECT_EQ(r->content_length(), 17u);  // the GET body's length
      }
    }
  }());
}

// The limit itself is still accepted: 2097152 bytes give a 200 whose text is "2097152", and
// 2097153 bytes give a 413.
TEST(Server, BodyLimitIsExactAndRefusalsCarryTheirTexts) {
  IoRunner io;
  auto srv = start_server(io, small_router());  // the default limit of 2 MiB
  auto client = Client::builder().timeout(20s).build();
  ASSERT_TRUE(client.has_value());
  const std::size_t limit = 2 * 1024 * 1024;
  io.run([&]() -> asio::awaitable<void> {
    const auto url = fmt::format("http://127.0.0.1:{}/v1/chat", srv.port());
    auto at_limit = co_await client->send(Request::post(url).text(std::string(limit, 'a')));
    EXPECT_TRUE(at_limit.has_value());
    if (at_limit) {
      EXPECT_EQ(at_limit->status(), 200);
      EXPECT_EQ((co_await at_limit->text()).value_or(""), std::to_string(limit));
    }
    auto over = co_await client->send(Request::post(url).text(std::string(limit + 1, 'a')));
    // The client has to end up with the reply, not with a send error, even though its body is
    // refused. On failure the error's text is printed.
    EXPECT_TRUE(over.has_value()) << (over ? "" : over.error().to_string());
    if (over) {
      EXPECT_EQ(over->status(), 413);
      EXPECT_EQ(over->header("content-type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ((co_await over->text()).value_or(""),
                "Failed to buffer the request body: length limit exceeded");
    }
  }());

  // Chunked bodies are held to the same limit, and a broken chunk framing is a 400.
  const std::string chunk_head = fmt::format("{:x}\r\n", limit + 1);
  // The chunk's size line reads 200001 in hexadecimal, which is 2097153, so a single chunk is one
  // byte past the limit. There is no Content-Length to refuse it by.
  auto chunked_over = io.run(raw_exchange(
      srv.port(), "POST /v1/chat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunk_head + std::string(limit + 1, 'a') + "\r\n0\r\n\r\n"));
  EXPECT_TRUE(chunked_over.starts_with("HTTP/1.1 413")) << chunked_over.substr(0, 100);
  // "zz" is not a hexadecimal number, so no chunk size can be read from it.
  auto malformed = io.run(raw_exchange(
      srv.port(),
      "POST /v1/chat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400")) << malformed;
  // Only the fixed start of the text is compared; what follows the colon is left open.
  EXPECT_NE(malformed.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos)
      << malformed;

  // A client that waits for "100 Continue" gets it.
  auto expect = io.run(raw_exchange(srv.port(),
                                    "POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                    "Expect: 100-continue\r\nConnection: close\r\n\r\nabc"));
  // The body's three bytes are passed along with the head, so the test itself does not wait for
  // the interim reply. It checks the order: the 100 comes first, with no header lines, and the
  // final reply follows directly behind it.
  EXPECT_TRUE(expect.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << expect;
}

// Replies far larger than the socket buffers, plain, streamed and written by a task, to a client
// that starts reading late: the server must wait for the reader and lose nothing.
TEST(Server, LargeRepliesReachALateReaderWhole) {
  IoRunner io;
  std::string big(8 * 1024 * 1024, '\0');
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating every 26 bytes. A 128
  // KiB piece is 6 bytes more than a multiple of 26, so neighbouring pieces differ and swapping
  // two of them shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  Router r;
  r.route("GET", "/plain", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, big);
  });
  r.route("GET", "/streamed", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto [res, writer] = ServerResponse::streamed(200, {});
    // All 64 pieces are queued, with no wait between them, before the handler returns the
    // response, so the whole 8 MiB is handed over before any of it can be sent.
    for (std::size_t at = 0; at < big.size(); at += 128 * 1024) {
      writer.send(big.substr(at, 128 * 1024));
    }
    writer.close();
    co_return std::move(res);
  });
  r.route("GET", "/written", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::written_by(200, {}, [&](BodyWriter& w) -> asio::awaitable<void> {
      for (std::size_t at = 0; at < big.size(); at += 128 * 1024) {
        // Here each piece is awaited before the next is offered. If a write reports false the task
        // stops, and the comparison at the client then fails on a short body.
        if (!co_await w.write(std::string_view(big).substr(at, 128 * 1024))) co_return;
      }
    });
  });
  auto srv = start_server(io, std::move(r));
  auto client = Client::builder().timeout(30s).build().value();
  for (const char* path : {"/plain", "/streamed", "/written"}) {
    SCOPED_TRACE(path);
    io.run([&]() -> asio::awaitable<void> {
      auto res = co_await client.send(
          Request::get(fmt::format("http://127.0.0.1:{}{}", srv.port(), path)));
      EXPECT_TRUE(res.has_value());
      if (!res) co_return;
      // By now send has returned with the reply's head, and the body is left unread for 300 ms so
      // that the server runs into full socket buffers.
      asio::steady_timer late(co_await asio::this_coro::executor, 300ms);
      co_await late.async_wait(kTuple);
      auto body = co_await res->text(16 * 1024 * 1024);
      EXPECT_TRUE(body.has_value());
      // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two 8 MiB
      // strings.
      EXPECT_TRUE(body && *body == big) << (body ? body->size() : 0);
    }());
  }
}

// Two signals fix the order: entered tells that the slow handler is running, and release lets it
// finish. Between them shutdown begins, so the request is certain to be under way when it does.
TEST(Server, GracefulShutdownDrainsRequestsUnderWay) {
  IoRunner io;
  Signal entered(io.executor());
  Signal release(io.executor());
  Router r;
  r.route("GET", "/slow", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    entered.set();
    co_await release.wait();
    co_return ServerResponse::text(200, "finished");
  });
  r.route("GET", "/fast", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "fast");
  });
  auto srv = start_server(io, std::move(r));
  const auto port = srv.port();
  auto client = Client::builder().timeout(10s).build();
  ASSERT_TRUE(client.has_value());
  io.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // An idle keep-alive connection, left in the client's pool.
    auto warm = co_await client->send(Request::get(fmt::format("http://127.0.0.1:{}/fast", port)));
    EXPECT_TRUE(warm.has_value());
    if (warm) (void)co_await warm->text();

    Signal slow_done(ex);
    std::string slow_body;
    std::uint16_t slow_status = 0;
    // A second client with no idle pool carries the slow request, which leaves the first client's
    // idle connection untouched for shutdown to deal with.
    auto slow_client = Client::builder().timeout(10s).max_idle_per_origin(0).build();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto resp = co_await slow_client->send(
              Request::get(fmt::format("http://127.0.0.1:{}/slow", port)));
          if (resp) {
            slow_status = resp->status();
            slow_body = (co_await resp->text()).value_or("");
          }
          // Set outside the check on resp, so a failed request also ends the wait below and then
          // shows up as status 0.
          slow_done.set();
        },
        asio::detached);
    co_await entered.wait();

    Signal shut(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await srv.shutdown(10s);
          shut.set();
        },
        asio::detached);
    // New connections are refused once shutdown has begun.
    for (int i = 0; i < 100; ++i) {
      // Shutdown has only been spawned, so a probe may still get through. Up to 100 tries 10 ms
      // apart give it about a second, during which release stays unset and the slow request stays
      // open.
      tcp::socket probe(ex);
      auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
      if (ec) break;
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(kTuple);
    }
    release.set();
    co_await slow_done.wait();
    // The spawned coroutines hold references to locals of this one, so both must have finished
    // before it returns.
    co_await shut.wait();
    EXPECT_EQ(slow_status, 200);
    EXPECT_EQ(slow_body, "finished");
  }());
}

// Past the connection bound the oldest connection still waiting for its request head makes way,
// again and again as new ones come, and the newest is served.
TEST(Server, PastTheBoundTheOldestConnectionWithoutAHeadMakesWay) {
  IoRunner io;
  ServerOptions options;
  options.max_connections = 2;
  auto srv = start_server(io, small_router(), options);
  const auto wire = io.run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<tcp::socket>> conns;
    char buf[4096];
    // Connection 1 waits for the end of connection 0, connection 2 for that of 1, up to connection
    // 4, which alone remains to send a request. Awaiting each close before connecting again keeps
    // the order certain, and conns keeps the client's ends open, so an eof can only come from the
    // server.
    for (int i = 0; i < 5; ++i) {
      conns.push_back(std::make_unique<tcp::socket>(ex));
      co_await conns.back()->async_connect({asio::ip::make_address("127.0.0.1"), srv.port()},
                                           kTuple);
      if (i == 0) continue;
      // The one before has made way: the server closed it without a word.
      auto [ec, n] = co_await conns[i - 1]->async_read_some(asio::buffer(buf), kTuple);
      EXPECT_EQ(ec, asio::error::eof) << "connection " << i - 1 << ": " << ec.message();
      EXPECT_EQ(n, 0U) << "connection " << i - 1;
    }
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*conns.back(), asio::buffer(request), kTuple);
    std::string got;
    for (;;) {
      auto [ec, n] = co_await conns.back()->async_read_some(asio::buffer(buf), kTuple);
      got.append(buf, n);
      if (ec) break;
    }
    co_return got;
  }());
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
  EXPECT_TRUE(wire.ends_with(R"({"object":"list"})")) << wire;
}

// A burst queued past the bound at once: the accept loop takes the queue as it stands, each
// connection past the bound makes the oldest one without a head make way, and the one behind the
// burst is served.
TEST(Server, ABurstPastTheBoundMakesTheOldestMakeWayAndTheLastIsServed) {
  IoRunner io;
  ServerOptions options;
  options.max_connections = 4;
  auto srv = start_server(io, small_router(), options);
  constexpr int kBurst = 20;
  const auto result = io.run([&]() -> asio::awaitable<std::pair<int, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    const tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), srv.port()};
    std::vector<std::unique_ptr<tcp::socket>> conns;
    // The loop runs to kBurst inclusive: 20 connections for the burst and the one behind it, 21 in
    // all.
    for (int i = 0; i <= kBurst; ++i) {
      conns.push_back(std::make_unique<tcp::socket>(ex));
      co_await conns.back()->async_connect(ep, kTuple);
    }
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*conns.back(), asio::buffer(request), kTuple);
    char buf[4096];
    std::string got;
    for (;;) {
      auto [ec, n] = co_await conns.back()->async_read_some(asio::buffer(buf), kTuple);
      got.append(buf, n);
      if (ec) break;
    }
    // Every connection accepted past the bound took one: the oldest kBurst + 1 - 4 were closed
    // without a word.
    int closed = 0;
    // With a bound of 4 these are connections 0 to 16. The three after them are not read, since a
    // read on a connection that is still open and silent would wait.
    for (int i = 0; i < kBurst + 1 - 4; ++i) {
      auto [ec, n] = co_await conns[i]->async_read_some(asio::buffer(buf), kTuple);
      if (ec == asio::error::eof && n == 0) ++closed;
    }
    co_return std::pair{closed, got};
  }());
  EXPECT_EQ(result.first, kBurst + 1 - 4);
  EXPECT_TRUE(result.second.starts_with("HTTP/1.1 200 OK\r\n")) << result.second;
}

TEST(OpenFileLimit, RaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit is lowered first so that there is something to raise; a hard limit under 256 is
  // used as it is. The hard limit keeps its saved value, because a process without privileges
  // could not raise it again.
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(platform::http::raise_open_file_limit(), static_cast<std::uint64_t>(saved.rlim_max));
  rlimit now{};
  // Read back from the system, so the test does not rest on the function's return value alone.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace platform::http
