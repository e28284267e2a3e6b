/*
 * Runs the HTTP client against servers on loopback and checks both what the caller gets and what
 * arrived on the other side. A typical test starts a server whose routes write into a Recorder,
 * builds a client, drives it in a coroutine through io.run, and reads the recorder afterwards. The
 * Recorder is declared before the server because the routes hold a reference to it. Two test
 * resolvers near the end control name lookup, including lookups that hang.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <future>
#include <memory>

#include "platform/http/client_test_support.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "platform/http/testsupport/tls_ca.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::ClientTest;
using client_test::echo_router;
using client_test::kTuple;
using client_test::make_client;
using client_test::Recorder;
using client_test::stall;
using client_test::TestServer;
using testsupport::Signal;
using testsupport::TestCa;

// The same exchange runs over plain TCP and then TLS, with a fresh server and client per pass, so
// a pooled connection cannot carry over from one to the other.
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
      // ASSERT_ macros expand to a plain return, which a coroutine may not contain, so failures
      // here are recorded with EXPECT_ and left with co_return.
      EXPECT_TRUE(r1.has_value());
      if (!r1) co_return;
      EXPECT_EQ(r1->status(), 200);
      EXPECT_EQ(r1->header("content-type").value_or(""), "application/json");
      auto body1 = co_await r1->text();
      // The text comparison relies on key order: boost::json writes members in the order
      // echo_router inserted them.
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

// Covers the pool's check before reuse: the server hangs up on the idle connection, so
// ClientShared::take() must drop it and the second request must open a new one.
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
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        if (r) {
          EXPECT_TRUE((co_await r->text()).has_value());
        }
        // Waiting 300 ms against the server's 50 ms limit leaves time for the close to reach the
        // client's socket before the next send.
        asio::steady_timer idle(co_await asio::this_coro::executor, 300ms);
        co_await idle.async_wait(kTuple);
      }
    }());
    auto seen = rec.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].peer, seen[1].peer);
  }
}

// 24 coroutines share one client and send 4 requests each in sequence, so up to 24 requests are in
// flight at once and 96 replies are due.
TEST_F(ClientTest, ManyConcurrentRequestsOverOneClient) {
  Recorder rec;
  TestServer srv(io, echo_router(rec), true);
  auto client = make_client();
  std::atomic<int> ok{0};
  io.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Signal done(ex);
    // left and done live in this coroutine's frame and the workers use them by reference; waiting
    // on done keeps the frame alive until the last worker has counted down.
    std::atomic<int> left{24};
    for (int i = 0; i < 24; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            for (int k = 0; k < 4; ++k) {
              auto r = co_await client.send(Request::get(srv.url(fmt::format("/echo?{}", i))));
              if (r) {
                auto t = co_await r->text();
                // A reply counts only if its body holds the target this worker asked for, such as
                // /echo?7 for i = 7. A failed request lowers the total.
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

// Each certificate is wrong in one way. The first comes from the shared test CA but names
// other.test while the URL says localhost; the second names localhost but comes from a CA the
// client does not know.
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
      EXPECT_TRUE(connect_failure(r.error().kind()));
      EXPECT_NE(r.error().to_string().find(c.detail), std::string::npos) << r.error().to_string();
      // Error text often ends up in logs, so it must not carry the value of a sensitive header.
      EXPECT_EQ(r.error().to_string().find("secret-session"), std::string::npos);
    }());
    // The recorder stays empty because the handshake fails before the request is written, so the
    // header never reaches the server.
    EXPECT_TRUE(rec.all().empty());
  }
}

// Accepts connections and then does whatever `behave` says with the raw socket. Everything
// runs on one strand so that the destructor can close it all safely.
TEST_F(ClientTest, BodyLimitAndDescribeHideNothingButSecrets) {
  Recorder rec;
  TestServer srv(io, echo_router(rec), false);
  auto client = make_client();
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get(srv.url("/big")));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    // /big answers with 100000 bytes, a hundred times the limit given here.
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
  // k-2 was set with plain header(), so describe() has to hide it without being told it is secret;
  // the other two came through bearer() and sensitive_header().
  for (const char* secret : {"tok-1", "k-2", "c-3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find("Accept: text/plain"), std::string::npos);
  EXPECT_NE(text.find("POST https://hub.test/api?x=1"), std::string::npos);
}

// The two servers differ in host and port and so count as different origins. A redirect between
// them must lose the credentials; one within the home server must keep them.
TEST_F(ClientTest, RedirectsAreBoundedAndKeepCredentialsAtHome) {
  Recorder home_rec, away_rec;
  Router away = echo_router(away_rec);
  // The away server starts first because its port is part of the Location that the home route
  // sends.
  TestServer away_srv(io, std::move(away), false);

  Router home = echo_router(home_rec);
  const std::string away_url = away_srv.url("127.0.0.1", "/echo");
  home.route("GET", "/to-away", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(302).header("Location", away_url);
  });
  // The Location is relative, so the client has to resolve it against the URL it just requested.
  home.route("GET", "/to-home", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(301, "moved").header("Location", "/echo?again");
  });
  // 303 turns the follow-up into a GET without a body; 307 below repeats the method and body
  // unchanged.
  home.route("POST", "/see-other", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(303).header("Location", "/echo");
  });
  home.route("POST", "/temporary", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::empty(307).header("Location", "/echo");
  });
  // Redirects to itself without end, so only the client's limit stops the chain.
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

    // With a limit of 0 the 302 is handed back as an ordinary response, whereas the default client
    // above reports the endless chain as an error.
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
  // Only the echo routes record, so these are /to-home, /see-other and /temporary after their
  // redirects. /to-away ended on the other server and /loop never reached an echo route.
  ASSERT_EQ(home_seen.size(), 3u);
  EXPECT_EQ(home_seen[0].header("authorization").value_or(""), "Bearer home-token");
  EXPECT_EQ(home_seen[1].header("content-type"), std::nullopt);  // the 303 dropped the body
  EXPECT_EQ(home_seen[2].header("content-type").value_or(""), "text/plain; charset=utf-8");
}

// Maps chosen names to loopback and counts the questions.
class MapResolver final : public Resolver {
 public:
  std::atomic<int> asked{0};
  // When set, resolve() waits 60 s before answering, far longer than the 200 ms the test allows.
  bool stall = false;
  asio::awaitable<std::expected<AddressList, ResolveError>> resolve(std::string host) override {
    ++asked;
    if (stall) {
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(kTuple);
    }
    if (host == "hub.test") co_return AddressList{asio::ip::make_address("127.0.0.1")};
    co_return std::unexpected(ResolveError::make<ResolveError::Kind::Failed>("dns: no addresses"));
  }
};

// Never answers; tells how its wait ended.
class StallingResolver final : public Resolver {
 public:
  // A promise takes one value, so an instance can serve a single resolve() call.
  std::promise<boost::system::error_code> ended;
  asio::awaitable<std::expected<AddressList, ResolveError>> resolve(std::string) override {
    asio::steady_timer t(co_await asio::this_coro::executor, 600s);
    // kTuple delivers cancellation as an error code instead of an exception, so the next line
    // still runs and reports it.
    auto [ec] = co_await t.async_wait(kTuple);
    ended.set_value(ec);
    co_return std::unexpected(ResolveError::make<ResolveError::Kind::Failed>("stalled"));
  }
};

// Timing out the caller is not enough: a lookup left running would hold its timer and coroutine
// for 600 s. The request's own 200 ms limit applies here, not the client's 10 s.
TEST_F(ClientTest, ARequestThatGivesUpStopsItsResolver) {
  auto resolver = std::make_shared<StallingResolver>();
  auto ended = resolver->ended.get_future();
  auto client = make_client(10s, resolver);
  io.run([&]() -> asio::awaitable<void> {
    auto r = co_await client.send(Request::get("http://stalled.test/").with_timeout(200ms));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().kind() == ErrorKind::Timeout) << r.error().to_string();
    }
  }());
  // The resolver's wait is cancelled with the request, long before its own 600 s.
  ASSERT_EQ(ended.wait_for(120s), std::future_status::ready);
  // operation_aborted means the timer was cancelled; an expired one would give no error. The 120 s
  // wait above is also shorter than the timer, so natural expiry cannot satisfy it.
  EXPECT_EQ(ended.get(), asio::error::operation_aborted);
}

TEST_F(ClientTest, ReplacedResolverDecidesWhereNamesGo) {
  Recorder rec;
  TestServer srv(io, echo_router(rec), true, TestCa::shared().issue({"hub.test"}));
  auto resolver = std::make_shared<MapResolver>();
  auto client = make_client(10s, resolver);
  io.run([&]() -> asio::awaitable<void> {
    auto ok = co_await client.send(Request::get(srv.url("hub.test", "/echo")));
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().to_string());
    if (ok) {
      EXPECT_EQ(ok->status(), 200);
    }

    // The resolver's own message must survive in the client's error, so a caller can see why the
    // lookup failed.
    auto missing = co_await client.send(Request::get(srv.url("nowhere.test", "/echo")));
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().kind(), ErrorKind::Resolve);
      EXPECT_NE(missing.error().to_string().find("dns: no addresses"), std::string::npos);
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
      EXPECT_TRUE(stalled.error().kind() == ErrorKind::Timeout) << stalled.error().to_string();
    }
  }());
}

}  // namespace
}  // namespace platform::http
