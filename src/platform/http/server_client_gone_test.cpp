// A handler, a streamed reply's writer and a body task learn that their client went away, on
// a connection's first request and on later ones, and the server serves on.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <stdexcept>

#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server_test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server_test::kTuple;
using server_test::start_server;
using testsupport::IoRunner;
using testsupport::Signal;
using tcp = asio::ip::tcp;

// Servers on loopback are driven by raw sockets and the HTTP client, with signals instead of
// sleeps fixing the order of events. A handler or body task registers a callback that sets a
// signal, tells the test it has got that far, and waits on the signal; the test then drops the
// connection, so only the server's notice can wake the waiting side. Where client_gone() is
// checked, it is read before the signal back to the test, so the result is in place when the test
// goes on. A departure that goes unnoticed shows as a wait that does not end.
TEST(Server, AHandlerLearnsThatItsClientLeft) {
  IoRunner io;
  // One pair for a client that leaves while the handler waits, one for a client that leaves
  // before the handler has even begun (the watch then finds the end of the stream already there).
  Signal entered[] = {Signal(io.executor()), Signal(io.executor())};
  Signal left[] = {Signal(io.executor()), Signal(io.executor())};
  Router r;
  r.route("POST", "/wait", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    // The server splits the target at "?", so "/wait?at-once" still reaches this route and arrives
    // with the query "at-once", which picks the second pair of signals.
    const int i = req.query == "at-once" ? 1 : 0;
    // Waits for nothing but the client's departure.
    Signal gone(co_await asio::this_coro::executor);
    req.on_client_gone([&gone] { gone.set(); });
    entered[i].set();
    co_await gone.wait();
    EXPECT_TRUE(req.client_gone());
    left[i].set();
    co_return ServerResponse::text(200, "too late");
  });
  r.route("GET", "/ok", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
    // Answers "gone" if the watch takes a client that is merely waiting for its reply for one that
    // left.
    co_return ServerResponse::text(200, req.client_gone() ? "gone" : "here");
  });
  auto srv = start_server(io, std::move(r));
  auto client = Client::builder().timeout(10s).build();
  ASSERT_TRUE(client.has_value());
  io.run([&]() -> asio::awaitable<void> {
    for (const int i : {0, 1}) {
      {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, kTuple);
        // The doubled braces leave a literal {} as the body, exactly the two bytes Content-Length
        // promises; with fewer, the server would wait for the rest and the handler would not
        // start.
        const std::string req =
            fmt::format("POST /wait{} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{{}}",
                        i == 1 ? "?at-once" : "");
        co_await asio::async_write(s, asio::buffer(req), kTuple);
        // Without this wait the first round could also close before the handler begins, and the
        // case of leaving in mid-wait would go untested.
        if (i == 0) co_await entered[i].wait();
      }  // the client leaves without its answer
      // Holds the next round back until this handler has been woken and has checked client_gone().
      co_await left[i].wait();
    }
    // Watching does not disturb keep-alive requests that stay.
    for (int i = 0; i < 3; ++i) {
      auto ok =
          co_await client->send(Request::get(fmt::format("http://127.0.0.1:{}/ok", srv.port())));
      EXPECT_TRUE(ok.has_value());
      if (ok) {
        // A body that cannot be read becomes "", so it fails the comparison too.
        EXPECT_EQ((co_await ok->text()).value_or(""), "here");
      }
    }
  }());
}

// A task writing to a client that has left is told so; the connection's other requests go on.
TEST(Server, ABodyTaskLearnsThatItsClientLeft) {
  IoRunner io;
  Signal wrote(io.executor());
  Signal told(io.executor());
  // Both flags start at the value that fails the test, so a task that does not get as far as
  // storing them cannot pass.
  std::atomic<bool> late_write{true};
  std::atomic<bool> seen_gone{false};
  Router r;
  r.route("GET", "/events", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    // Shared, because the handler returns before the body task waits: a Signal in the handler's
    // own frame would be gone by then. The callback and the task each hold a reference.
    auto gone = std::make_shared<Signal>(co_await asio::this_coro::executor);
    req.on_client_gone([gone] { gone->set(); });
    co_return ServerResponse::written_by(200, {},
                                         [&, gone](BodyWriter& w) -> asio::awaitable<void> {
                                           (void)co_await w.write("data: one\n\n");
                                           wrote.set();
                                           co_await gone->wait();
                                           seen_gone = w.client_gone();
                                           // Written only after the departure was noticed, so a
                                           // false result is certain to be expected here; the
                                           // first write had no such certainty and its result is
                                           // ignored.
                                           late_write = co_await w.write("data: late\n\n");
                                           // Comes last, so both flags are stored before the test
                                           // can read them.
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
      auto resp =
          co_await client.send(Request::get(fmt::format("http://127.0.0.1:{}/events", srv.port())));
      EXPECT_TRUE(resp.has_value());
      if (!resp) co_return;
      co_await wrote.wait();
      // Taking the first chunk shows that the streamed body was flowing before the client drops
      // it. The check needs both a read that succeeded and a chunk in it.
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
  for (const Case c :
       {Case{"/wait", false}, Case{"/wait", true}, Case{"/events", false}, Case{"/events", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.reset ? "reset" : "close"));
    // Signals, flag, router and server are new for each case, so a notice from one cannot satisfy
    // the next.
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
      co_return ServerResponse::written_by(200, {},
                                           [&, gone](BodyWriter& w) -> asio::awaitable<void> {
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
      // HTTP/1.1 without a Connection header means keep-alive, so the server keeps the socket open
      // for the requests that follow.
      const std::string ok = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string got;
      char buf[4096];
      // Counts matches in everything received so far, not just in the newest read: once the first
      // reply is in, asking for "here" twice needs only one more. False when the stream ends or
      // fails first.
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
      // Both requests go out in one write, so the later one can already sit in the server's buffer
      // while the earlier is answered. The watch must then start with that request's bytes
      // consumed and still notice what follows.
      co_await asio::async_write(s, asio::buffer(ok + later), kTuple);
      EXPECT_TRUE(co_await read_until("here", 2)) << got;
      // The close must come after the callback is registered and the handler or body task is about
      // to wait; otherwise it could be noticed at an earlier stage than the one tested.
      co_await entered.wait();
      // Checks that the chunk arrived. Reading it also matters for the plain close, since closing
      // a socket with unread input can send a reset instead.
      if (std::string_view(c.path) == "/events") {
        EXPECT_TRUE(co_await read_until("data: one", 1)) << got;
      }
      // With a linger time of zero, close() aborts the connection with a reset instead of an
      // orderly end of stream, so the watch meets a read error and not an end of file.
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
    // Two callbacks are registered on one request. The handler wakes only if this one runs,
    // whatever the throwing one beside it does.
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
      // Both callbacks are in place by now; leaving the block destroys the socket and so closes
      // the connection.
      co_await entered.wait();
    }
    co_await left.wait();
    // A new request after the throw shows that the server still accepts and answers.
    auto ok = co_await client.send(Request::get(fmt::format("http://127.0.0.1:{}/ok", srv.port())));
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_EQ((co_await ok->text()).value_or(""), "here");
    }
  }());
}

}  // namespace
}  // namespace platform::http
