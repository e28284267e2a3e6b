/*
 * Drives DohResolver against a DNS-over-HTTPS server running in the same process, with FakeSystem
 * standing where the system resolver would be. A lookup goes from the test thread through io_ into
 * the resolver, and the test then judges the path taken by two tallies: the questions the server
 * received and the names FakeSystem was asked. ResolverTest gives its resolvers a clock that a
 * test moves by hand, so cache expiry needs no waiting. EnvTest covers the settings read from
 * environment variables, which belong to the whole process and are therefore cleared after each
 * use.
 */
#include "corvane_dns/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>

#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "platform/http/url.hpp"
#include "testbed/doh/doh_server.hpp"

namespace corvane_dns {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using http::testsupport::IoRunner;
using http::testsupport::TestCa;
using testbed::doh::Behaviour;
using testbed::doh::DohServer;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

// The system resolver's place: answers what it is told and counts the names it is asked.
class FakeSystem final : public http::Resolver {
 public:
  // Records the name before choosing the outcome, so failed lookups count as well. An empty
  // answer_, the initial state, means failure. The lock is held across the whole body, which is
  // sound because nothing here suspends before co_return.
  asio::awaitable<std::expected<http::AddressList, http::ResolveError>> resolve(
      std::string host) override {
    std::lock_guard lock(lock_);
    asked_.push_back(host);
    if (answer_.empty())
      co_return std::unexpected(
          http::ResolveError::make<http::ResolveError::Kind::Failed>("lookup failed"));
    co_return answer_;
  }
  void set(http::AddressList a) {
    std::lock_guard lock(lock_);
    answer_ = std::move(a);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(lock_);
    return asked_;
  }

 private:
  mutable std::mutex lock_;
  http::AddressList answer_;
  std::vector<std::string> asked_;
};

// Each test gets its own server, fallback and clock, so question counts start at zero.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCa::shared();
    auto server = DohServer::start(io_.executor(),
                                   TestCa::server_context(TestCa::shared().issue_localhost()));
    ASSERT_TRUE(server) << server.error().to_string();
    doh_ = std::move(*server);
    doh_->answer("host.test", {ip("10.0.0.1"), ip("10.0.0.2"), ip("2001:db8::1")});
    // Registered without addresses: both questions get a usable reply that lists nothing, unlike
    // the failing replies set through behave.
    doh_->answer("empty.test", {});
  }

  // Each call builds a resolver with an empty cache, while the server, fallback and clock are
  // shared across calls. An empty url selects the fixture's server, so an empty endpoint cannot be
  // tested through this helper.
  std::shared_ptr<DohResolver> make(bool doh = true, std::string url = {}) {
    DohResolver::Options o;
    o.url = url.empty() ? doh_->url() : url;
    o.doh = doh;
    o.query_timeout = 2s;
    o.fallback = system_;
    // The clock reads the fixture through this, so a resolver made here must not be used after the
    // test ends.
    o.now = [this] { return start_ + std::chrono::seconds(clock_.load()); };
    return DohResolver::create(std::move(o));
  }

  std::expected<http::AddressList, http::ResolveError> resolve(const std::shared_ptr<DohResolver>& r,
                                                        std::string name) {
    return io_.run(r->resolve(std::move(name)));
  }

  std::size_t questions() const { return doh_->questions().size(); }

  // Declared first and so destroyed last: the server below runs on this runner's executor.
  IoRunner io_;
  std::unique_ptr<DohServer> doh_;
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Seconds added to start_. Atomic because the test thread writes it while the resolver may read
  // it from the thread running the coroutine.
  std::atomic<long> clock_{0};
};

// The expected list is the A addresses in server order followed by the AAAA one.
TEST_F(ResolverTest, AsksAThenAaaaAndKeepsTheOrder) {
  auto r = make();
  auto got = resolve(r, "host.test");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (http::AddressList{ip("10.0.0.1"), ip("10.0.0.2"), ip("2001:db8::1")}));
  const auto q = doh_->questions();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "host.test");
  EXPECT_EQ(q[0].type, kTypeA);
  EXPECT_EQ(q[1].type, kTypeAaaa);
  EXPECT_EQ(q[0].content_type, "application/dns-message");
  EXPECT_EQ(q[0].accept, "application/dns-message");
  EXPECT_TRUE(system_->asked().empty());
}

TEST_F(ResolverTest, LiteralsNeedNothing) {
  for (bool doh : {true, false}) {
    auto r = make(doh);
    for (const char* literal : {"127.0.0.1", "::1", "2001:db8::7"}) {
      auto got = resolve(r, literal);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, http::AddressList{ip(literal)});
    }
  }
  EXPECT_EQ(questions(), 0u);
  EXPECT_TRUE(system_->asked().empty());
  // Not literals: a zone, brackets, a short dotted form.
  system_->set({ip("10.1.1.1")});
  // With DNS-over-HTTPS off, each of these three names must show up at the fallback; one taken for
  // a literal would leave the count below 3.
  auto r = make(false);
  for (const char* name : {"fe80::1%lo", "[::1]", "127.1"}) EXPECT_TRUE(resolve(r, name));
  EXPECT_EQ(system_->asked().size(), 3u);
}

// A miss costs two questions, A and AAAA, and a hit costs none. The count therefore runs 2, 2 (hit
// at 299 s), 4 (other spelling), 6 (expired at 300 s) and 8 (second resolver).
TEST_F(ResolverTest, CacheLivesThreeHundredSeconds) {
  auto r = make();
  ASSERT_TRUE(resolve(r, "host.test"));
  EXPECT_EQ(questions(), 2u);
  clock_ = 299;
  ASSERT_TRUE(resolve(r, "host.test"));
  EXPECT_EQ(questions(), 2u);
  // The name is the key exactly as given.
  doh_->answer("HOST.test", {ip("10.0.0.3")});
  ASSERT_TRUE(resolve(r, "HOST.test"));
  EXPECT_EQ(questions(), 4u);
  clock_ = 300;  // the expiry instant itself no longer counts
  ASSERT_TRUE(resolve(r, "host.test"));
  EXPECT_EQ(questions(), 6u);
  // Each resolver has its own cache.
  ASSERT_TRUE(resolve(make(), "host.test"));
  EXPECT_EQ(questions(), 8u);
}

// Any failure of the A question ends the exchange, so the server sees one question per case rather
// than two.
TEST_F(ResolverTest, FailedAQuestionGoesToTheSystemWithoutAaaa) {
  system_->set({ip("192.0.2.5")});
  const struct {
    const char* what;
    Behaviour behaviour;
    std::uint8_t rcode;
  } cases[] = {
      {"no such name", Behaviour::Rcode, 3},
      {"server failure", Behaviour::Rcode, 2},
      {"HTTP 500 page", Behaviour::Fail, 0},
      {"cut answer", Behaviour::Malformed, 0},
      {"longer than any DNS message", Behaviour::Oversized, 0},
  };
  // FakeSystem's record grows over the whole loop, so the expected size climbs from 1 to 5.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    doh_->behave(c.behaviour, c.rcode);
    const auto before = questions();
    // A new resolver per case; a shared one would answer the second case from the cached fallback
    // address and ask nothing.
    auto got = resolve(make(), "host.test");
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, http::AddressList{ip("192.0.2.5")}) << c.what;
    EXPECT_EQ(questions() - before, 1u) << c.what;
    EXPECT_EQ(system_->asked().size(), ++asked) << c.what;
  }
}

// Options are filled in by hand because make fixes the timeout at 2 s. The single question shows
// that a timed-out A query is not followed by AAAA.
TEST_F(ResolverTest, StalledEndpointTimesOut) {
  system_->set({ip("192.0.2.6")});
  doh_->behave(Behaviour::Stall);
  DohResolver::Options o;
  o.url = doh_->url();
  // Long enough for the question to reach the stand-in on a loaded machine; it never answers.
  o.query_timeout = 1500ms;
  o.fallback = system_;
  auto got = resolve(DohResolver::create(std::move(o)), "host.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, http::AddressList{ip("192.0.2.6")});
  EXPECT_EQ(questions(), 1u);
}

// Starts with a fallback that fails, so both sources come up empty and the resolver's own error
// text appears instead of "lookup failed".
TEST_F(ResolverTest, EmptyAnswersAndNoFallbackFail) {
  auto r = make();
  auto got = resolve(r, "empty.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "dns: no addresses");
  EXPECT_EQ(questions(), 2u);  // both questions asked
  EXPECT_EQ(system_->asked(), std::vector<std::string>{"empty.test"});
  // Nothing was cached: the next resolution asks again and now finds the system's answer.
  system_->set({ip("192.0.2.7")});
  got = resolve(r, "empty.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(questions(), 4u);
  // ...which is cached like any other.
  ASSERT_TRUE(resolve(r, "empty.test"));
  EXPECT_EQ(questions(), 4u);
  EXPECT_EQ(system_->asked().size(), 2u);
}

TEST_F(ResolverTest, UnencodableNamesAndBadEndpointsSendNothing) {
  system_->set({ip("192.0.2.8")});
  auto r = make();
  // The first name has an empty label; the second has a label of 64 bytes, one over the DNS limit
  // of 63. Neither can be written as a question, yet the fallback still gets both.
  for (const std::string& name : {std::string("a..b"), std::string(64, 'x') + ".test"}) {
    ASSERT_TRUE(resolve(r, name)) << name;
  }
  EXPECT_EQ(questions(), 0u);
  for (const char* url : {"not a url", "https:///dns-query"}) {
    ASSERT_TRUE(resolve(make(true, url), "host.test")) << url;
  }
  EXPECT_EQ(questions(), 0u);
  // Two unencodable names plus two unusable endpoints, each passed on once.
  EXPECT_EQ(system_->asked().size(), 4u);
  // DNS-over-HTTPS off: only the system.
  ASSERT_TRUE(resolve(make(false), "host.test"));
  EXPECT_EQ(questions(), 0u);
}

// The final dot marks the root and is dropped before the question is encoded.
TEST_F(ResolverTest, TrailingDotAsksTheSameQuestion) {
  ASSERT_TRUE(resolve(make(), "host.test."));
  const auto q = doh_->questions();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "host.test");
}

// Odd indices look up the name and even ones a literal, giving four lookups that may race for the
// cache. Depending on overlap they cost between 2 and 8 questions, hence the lower bound.
TEST_F(ResolverTest, ConcurrentResolutionsShareOneResolver) {
  auto r = make();
  std::vector<std::future<std::expected<http::AddressList, http::ResolveError>>> pending;
  for (int i = 0; i < 8; ++i)
    pending.push_back(
        asio::co_spawn(io_.context(), r->resolve(i % 2 ? "host.test" : "::1"), asio::use_future));
  // get blocks the test thread, so the context must be running on another one. r stays alive here
  // until every coroutine has finished.
  for (auto& f : pending) {
    auto got = f.get();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->empty());
  }
  // Misses that overlap each ask; afterwards the name is answered from the cache.
  const auto asked = questions();
  EXPECT_GE(asked, 2u);
  ASSERT_TRUE(resolve(r, "host.test"));
  EXPECT_EQ(questions(), asked);
}

// Environment settings, read each time from_env runs.
class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("CVP_DNS");
    unsetenv("CVP_DOH_URL");
  }
};

// Letter case is ignored but the text is not trimmed, so a space on either side leaves
// DNS-over-HTTPS on, as does a byte that is not valid UTF-8.
TEST_F(EnvTest, SystemSwitchesOff) {
  const struct {
    const char* value;
    bool doh;
  } cases[] = {{"system", false}, {"SYSTEM", false}, {"System", false}, {" system", true},
               {"system ", true}, {"sys", true},     {"", true},        {"\xff", true}};
  for (const auto& c : cases) {
    setenv("CVP_DNS", c.value, 1);
    EXPECT_EQ(DohResolver::from_env()->doh_enabled(), c.doh) << c.value;
  }
  unsetenv("CVP_DNS");
  EXPECT_TRUE(DohResolver::from_env()->doh_enabled());
}

// U+3000 counts as white space, and a value that is not UTF-8 falls back to the default. Any other
// value is kept exactly, surrounding spaces included, as the last row shows.
TEST_F(EnvTest, EndpointUrl) {
  EXPECT_EQ(DohResolver::from_env()->url(), kDefaultDohUrl);
  const struct {
    const char* value;
    std::string url;
  } cases[] = {{"", std::string(kDefaultDohUrl)},
               {" \t\n", std::string(kDefaultDohUrl)},
               {"\u3000", std::string(kDefaultDohUrl)},
               {"\xff\xfe", std::string(kDefaultDohUrl)},
               {"https://127.0.0.1:9/dns-query", "https://127.0.0.1:9/dns-query"},
               {" https://127.0.0.1:9/q ", " https://127.0.0.1:9/q "}};
  for (const auto& c : cases) {
    setenv("CVP_DOH_URL", c.value, 1);
    EXPECT_EQ(DohResolver::from_env()->url(), c.url) << c.value;
  }
  // The default endpoint needs no name resolution of its own.
  auto url = http::parse_url(kDefaultDohUrl);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->host_is_ip);
  EXPECT_TRUE(url->tls);
  EXPECT_TRUE(url->target.starts_with("/dns-query"));
}

TEST_F(ResolverTest, ApplyResolvesTheClientsHostsOverDoh) {
  setenv("CVP_DOH_URL", doh_->url().c_str(), 1);
  unsetenv("CVP_DNS");
  // A TLS server known as "named.test", found only through the DNS-over-HTTPS answer.
  auto named = DohServer::start(io_.executor(),
                                TestCa::server_context(TestCa::shared().issue({"named.test"})));
  ASSERT_TRUE(named);
  doh_->answer("named.test", {ip("127.0.0.1")});
  auto client = apply(http::Client::builder()).timeout(5s).build();
  ASSERT_TRUE(client);
  const std::string url =
      std::string("https://named.test:") + std::to_string((*named)->port()) + "/dns-query";
  // The coroutine reads its captures through this temporary closure, which lives until the end of
  // the full expression. That suffices because run returns the finished result.
  auto status = io_.run([&]() -> asio::awaitable<std::expected<std::uint16_t, http::HttpError>> {
    auto response =
        co_await client->send(http::Request::post(url).text("x", "application/dns-message"));
    if (!response) co_return std::unexpected(response.error());
    co_return response->status();
  }());
  // apply has already read the variable. Clearing it ahead of the assertion matters because a
  // failed ASSERT leaves the test at once.
  unsetenv("CVP_DOH_URL");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, 200);
  const auto q = doh_->questions();
  ASSERT_GE(q.size(), 1u);
  EXPECT_EQ(q[0].name, "named.test");
}

}  // namespace
}  // namespace corvane_dns
