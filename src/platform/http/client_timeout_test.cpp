// Time-outs and failures: the total time-out over every stage, typed transport failures that
// name no secret, the progress time-out of a long body, and deadlines kept apart per request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "platform/http/client.hpp"
#include "platform/http/client_test_support.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testsupport/io_runner.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::ClientTest;
using client_test::kTuple;
using client_test::make_client;
using client_test::RawServer;
using client_test::read_request_head;
using client_test::stall;
using client_test::write_all;

TEST_F(ClientTest, TotalTimeOutCoversEveryStageAndIsReportedAsTimeout) {
  struct Case {
    const char* name;
    const char* scheme;
    RawServer::Behave behave;
    bool during_body;
  };
  const std::vector<Case> cases = {
      {"silent server", "http",
       [](asio::ip::tcp::socket& s) -> asio::awaitable<void> { co_await stall(s); }, false},
      {"silent TLS handshake", "https",
       [](asio::ip::tcp::socket& s) -> asio::awaitable<void> { co_await stall(s); }, false},
      {"head then silence", "http",
       [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
         co_await read_request_head(s);
         std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst";
         co_await asio::async_write(s, asio::buffer(head), kTuple);
         co_await stall(s);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(io, c.behave);
    // A generous client time-out replaced by a short one on the request.
    auto client = make_client(60s);
    io.run([&]() -> asio::awaitable<void> {
      // Long enough for the head to arrive even on a loaded machine.
      auto r = co_await client.send(Request::get(raw.url(c.scheme, "/")).with_timeout(1s));
      if (!c.during_body) {
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_TRUE(r.error().kind() == ErrorKind::Timeout) << r.error().to_string();
        }
        co_return;
      }
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      if (!r) co_return;
      auto first = co_await r->chunk();
      EXPECT_TRUE(first.has_value());
      auto rest = co_await r->text();
      EXPECT_FALSE(rest.has_value());
      if (!rest) {
        EXPECT_TRUE(rest.error().kind() == ErrorKind::Timeout) << rest.error().to_string();
      }
    }());
  }
}

TEST_F(ClientTest, TransportFailuresAreTypedAndNameNoSecret) {
  RawServer truncating(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    co_await read_request_head(s);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    boost::system::error_code ignored;
    s.close(ignored);
  });
  RawServer garbage(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    co_await read_request_head(s);
    std::string head = "NOT HTTP AT ALL\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    co_await stall(s);
  });
  RawServer huge_head(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    co_await read_request_head(s);
    std::string head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100 * 1024, 'f') + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    co_await stall(s);
  });
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor a(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto client = make_client();
  io.run([&]() -> asio::awaitable<void> {
    auto refused = co_await client.send(
        Request::get(fmt::format("http://127.0.0.1:{}/", closed_port)).bearer("sk-secret"));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), ErrorKind::Connect);
      EXPECT_EQ(refused.error().to_string().find("sk-secret"), std::string::npos);
    }

    auto cut = co_await client.send(Request::get(truncating.url("http", "/")));
    EXPECT_TRUE(cut.has_value());
    if (cut) {
      auto body = co_await cut->text();
      EXPECT_FALSE(body.has_value());
      if (!body) {
        EXPECT_EQ(body.error().kind(), ErrorKind::Io) << body.error().to_string();
      }
    }

    for (auto* srv : {&garbage, &huge_head}) {
      auto bad = co_await client.send(Request::get(srv->url("http", "/")));
      EXPECT_FALSE(bad.has_value());
      if (!bad) {
        EXPECT_TRUE(bad.error().kind() == ErrorKind::Protocol) << bad.error().to_string();
      }
    }

    // A header value with a line feed is refused before anything is sent.
    auto injected = co_await client.send(
        Request::get(truncating.url("http", "/")).sensitive_header("X-CVP-Session", "a\nb"));
    EXPECT_FALSE(injected.has_value());
    if (!injected) {
      EXPECT_EQ(injected.error().kind(), ErrorKind::InvalidHeader);
      EXPECT_EQ(injected.error().to_string().find("a\nb"), std::string::npos);
    }

    for (const char* url :
         {"", "not a url", "ftp://127.0.0.1/", "http:///path", "http://user:pw@127.0.0.1/"}) {
      auto r = co_await client.send(Request::get(url));
      EXPECT_FALSE(r.has_value()) << url;
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidUrl) << url;
        EXPECT_EQ(r.error().to_string().find("pw"), std::string::npos);
      }
    }
  }());
  EXPECT_EQ(truncating.connections(), 1u);  // the refused header never connected
}

TEST_F(ClientTest, ProgressTimeOutBoundsStallsNotTheWholeBody) {
  // 30 pieces 50 ms apart: far longer in all than the limit, no gap anywhere near it.
  RawServer steady(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    co_await read_request_head(s);
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n");
    for (int i = 0; i < 30; ++i) {
      asio::steady_timer t(s.get_executor(), 50ms);
      co_await t.async_wait(kTuple);
      co_await write_all(s, "x");
    }
    co_await stall(s);
  });
  RawServer stalling(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    co_await read_request_head(s);
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nfirst");
    co_await stall(s);
  });
  auto client = make_client(60s);
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(
        Request::get(steady.url("http", "/")).with_timeout(1s).with_progress_timeout(1s));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    auto body = co_await r->text();
    EXPECT_EQ(body.value_or("?"), std::string(30, 'x'));

    auto s = co_await client.send(
        Request::get(stalling.url("http", "/")).with_timeout(1s).with_progress_timeout(500ms));
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto cut = co_await s->text();
    EXPECT_FALSE(cut.has_value());
    if (!cut) {
      EXPECT_TRUE(cut.error().kind() == ErrorKind::Timeout) << cut.error().to_string();
    }
  }());
}

// The requests on one run time share one deadline timer: a short deadline asked while a long
// one waits still ends its own request on time, and ends nothing else.
TEST_F(ClientTest, EachRequestKeepsItsOwnDeadlineWhateverOthersWait) {
  auto deaf = std::make_unique<RawServer>(
      io, [](asio::ip::tcp::socket& s) -> asio::awaitable<void> { co_await stall(s); });
  auto client = make_client(60s);
  // How the long request ended; nullopt if it got an answer.
  auto waiting = asio::co_spawn(
      asio::make_strand(io.context()),
      [&client, url = deaf->url("http", "/long")]() -> asio::awaitable<std::optional<ErrorKind>> {
        auto r = co_await client.send(Request::get(url));
        co_return r ? std::nullopt : std::optional(r.error().kind());
      },
      asio::use_future);
  // The long request is under way (its deadline set) once the server holds its connection.
  for (int i = 0; i < 6000 && deaf->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(deaf->connections(), 1U);

  for (const bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "task on a strand" : "plain executor");
    auto body = [&]() -> asio::awaitable<void> {
      auto r = co_await client.send(Request::get(deaf->url("http", "/short")).with_timeout(300ms));
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(r.error().kind() == ErrorKind::Timeout) << r.error().to_string();
      }
    };
    if (serial) {
      io.run_serial(body());
    } else {
      io.run(body());
    }
  }
  // Its 60 s are far off: it still waits, until the server goes away.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  deaf.reset();
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::optional(ErrorKind::Io));
}

}  // namespace
}  // namespace platform::http
