#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/http/sse.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "platform/http/testsupport/tls_ca.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::IoRunner;
using testsupport::Signal;
using testsupport::TestCa;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Client make_client(std::optional<std::chrono::milliseconds> timeout = 10s,
                   std::shared_ptr<Resolver> resolver = nullptr) {
  auto b = Client::builder();
  if (timeout) b.timeout(*timeout);
  if (resolver) b.resolver(std::move(resolver));
  auto c = b.build();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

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
  void add(const ServerRequest& r) {
    std::lock_guard lock(m);
    seen.push_back(Seen{r.method, r.target, r.body,
                        r.peer_address + ":" + std::to_string(r.peer_port), r.headers});
  }
  std::vector<Seen> all() {
    std::lock_guard lock(m);
    return seen;
  }
};

Router echo_router(Recorder& rec) {
  Router router;
  auto echo = [&rec](ServerRequest r) -> asio::awaitable<ServerResponse> {
    rec.add(r);
    boost::json::object o;
    o["method"] = r.method;
    o["target"] = r.target;
    o["body"] = r.body;
    co_return ServerResponse::json(200, o);
  };
  router.route("GET", "/echo", echo).route("POST", "/echo", echo);
  router.route("GET", "/big", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, std::string(100000, 'x'));
  });
  return router;
}

struct TestServer {
  TestServer(IoRunner& io, Router router, bool tls,
             std::optional<testsupport::CertKey> cert = std::nullopt)
      : server([&] {
          ServerOptions o;
          if (tls) {
            o.tls = TestCa::server_context(cert ? *cert : TestCa::shared().issue_localhost());
          }
          auto s = Server::bind(io.executor(), "127.0.0.1", 0, std::move(router), o);
          EXPECT_TRUE(s.has_value());
          return std::move(*s);
        }()),
        scheme(tls ? "https" : "http") {
    server.start();
  }
  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("{}://{}:{}{}", scheme, host, server.port(), path);
  }
  std::string url(std::string_view path) const { return url("localhost", path); }
  Server server;
  std::string scheme;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCa::shared(); }
  IoRunner io;
};

TEST_F(ClientTest, PlainAndTlsRequestsReachTheServerAndShareConnections) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Recorder rec;
    TestServer srv(io, echo_router(rec), tls);
    auto client = make_client();
    io.run([&]() -> asio::awaitable<void> {
      auto r1 = co_await client.send(Request::get(srv.url("/echo?q=1"))
                                         .bearer("tok-123")
                                         .sensitive_header("X-CVP-Session", ""));
      EXPECT_TRUE(r1.has_value());
      if (!r1) co_return;
      EXPECT_EQ(r1->status(), 200);
      EXPECT_EQ(r1->header("content-type").value_or(""), "application/json");
      auto body1 = co_await r1->text();
      EXPECT_EQ(body1.value_or(""), R"({"method":"GET","target":"/echo?q=1","body":""})");

      boost::json::object payload{{"a", 1}};
      auto r2 = co_await client.send(Request::post(srv.url("/echo")).json(payload));
      EXPECT_TRUE(r2.has_value());
      if (!r2) co_return;
      auto body2 = co_await r2->text();
      EXPECT_EQ(body2.value_or(""), R"({"method":"POST","target":"/echo","body":"{\"a\":1}"})");
    }());
    auto seen = rec.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer tok-123");
    EXPECT_EQ(seen[0].header("host").value_or(""), fmt::format("localhost:{}", srv.server.port()));
    EXPECT_FALSE(seen[0].header("user-agent").has_value());
    EXPECT_EQ(seen[0].header("x-cvp-session"), std::optional<std::string>(""));  // sent, empty
    EXPECT_EQ(seen[1].header("content-type").value_or(""), "application/json");
    // Keep-alive: the second request came over the first one's connection.
    EXPECT_EQ(seen[0].peer, seen[1].peer);
  }
}

TEST_F(ClientTest, AConnectionTheServerClosedIsNotReused) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Recorder rec;
    ServerOptions o;
    o.idle_timeout = 50ms;  // the server drops idle connections quickly
    if (tls) o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    auto srv = Server::bind(io.executor(), "127.0.0.1", 0, echo_router(rec), o);
    ASSERT_TRUE(srv.has_value());
    srv->start();
    auto client = make_client();
    const auto url = fmt::format("{}://localhost:{}/echo", tls ? "https" : "http", srv->port());
    io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto r = co_await client.send(Request::get(url));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        if (r) {
          EXPECT_TRUE((co_await r->text()).has_value());
        }
        asio::steady_timer idle(co_await asio::this_coro::executor, 300ms);
        co_await idle.async_wait(kTuple);
      }
    }());
    auto seen = rec.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].peer, seen[1].peer);
  }
}

TEST_F(ClientTest, ManyConcurrentRequestsOverOneClient) {
  Recorder rec;
  TestServer srv(io, echo_router(rec), true);
  auto client = make_client();
  std::atomic<int> ok{0};
  io.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Signal done(ex);
    std::atomic<int> left{24};
    for (int i = 0; i < 24; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            for (int k = 0; k < 4; ++k) {
              auto r = co_await client.send(Request::get(srv.url(fmt::format("/echo?{}", i))));
              if (r) {
                auto t = co_await r->text();
                if (t && t->find(fmt::format("/echo?{}", i)) != std::string::npos) ++ok;
              }
            }
            if (--left == 0) done.set();
          },
          asio::detached);
    }
    co_await done.wait();
  }());
  EXPECT_EQ(ok.load(), 96);
}

TEST_F(ClientTest, TlsRefusesWrongNameAndUnknownAuthority) {
  struct Case {
    const char* name;
    testsupport::CertKey cert;
    const char* detail;
  };
  const auto other_ca = TestCa::create();
  const std::vector<Case> cases = {
      {"name mismatch", TestCa::shared().issue({"other.test"}), "mismatch"},
      {"untrusted issuer", other_ca.issue_localhost(), "issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    TestServer srv(io, echo_router(rec), true, c.cert);
    auto client = make_client();
    io.run([&]() -> asio::awaitable<void> {
      auto r = co_await client.send(
          Request::get(srv.url("/echo")).sensitive_header("X-CVP-Session", "secret-session"));
      EXPECT_FALSE(r.has_value());
      if (r) co_return;
      EXPECT_EQ(r.error().kind(), ErrorKind::Tls);
      EXPECT_TRUE(r.error().is_connect());
      EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().message().find("secret-session"), std::string::npos);
    }());
    EXPECT_TRUE(rec.all().empty());
  }
}

// Accepts connections and then does whatever `behave` says with the raw socket. Everything
// runs on one strand so that the destructor can close it all safely.
struct RawServer {
  using Behave = std::function<asio::awaitable<void>(asio::ip::tcp::socket&)>;
  RawServer(IoRunner& io, Behave behave)
      : strand(asio::make_strand(io.executor())), acceptor(strand) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(
        strand,
        [this, behave]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            auto held = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
            sockets.push_back(held);
            asio::co_spawn(
                strand, [held, behave]() -> asio::awaitable<void> { co_await behave(*held); },
                asio::detached);
          }
        },
        asio::detached);
  }
  ~RawServer() {
    std::promise<void> closed;
    asio::post(strand, [&] {
      boost::system::error_code ec;
      acceptor.close(ec);
      for (auto& s : sockets) s->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::size_t connections() {
    std::promise<std::size_t> n;
    asio::post(strand, [&] { n.set_value(sockets.size()); });
    return n.get_future().get();
  }
  std::string url(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
  }
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
};

asio::awaitable<void> read_request_head(asio::ip::tcp::socket& s) {
  std::string data;
  char buf[1024];
  while (data.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    data.append(buf, n);
  }
}

asio::awaitable<void> stall(asio::ip::tcp::socket& s) {
  asio::steady_timer t(s.get_executor(), 60s);
  co_await t.async_wait(kTuple);
}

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
          EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
        }
        co_return;
      }
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r) co_return;
      auto first = co_await r->chunk();
      EXPECT_TRUE(first.has_value());
      auto rest = co_await r->text();
      EXPECT_FALSE(rest.has_value());
      if (!rest) {
        EXPECT_TRUE(rest.error().is_timeout()) << rest.error().message();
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
      EXPECT_EQ(refused.error().message().find("sk-secret"), std::string::npos);
    }

    auto cut = co_await client.send(Request::get(truncating.url("http", "/")));
    EXPECT_TRUE(cut.has_value());
    if (cut) {
      auto body = co_await cut->text();
      EXPECT_FALSE(body.has_value());
      if (!body) {
        EXPECT_EQ(body.error().kind(), ErrorKind::Io) << body.error().message();
      }
    }

    for (auto* srv : {&garbage, &huge_head}) {
      auto bad = co_await client.send(Request::get(srv->url("http", "/")));
      EXPECT_FALSE(bad.has_value());
      if (!bad) {
        EXPECT_TRUE(bad.error().is_decode()) << bad.error().message();
      }
    }

    // A header value with a line feed is refused before anything is sent.
    auto injected = co_await client.send(
        Request::get(truncating.url("http", "/")).sensitive_header("X-CVP-Session", "a\nb"));
    EXPECT_FALSE(injected.has_value());
    if (!injected) {
      EXPECT_EQ(injected.error().kind(), ErrorKind::InvalidHeader);
      EXPECT_EQ(injected.error().message().find("a\nb"), std::string::npos);
    }

    for (const char* url :
         {"", "not a url", "ftp://127.0.0.1/", "http:///path", "http://user:pw@127.0.0.1/"}) {
      auto r = co_await client.send(Request::get(url));
      EXPECT_FALSE(r.has_value()) << url;
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidUrl) << url;
        EXPECT_EQ(r.error().message().find("pw"), std::string::npos);
      }
    }
  }());
  EXPECT_EQ(truncating.connections(), 1u);  // the refused header never connected
}

TEST_F(ClientTest, BodyLimitAndDescribeHideNothingButSecrets) {
  Recorder rec;
  TestServer srv(io, echo_router(rec), false);
  auto client = make_client();
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get(srv.url("/big")));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    auto body = co_await r->text(1000);
    EXPECT_FALSE(body.has_value());
    if (!body) {
      EXPECT_EQ(body.error().kind(), ErrorKind::BodyTooLarge);
    }
  }());
  auto req = Request::post("https://hub.test/api?x=1")
                 .bearer("tok-1")
                 .header("X-Api-Key", "k-2")
                 .sensitive_header("X-Custom", "c-3")
                 .header("Accept", "text/plain");
  const auto text = describe(req);
  for (const char* secret : {"tok-1", "k-2", "c-3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find("Accept: text/plain"), std::string::npos);
  EXPECT_NE(text.find("POST https://hub.test/api?x=1"), std::string::npos);
}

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
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    EXPECT_FALSE(r->content_length().has_value());
    auto first = co_await r->chunk();
    EXPECT_TRUE(first.has_value() && first->has_value());
    if (!first || !*first) co_return;
    EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), "first");
    got_first.set();
    auto rest = co_await r->text();
    EXPECT_EQ(rest.value_or("?"), "second");
    auto end = co_await r->chunk();
    EXPECT_TRUE(end.has_value() && !end->has_value());
  }());
}

asio::awaitable<void> write_all(asio::ip::tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

TEST_F(ClientTest, BodiesOfEveryFramingReadIntoSmallCallerBuffers) {
  const std::string body = pattern(100000);
  std::string chunked;
  for (std::size_t off = 0; off < body.size(); off += 30000) {
    const auto piece = body.substr(off, 30000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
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
        for (std::size_t off = 1000; off < c.wire.size(); off += 20000) {
          const std::string piece = c.wire.substr(off, 20000);
          co_await write_all(s, piece);
        }
      }
      boost::system::error_code ignored;
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_await stall(s);
    });
    auto client = make_client();
    io.run([&]() -> asio::awaitable<void> {
      auto r = co_await client.send(Request::get(raw.url("http", "/")));
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      std::string got;
      std::array<std::uint8_t, 997> small{};
      for (;;) {
        auto n = co_await r->read_some(small);
        EXPECT_TRUE(n.has_value()) << n.error().message();
        if (!n || *n == 0) break;
        EXPECT_LE(*n, small.size());
        got.append(reinterpret_cast<const char*>(small.data()), *n);
      }
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body);
      auto end = co_await r->read_some(small);
      EXPECT_EQ(end.value_or(1), 0u);

      // The whole body in one go, over the same connection when it can be kept.
      auto again = co_await client.send(Request::get(raw.url("http", "/")));
      EXPECT_TRUE(again.has_value());
      if (!again) co_return;
      auto text = co_await again->text();
      EXPECT_TRUE(text.has_value() && *text == body);
    }());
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
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      data.append(buf, n);
    }
    const auto at = data.find("Content-Length: ");
    const std::size_t want = std::stoul(data.substr(at + 16));
    asio::steady_timer pause(s.get_executor(), 200ms);
    co_await pause.async_wait(kTuple);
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
    auto client = make_client(30s);
    auto body = [&]() -> asio::awaitable<void> {
      auto r = co_await client.send(Request::post(slow.url("http", "/up")).text(big));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (r) {
        EXPECT_EQ((co_await r->text()).value_or("?"), std::to_string(big.size()));
      }
      auto stalled =
          co_await client.send(Request::post(deaf.url("http", "/up")).text(big).with_timeout(1s));
      EXPECT_FALSE(stalled.has_value());
      if (!stalled) {
        EXPECT_TRUE(stalled.error().is_timeout()) << stalled.error().message();
      }
    };
    if (serial) {
      io.run_serial(body());
    } else {
      io.run(body());
    }
  }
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
      EXPECT_TRUE(cut.error().is_timeout()) << cut.error().message();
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
        EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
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

TEST_F(ClientTest, SseReaderOverARealStream) {
  const std::string stream =
      ": comment\r\ndata: {\"a\":1}\r\n\r\nevent: usage\ndata: x\ndata: y\n\ndata: [DONE]\n\n";
  Router router;
  router.route("GET", "/sse", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto [res, writer] = ServerResponse::streamed(200);
    // Pieces cut in awkward places: inside a CRLF, inside a field name.
    std::size_t prev = 0;
    for (std::size_t cut : {std::size_t{13}, std::size_t{14}, std::size_t{30}, stream.size()}) {
      writer.send(stream.substr(prev, cut - prev));
      prev = cut;
    }
    co_return std::move(res);
  });
  TestServer srv(io, std::move(router), false);
  auto client = make_client();
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get(srv.url("/sse")));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    SseReader reader(std::move(*r));
    std::vector<SseEvent> events;
    for (;;) {
      auto e = co_await reader.next_event();
      EXPECT_TRUE(e.has_value());
      if (!e || !*e) break;
      events.push_back(**e);
    }
    EXPECT_EQ(events.size(), 3u);
    if (events.size() != 3) co_return;
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].event, "usage");
    EXPECT_EQ(events[1].data, "x\ny");
    EXPECT_EQ(events[2].data, "[DONE]");
  }());
}

TEST_F(ClientTest, RedirectsAreBoundedAndKeepCredentialsAtHome) {
  Recorder home_rec, away_rec;
  Router away = echo_router(away_rec);
  TestServer away_srv(io, std::move(away), false);

  Router home = echo_router(home_rec);
  const std::string away_url = away_srv.url("127.0.0.1", "/echo");
  home.route("GET", "/to-away", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(302).header("Location", away_url);
  });
  home.route("GET", "/to-home", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(301, "moved").header("Location", "/echo?again");
  });
  home.route("POST", "/see-other", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(303).header("Location", "/echo");
  });
  home.route("POST", "/temporary", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(307).header("Location", "/echo");
  });
  home.route("GET", "/loop", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(302).header("Location", "/loop");
  });
  TestServer home_srv(io, std::move(home), false);
  auto client = make_client();

  io.run([&]() -> asio::awaitable<void> {
    auto away_r = co_await client.send(Request::get(home_srv.url("/to-away"))
                                           .bearer("home-token")
                                           .sensitive_header("X-CVP-Session", "home-session")
                                           .header("Accept", "application/json"));
    EXPECT_TRUE(away_r.has_value());
    if (away_r) {
      EXPECT_EQ(away_r->status(), 200);
      EXPECT_EQ(away_r->url(), away_url);
    }

    auto home_r = co_await client.send(Request::get(home_srv.url("/to-home")).bearer("home-token"));
    EXPECT_TRUE(home_r.has_value());
    if (home_r) {
      auto t = co_await home_r->text();
      EXPECT_EQ(t.value_or(""), R"({"method":"GET","target":"/echo?again","body":""})");
    }

    auto see_other =
        co_await client.send(Request::post(home_srv.url("/see-other")).text("payload"));
    auto temporary =
        co_await client.send(Request::post(home_srv.url("/temporary")).text("payload"));
    EXPECT_TRUE(see_other.has_value() && temporary.has_value());
    if (see_other && temporary) {
      EXPECT_EQ((co_await see_other->text()).value_or(""),
                R"({"method":"GET","target":"/echo","body":""})");
      EXPECT_EQ((co_await temporary->text()).value_or(""),
                R"({"method":"POST","target":"/echo","body":"payload"})");
    }

    auto loop = co_await client.send(Request::get(home_srv.url("/loop")));
    EXPECT_FALSE(loop.has_value());
    if (!loop) {
      EXPECT_EQ(loop.error().kind(), ErrorKind::TooManyRedirects);
    }

    auto no_follow = Client::builder().max_redirects(0).build();
    EXPECT_TRUE(no_follow.has_value());
    if (!no_follow) co_return;
    auto raw = co_await no_follow->send(Request::get(home_srv.url("/loop")));
    EXPECT_TRUE(raw.has_value());
    if (raw) {
      EXPECT_EQ(raw->status(), 302);
    }
  }());

  auto away_seen = away_rec.all();
  ASSERT_EQ(away_seen.size(), 1u);
  EXPECT_FALSE(away_seen[0].header("authorization").has_value());
  EXPECT_FALSE(away_seen[0].header("x-cvp-session").has_value());
  EXPECT_EQ(away_seen[0].header("accept").value_or(""), "application/json");
  auto home_seen = home_rec.all();
  ASSERT_EQ(home_seen.size(), 3u);
  EXPECT_EQ(home_seen[0].header("authorization").value_or(""), "Bearer home-token");
  EXPECT_EQ(home_seen[1].header("content-type"), std::nullopt);  // the 303 dropped the body
  EXPECT_EQ(home_seen[2].header("content-type").value_or(""), "text/plain; charset=utf-8");
}

// Maps chosen names to loopback and counts the questions.
class MapResolver final : public Resolver {
 public:
  std::atomic<int> asked{0};
  bool stall = false;
  asio::awaitable<std::expected<AddressList, ResolveError>> resolve(std::string host) override {
    ++asked;
    if (stall) {
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(kTuple);
    }
    if (host == "hub.test") co_return AddressList{asio::ip::make_address("127.0.0.1")};
    co_return std::unexpected(ResolveError{"dns: no addresses"});
  }
};

// Never answers; tells how its wait ended.
class StallingResolver final : public Resolver {
 public:
  std::promise<boost::system::error_code> ended;
  asio::awaitable<std::expected<AddressList, ResolveError>> resolve(std::string) override {
    asio::steady_timer t(co_await asio::this_coro::executor, 600s);
    auto [ec] = co_await t.async_wait(kTuple);
    ended.set_value(ec);
    co_return std::unexpected(ResolveError{"stalled"});
  }
};

TEST_F(ClientTest, ARequestThatGivesUpStopsItsResolver) {
  auto resolver = std::make_shared<StallingResolver>();
  auto ended = resolver->ended.get_future();
  auto client = make_client(10s, resolver);
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get("http://stalled.test/").with_timeout(200ms));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
    }
  }());
  // The resolver's wait is cancelled with the request, long before its own 600 s.
  ASSERT_EQ(ended.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(ended.get(), asio::error::operation_aborted);
}

TEST_F(ClientTest, ReplacedResolverDecidesWhereNamesGo) {
  Recorder rec;
  TestServer srv(io, echo_router(rec), true, TestCa::shared().issue({"hub.test"}));
  auto resolver = std::make_shared<MapResolver>();
  auto client = make_client(10s, resolver);
  io.run([&]() -> asio::awaitable<void> {
    auto ok = co_await client.send(Request::get(srv.url("hub.test", "/echo")));
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
    if (ok) {
      EXPECT_EQ(ok->status(), 200);
    }

    auto missing = co_await client.send(Request::get(srv.url("nowhere.test", "/echo")));
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().kind(), ErrorKind::Resolve);
      EXPECT_NE(missing.error().message().find("dns: no addresses"), std::string::npos);
    }

    // An address literal needs no resolver; the certificate then has to name the address.
    const int before = resolver->asked;
    auto literal = co_await client.send(Request::get(srv.url("127.0.0.1", "/echo")));
    EXPECT_EQ(resolver->asked.load(), before);
    EXPECT_FALSE(literal.has_value());
    if (!literal) {
      EXPECT_EQ(literal.error().kind(), ErrorKind::Tls);
    }

    // A resolver that never answers cannot outlast the request's time-out.
    resolver->stall = true;
    auto stalled =
        co_await client.send(Request::get(srv.url("hub.test", "/echo")).with_timeout(200ms));
    EXPECT_FALSE(stalled.has_value());
    if (!stalled) {
      EXPECT_TRUE(stalled.error().is_timeout()) << stalled.error().message();
    }
  }());
}

}  // namespace
}  // namespace platform::http
