#include "platform/http/server.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "platform/http/client.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "platform/http/testsupport/tls_ca.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::IoRunner;
using testsupport::Signal;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Server start_server(IoRunner& io, Router router, ServerOptions options = {}) {
  auto s = Server::bind(io.executor(), "127.0.0.1", 0, std::move(router), std::move(options));
  EXPECT_TRUE(s.has_value());
  s->start();
  return std::move(*s);
}

// Sends raw bytes on a fresh connection and reads until the server closes it.
asio::awaitable<std::string> raw_exchange(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (cec) co_return "connect failed";
  co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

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
  io.run([&]() -> asio::awaitable<void> {
    struct Case {
      const char* method;
      const char* path;
      std::uint16_t status;
      const char* body;
      const char* allow;
    };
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
    EXPECT_TRUE(over.has_value()) << (over ? "" : over.error().message());
    if (over) {
      EXPECT_EQ(over->status(), 413);
      EXPECT_EQ(over->header("content-type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ((co_await over->text()).value_or(""),
                "Failed to buffer the request body: length limit exceeded");
    }
  }());

  // Chunked bodies are held to the same limit, and a broken chunk framing is a 400.
  const std::string chunk_head = fmt::format("{:x}\r\n", limit + 1);
  auto chunked_over = io.run(raw_exchange(
      srv.port(), "POST /v1/chat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunk_head + std::string(limit + 1, 'a') + "\r\n0\r\n\r\n"));
  EXPECT_TRUE(chunked_over.starts_with("HTTP/1.1 413")) << chunked_over.substr(0, 100);
  auto malformed = io.run(raw_exchange(
      srv.port(),
      "POST /v1/chat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400")) << malformed;
  EXPECT_NE(malformed.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos)
      << malformed;

  // A client that waits for "100 Continue" gets it.
  auto expect = io.run(raw_exchange(srv.port(),
                                    "POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                    "Expect: 100-continue\r\nConnection: close\r\n\r\nabc"));
  EXPECT_TRUE(expect.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << expect;
}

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

// Replies far larger than the socket buffers, plain, streamed and written by a task, to a client
// that starts reading late: the server must wait for the reader and lose nothing.
TEST(Server, LargeRepliesReachALateReaderWhole) {
  IoRunner io;
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  Router r;
  r.route("GET", "/plain", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, big);
  });
  r.route("GET", "/streamed", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto [res, writer] = ServerResponse::streamed(200, {});
    for (std::size_t at = 0; at < big.size(); at += 128 * 1024) {
      writer.send(big.substr(at, 128 * 1024));
    }
    writer.close();
    co_return std::move(res);
  });
  r.route("GET", "/written", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::written_by(200, {}, [&](BodyWriter& w) -> asio::awaitable<void> {
      for (std::size_t at = 0; at < big.size(); at += 128 * 1024) {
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
      asio::steady_timer late(co_await asio::this_coro::executor, 300ms);
      co_await late.async_wait(kTuple);
      auto body = co_await res->text(16 * 1024 * 1024);
      EXPECT_TRUE(body.has_value());
      EXPECT_TRUE(body && *body == big) << (body ? body->size() : 0);
    }());
  }
}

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
      tcp::socket probe(ex);
      auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
      if (ec) break;
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(kTuple);
    }
    release.set();
    co_await slow_done.wait();
    co_await shut.wait();
    EXPECT_EQ(slow_status, 200);
    EXPECT_EQ(slow_body, "finished");
  }());
}

TEST(Server, AHandlerLearnsThatItsClientLeft) {
  IoRunner io;
  Signal entered(io.executor());
  Signal left(io.executor());
  Router r;
  r.route("POST", "/wait", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    // Waits for nothing but the client's departure.
    Signal gone(co_await asio::this_coro::executor);
    req.on_client_gone([&gone] { gone.set(); });
    entered.set();
    co_await gone.wait();
    EXPECT_TRUE(req.client_gone());
    left.set();
    co_return ServerResponse::text(200, "too late");
  });
  r.route("GET", "/ok", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, req.client_gone() ? "gone" : "here");
  });
  auto srv = start_server(io, std::move(r));
  auto client = Client::builder().timeout(10s).build();
  ASSERT_TRUE(client.has_value());
  io.run([&]() -> asio::awaitable<void> {
    {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
      const std::string req = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
      co_await asio::async_write(s, asio::buffer(req), kTuple);
      co_await entered.wait();
    }  // the client leaves without its answer
    co_await left.wait();
    // Watching does not disturb keep-alive requests that stay.
    for (int i = 0; i < 3; ++i) {
      auto ok =
          co_await client->send(Request::get(fmt::format("http://127.0.0.1:{}/ok", srv.port())));
      EXPECT_TRUE(ok.has_value());
      if (ok) {
        EXPECT_EQ((co_await ok->text()).value_or(""), "here");
      }
    }
  }());
}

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

// A body written by a task, as the client sees it on the wire: its chunks, the end it writes or
// the one the server adds, the raw bytes of an HTTP/1.0 reply, a task that fails (the body is cut
// without its end) and HEAD (the task does not run).
TEST(Server, ABodyWrittenByATaskGoesOutAsWritten) {
  IoRunner io;
  std::atomic<int> runs{0};
  Router r;
  r.route("GET", "/body", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    const std::string how = req.query;
    co_return ServerResponse::written_by(
        200, {{"Content-Type", "text/event-stream", false}},
        [&runs, how](BodyWriter& w) -> asio::awaitable<void> {
          ++runs;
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
  const auto get = [&](std::string_view method, std::string_view query, std::string_view version) {
    return io.run(raw_exchange(
        srv.port(), fmt::format("{} /body?{} {}\r\nHost: x\r\nConnection: close\r\n\r\n", method,
                                query, version)));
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
      {"HEAD", "HEAD", "finish", "HTTP/1.1", "", 0},
  };
  for (const auto& c : cases) {
    runs = 0;
    const auto wire = get(c.method, c.query, c.version);
    const auto head_end = wire.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.label << ": " << wire;
    EXPECT_TRUE(wire.starts_with(fmt::format("{} 200 OK\r\n", c.version))) << c.label << wire;
    EXPECT_NE(wire.find("Content-Type: text/event-stream\r\n"), std::string::npos) << c.label;
    EXPECT_EQ(wire.substr(head_end + 4), c.body) << c.label;
    EXPECT_EQ(runs.load(), c.runs) << c.label;
  }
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
          namespace bhttp = boost::beast::http;
          tcp::socket s(cio);
          auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()},
                                                kTuple);
          if (cec) co_return;
          s.set_option(tcp::no_delay(true));
          boost::beast::flat_buffer buf;
          for (int i = 0; i < 300; ++i) {
            bhttp::request<bhttp::empty_body> req{bhttp::verb::get, path, 11};
            req.set(bhttp::field::host, "x");
            auto [wec, wn] = co_await bhttp::async_write(s, req, kTuple);
            bhttp::response<bhttp::string_body> res;
            auto [rec, rn] = co_await bhttp::async_read(s, buf, res, kTuple);
            if (wec || rec || res.body() != "ab") {
              failure = fmt::format("reply {}: {} {} {:?}", i, wec.message(), rec.message(),
                                    res.body());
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

// A task writing to a client that has left is told so; the connection's other requests go on.
TEST(Server, ABodyTaskLearnsThatItsClientLeft) {
  IoRunner io;
  Signal wrote(io.executor());
  Signal told(io.executor());
  std::atomic<bool> late_write{true};
  std::atomic<bool> seen_gone{false};
  Router r;
  r.route("GET", "/events", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    auto gone = std::make_shared<Signal>(co_await asio::this_coro::executor);
    req.on_client_gone([gone] { gone->set(); });
    co_return ServerResponse::written_by(200, {}, [&, gone](BodyWriter& w) -> asio::awaitable<void> {
      (void)co_await w.write("data: one\n\n");
      wrote.set();
      co_await gone->wait();
      seen_gone = w.client_gone();
      late_write = co_await w.write("data: late\n\n");
      told.set();
    });
  });
  r.route("GET", "/ok", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "here");
  });
  auto srv = start_server(io, std::move(r));
  auto client = Client::builder().timeout(10s).build().value();
  io.run([&]() -> asio::awaitable<void> {
    {
      auto resp = co_await client.send(
          Request::get(fmt::format("http://127.0.0.1:{}/events", srv.port())));
      EXPECT_TRUE(resp.has_value());
      if (!resp) co_return;
      co_await wrote.wait();
      auto first = co_await resp->chunk();
      EXPECT_TRUE(first && *first);
      // Dropping the response closes the connection.
    }
    co_await told.wait();
    auto ok = co_await client.send(Request::get(fmt::format("http://127.0.0.1:{}/ok", srv.port())));
    EXPECT_TRUE(ok.has_value());
  }());
  EXPECT_TRUE(seen_gone.load());
  EXPECT_FALSE(late_write.load());
}

// On a kept-alive connection the watch of a later request, one that came pipelined behind
// another, still sees the client close or reset while the handler waits or while its body is
// being written.
TEST(Server, AClientLeavingALaterRequestOfItsConnectionIsNoticed) {
  IoRunner io(8);
  struct Case {
    const char* path;
    bool reset;
  };
  for (const Case c : {Case{"/wait", false}, Case{"/wait", true}, Case{"/events", false},
                       Case{"/events", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.reset ? "reset" : "close"));
    Signal entered(io.executor());
    Signal noticed(io.executor());
    std::atomic<bool> seen_gone{false};
    Router r;
    r.route("GET", "/ok", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, "here");
    });
    r.route("GET", "/wait", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
      Signal gone(co_await asio::this_coro::executor);
      req.on_client_gone([&gone] { gone.set(); });
      entered.set();
      co_await gone.wait();
      seen_gone = req.client_gone();
      noticed.set();
      co_return ServerResponse::text(200, "too late");
    });
    r.route("GET", "/events", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
      auto gone = std::make_shared<Signal>(co_await asio::this_coro::executor);
      req.on_client_gone([gone] { gone->set(); });
      co_return ServerResponse::written_by(
          200, {}, [&, gone](BodyWriter& w) -> asio::awaitable<void> {
            (void)co_await w.write("data: one\n\n");
            entered.set();
            co_await gone->wait();
            seen_gone = w.client_gone();
            noticed.set();
          });
    });
    auto srv = start_server(io, std::move(r));
    io.run([&]() -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
      const std::string ok = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string got;
      char buf[4096];
      auto read_until = [&](std::string_view what, std::size_t times) -> asio::awaitable<bool> {
        auto count = [&] {
          std::size_t n = 0;
          for (auto p = got.find(what); p != std::string::npos; p = got.find(what, p + 1)) ++n;
          return n;
        };
        while (count() < times) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (ec) co_return false;
          got.append(buf, n);
        }
        co_return true;
      };
      co_await asio::async_write(s, asio::buffer(ok), kTuple);
      EXPECT_TRUE(co_await read_until("here", 1)) << got;
      const std::string later = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", c.path);
      co_await asio::async_write(s, asio::buffer(ok + later), kTuple);
      EXPECT_TRUE(co_await read_until("here", 2)) << got;
      co_await entered.wait();
      if (std::string_view(c.path) == "/events") {
        EXPECT_TRUE(co_await read_until("data: one", 1)) << got;
      }
      if (c.reset) s.set_option(asio::socket_base::linger(true, 0));
      s.close();
      co_await noticed.wait();
    }());
    EXPECT_TRUE(seen_gone.load());
  }
}

// A callback told of the client's departure that throws takes down neither a server thread nor
// the request: the handler is still woken and the server serves on.
TEST(Server, AThrowingClientGoneCallbackIsContained) {
  IoRunner io;
  Signal entered(io.executor());
  Signal left(io.executor());
  Router r;
  r.route("GET", "/wait", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    Signal gone(co_await asio::this_coro::executor);
    req.on_client_gone([&gone] { gone.set(); });
    req.on_client_gone([] { throw std::runtime_error("the callback failed"); });
    entered.set();
    co_await gone.wait();
    left.set();
    co_return ServerResponse::text(200, "too late");
  });
  r.route("GET", "/ok", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "here");
  });
  auto srv = start_server(io, std::move(r));
  auto client = Client::builder().timeout(10s).build().value();
  io.run([&]() -> asio::awaitable<void> {
    {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
      const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(req), kTuple);
      co_await entered.wait();
    }
    co_await left.wait();
    auto ok = co_await client.send(Request::get(fmt::format("http://127.0.0.1:{}/ok", srv.port())));
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_EQ((co_await ok->text()).value_or(""), "here");
    }
  }());
}

TEST(OpenFileLimit, RaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(platform::http::raise_open_file_limit(), static_cast<std::uint64_t>(saved.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace platform::http
