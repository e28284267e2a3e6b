// Reading response bodies: streamed as they come, every framing into small caller buffers, large
// bodies and slow readers, and server-sent events over a real stream.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/client.hpp"
#include "platform/http/client_test_support.hpp"
#include "platform/http/server.hpp"
#include "platform/http/sse.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::ClientTest;
using client_test::kTuple;
using client_test::make_client;
using client_test::pattern;
using client_test::RawServer;
using client_test::read_request_head;
using client_test::stall;
using client_test::TestServer;
using client_test::write_all;
using testsupport::Signal;

// The handler returns its response while a detached coroutine goes on writing. The client sets the
// signal only after it has the first piece, so a client or server that held the body back until
// its end would leave both sides waiting.
TEST_F(ClientTest, StreamedBodyArrivesBeforeTheServerFinishes) {
  Signal got_first(io.executor());
  Router router;
  router.route("GET", "/stream", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto [res, writer] = ServerResponse::streamed(200, {{"Content-Type", "text/plain", false}});
    asio::co_spawn(
        io.executor(),
        [w = std::move(writer), &got_first]() mutable -> asio::awaitable<void> {
          w.send("first");
          // The second piece only goes out once the client has the first one.
          co_await got_first.wait();
          w.send("second");
          w.close();
        },
        asio::detached);
    co_return std::move(res);
  });
  TestServer srv(io, std::move(router), true);
  auto client = make_client();
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get(srv.url("/stream")));
    // GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow, so these
    // bodies pair an EXPECT with a co_return.
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    // A streamed response has no length known when the head goes out.
    EXPECT_FALSE(r->content_length().has_value());
    auto first = co_await r->chunk();
    EXPECT_TRUE(first.has_value() && first->has_value());
    if (!first || !*first) co_return;
    EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), "first");
    got_first.set();
    // text() continues where chunk() stopped, so it holds only the second piece.
    auto rest = co_await r->text();
    EXPECT_EQ(rest.value_or("?"), "second");
    // Reading past the end gives an empty optional again, not an error.
    auto end = co_await r->chunk();
    EXPECT_TRUE(end.has_value() && !end->has_value());
  }());
}

// Sends the same 100000 bytes framed by a length, by the close and in chunks. Each is read once
// through a small buffer and once whole.
TEST_F(ClientTest, BodiesOfEveryFramingReadIntoSmallCallerBuffers) {
  const std::string body = pattern(100000);
  std::string chunked;
  // Gives three chunks of 30000 bytes and one of 10000. Size lines are hexadecimal, here 7530 and
  // 2710.
  for (std::size_t off = 0; off < body.size(); off += 30000) {
    const auto piece = body.substr(off, 30000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  // A chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string wire;  // after the head
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()), body,
       true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Part of the body comes with the head, the rest in pieces; two replies per connection
    // unless the body ends at the close.
    RawServer raw(io, [&c](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
      for (int round = 0; round < (c.keep_alive ? 2 : 1); ++round) {
        co_await read_request_head(s);
        const std::string first = c.head + c.wire.substr(0, 1000);
        co_await write_all(s, first);
        // Steps of 20000 bytes do not line up with the 30000-byte chunks, so chunk edges fall
        // inside writes.
        for (std::size_t off = 1000; off < c.wire.size(); off += 20000) {
          const std::string piece = c.wire.substr(off, 20000);
          co_await write_all(s, piece);
        }
      }
      boost::system::error_code ignored;
      // Ending the sending side is what marks the end of the "until close" body; an error from it
      // does not matter to the test.
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_await stall(s);
    });
    auto client = make_client();
    io.run([&]() -> asio::awaitable<void> {
      auto r = co_await client.send(Request::get(raw.url("http", "/")));
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      std::string got;
      // 997 divides neither the body nor a chunk, so reads do not settle on the framing's own
      // edges.
      std::array<std::uint8_t, 997> small{};
      for (;;) {
        auto n = co_await r->read_some(small);
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(n.has_value()) << n.error().to_string();
        if (!n || *n == 0) break;
        EXPECT_LE(*n, small.size());
        got.append(reinterpret_cast<const char*>(small.data()), *n);
      }
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body);
      auto end = co_await r->read_some(small);
      // The fallback 1 keeps a failed read from passing as the end, which is 0.
      EXPECT_EQ(end.value_or(1), 0u);

      // The whole body in one go, over the same connection when it can be kept.
      auto again = co_await client.send(Request::get(raw.url("http", "/")));
      EXPECT_TRUE(again.has_value());
      if (!again) co_return;
      auto text = co_await again->text();
      EXPECT_TRUE(text.has_value() && *text == body);
    }());
    // The second request reuses the connection when the framing leaves it open. After a body that
    // ends at the close it has to open another.
    EXPECT_EQ(raw.connections(), c.keep_alive ? 1u : 2u);
  }
}

// A body far larger than the socket buffers: the sender must wait for the reader, whether the
// request comes from a task on a strand (run in place) or from a plain executor (given a strand).
TEST_F(ClientTest, LargeBodiesAndStalledReadersFromEitherKindOfCaller) {
  const std::string big = pattern(8 * 1024 * 1024);
  // Reads the head, waits, then takes the declared body and answers with its length.
  RawServer slow(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    std::string data;
    char buf[64 * 1024];
    std::size_t head_end = std::string::npos;
    // One read may bring body bytes along with the head; they stay in data and are counted below.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      data.append(buf, n);
    }
    const auto at = data.find("Content-Length: ");
    // "Content-Length: " has 16 characters, so the number starts right after it, and stoul stops
    // at the CR.
    const std::size_t want = std::stoul(data.substr(at + 16));
    // Nothing is read during these 200 ms, so the sender can fill the socket buffers and must then
    // wait.
    asio::steady_timer pause(s.get_executor(), 200ms);
    co_await pause.async_wait(kTuple);
    // Takes away the head and the four bytes of the blank line: with 500 bytes read and head_end
    // at 200, 296 belong to the body.
    std::size_t got = data.size() - head_end - 4;
    while (got < want) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      got += n;
    }
    const std::string body = std::to_string(got);
    co_await write_all(
        s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    co_await stall(s);
  });
  // Never reads a byte.
  RawServer deaf(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> { co_await stall(s); });

  for (const bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "task on a strand" : "plain executor");
    // The 30 seconds leave room for the slow upload; the request to the deaf server replaces them
    // with its own second.
    auto client = make_client(30s);
    auto body = [&]() -> asio::awaitable<void> {
      auto r = co_await client.send(Request::post(slow.url("http", "/up")).text(big));
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      if (r) {
        EXPECT_EQ((co_await r->text()).value_or("?"), std::to_string(big.size()));
      }
      // The socket buffers take part of the body and then the write cannot go on, so the total
      // time-out has to end a request that is still sending.
      auto stalled =
          co_await client.send(Request::post(deaf.url("http", "/up")).text(big).with_timeout(1s));
      EXPECT_FALSE(stalled.has_value());
      if (!stalled) {
        EXPECT_TRUE(stalled.error().kind() == ErrorKind::Timeout) << stalled.error().to_string();
      }
    };
    if (serial) {
      io.run_serial(body());
    } else {
      io.run(body());
    }
  }
}

// The stream mixes CRLF and LF line ends. The comment yields no event, two data lines join with a
// newline, and "[DONE]" arrives as ordinary data.
TEST_F(ClientTest, SseReaderOverARealStream) {
  const std::string stream =
      ": comment\r\ndata: {\"a\":1}\r\n\r\nevent: usage\ndata: x\ndata: y\n\ndata: [DONE]\n\n";
  Router router;
  router.route("GET", "/sse", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto [res, writer] = ServerResponse::streamed(200);
    // Pieces cut in awkward places: inside a CRLF, inside a field name.
    std::size_t prev = 0;
    // Cuts at 13 and 14 split the first "data" into "da", "t" and "a", and the cut at 30 splits
    // "event" after "ev", so the reader must keep partial lines between pieces.
    for (std::size_t cut : {std::size_t{13}, std::size_t{14}, std::size_t{30}, stream.size()}) {
      writer.send(stream.substr(prev, cut - prev));
      prev = cut;
    }
    // All pieces are sent before the response is returned, so they have to be held until the head
    // goes out.
    co_return std::move(res);
  });
  TestServer srv(io, std::move(router), false);
  auto client = make_client();
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get(srv.url("/sse")));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    // The reader takes over the response, so r must not be read from after this.
    SseReader reader(std::move(*r));
    std::vector<SseEvent> events;
    for (;;) {
      auto e = co_await reader.next_event();
      EXPECT_TRUE(e.has_value());
      if (!e || !*e) break;
      events.push_back(**e);
    }
    EXPECT_EQ(events.size(), 3u);
    // Stops here on a wrong count, since the indexes below would run past the end.
    if (events.size() != 3) co_return;
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].event, "usage");
    EXPECT_EQ(events[1].data, "x\ny");
    EXPECT_EQ(events[2].data, "[DONE]");
  }());
}

}  // namespace
}  // namespace platform::http
