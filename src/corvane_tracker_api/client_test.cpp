/*
 * Runs TrackerClient against a local test hub that records the requests it receives. The fixture
 * gives each test its own hub and client; a test sets the reply for a path, runs a client
 * coroutine to its end, then checks both the result and what the hub saw. Several tests count
 * requests to prove that a refused one never left the client. DNS settings are environment
 * variables shared by the whole process, so the test that changes them has to put them back.
 */
#include "corvane_tracker_api/client.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/doh/doh_server.hpp"
#include "testbed/hub/hub_server.hpp"

namespace corvane_tracker_api {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvane_identity::installation::InstallationIdentity;
using http::testsupport::IoRunner;
using http::testsupport::TestCa;
using testbed::hub::HubServer;
using testbed::hub::Reply;

// The shortest valid form, 5 + 64 = 69 characters; 'a' is a lowercase hex digit.
const std::string kProfile = std::string("cvp1:") + std::string(64, 'a');
// SHA-256 of zero bytes, the digest a signed GET has to carry.
const char* const kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Has no capacity class, so parsing it also shows that this field may be absent.
constexpr std::string_view kPeer =
    R"({"peerId":"p1","addresses":["/ip4/127.0.0.1/udp/1/quic-v1"],"queueMs":5,"freeSlots":2,)"
    R"("lastSeenAt":"t","leaseExpiresAt":"u"})";

// The key comes from a fixed seed, so the identity the hub is told to trust and the one that signs
// are the same in each run.
InstallationIdentity test_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x17);
  return InstallationIdentity::from_seed(seed);
}

// Holds one hub, one client and the I/O context that drives both.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCa::shared();
    // The last argument makes setenv replace a value that the calling environment may have set.
    setenv("CVP_DNS", "system", 1);  // nothing here may leave the machine
  }

  // The ASSERT lines end the set-up at the first failure, before an unusable hub or client is
  // dereferenced.
  void SetUp() override {
    auto hub =
        HubServer::start(io_.executor(), TestCa::server_context(TestCa::shared().issue_localhost()),
                         HubServer::default_paths());
    ASSERT_TRUE(hub) << hub.error().to_string();
    hub_ = std::move(*hub);
    // Has to happen before the first signed request, as the hub checks envelopes against the keys
    // it was given.
    hub_->trust_installation(identity_.public_key());
    // The added "//" makes the whole suite depend on create removing trailing slashes; with them
    // left in, targets would not match the reply paths.
    auto client = TrackerClient::create(hub_->base_url() + "//", identity_);
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = std::move(*client);
  }

  // Drives the coroutine on the fixture's I/O context and returns its result, so the tests read as
  // plain sequential code.
  template <class T>
  T run(asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }

  // Sends one canned reply through get_json and so through finish. Setting a reply again for the
  // same path replaces the earlier one, which lets the tables below loop over it.
  JsonResult echo(std::string status_body, std::uint16_t status = 200) {
    hub_->reply("/api/v1/echo", Reply{status, std::move(status_body)});
    return run(client_->get_json("/api/v1/echo"));
  }

  // Folds success and failure into one string, so a table can state either outcome in the same
  // column.
  std::string error_text(const JsonResult& r) { return r ? "ok" : r.error().to_string(); }

  // Declared first and thus destroyed last: the hub runs on its executor and must be gone before
  // it.
  IoRunner io_;
  InstallationIdentity identity_ = test_identity();
  std::unique_ptr<HubServer> hub_;
  std::shared_ptr<TrackerClient> client_;
};

TEST_F(ClientTest, SignedPostVerifiesOnTheHub) {
  hub_->reply("/api/v1/register", Reply{200, R"({"ok":true})"});
  // Keys are out of order at both levels, to show that the body is rendered in a canonical form
  // and not as it was built.
  const json::value body = json::parse(R"({"z":1,"a":{"y":[1,2],"b":"x"},"m":null})");
  auto r = run(client_->signed_json("POST", "/api/v1/register", body));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, json::parse(R"({"ok":true})"));

  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/register");  // trailing "/" of the base removed
  // Members are sorted at each level, there are no spaces, the null is kept, and the array keeps
  // its order.
  EXPECT_EQ(seen[0].body, R"({"a":{"b":"x","y":[1,2]},"m":null,"z":1})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Must hold before the next line dereferences the envelope; the streamed text tells why the hub
  // did not accept it.
  ASSERT_TRUE(seen[0].envelope) << seen[0].envelope_error;
  EXPECT_EQ(seen[0].envelope->at("path"), "/api/v1/register");
  EXPECT_TRUE(seen[0].header("authorization")->starts_with("CVP1 "));
}

// Shows that the token is read for each request and not fixed when the client is created.
TEST_F(ClientTest, SessionHeaderFollowsTheSession) {
  // No reply is set for this path, so these requests rely on the hub's default answer being
  // accepted.
  auto post = [&] {
    return run(client_->signed_json("POST", "/api/v1/heartbeat", json::object{}));
  };
  ASSERT_TRUE(post());
  client_->set_session("sess-1");
  ASSERT_TRUE(post());
  client_->set_session("sess-2");
  ASSERT_TRUE(post());
  client_->clear_session();
  ASSERT_TRUE(post());
  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 4u);
  // Compares with an empty string, so a missing header would fail: without a session it is present
  // but empty.
  EXPECT_EQ(seen[0].header("x-cvp-session"), "");
  EXPECT_EQ(seen[1].header("x-cvp-session"), "sess-1");
  EXPECT_EQ(seen[2].header("x-cvp-session"), "sess-2");
  EXPECT_EQ(seen[3].header("x-cvp-session"), "");
  for (const auto& s : seen) EXPECT_TRUE(s.envelope) << s.envelope_error;

  // A token that is no header value stops the request before it is sent.
  client_->set_session("bad\nvalue");
  auto r = post();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TrackerError::Kind::Network);
  // The error text must not repeat the token, as errors tend to end up in logs.
  EXPECT_EQ(r.error().to_string().find("bad"), std::string::npos);
  // Still the four earlier requests, so the bad one did not reach the hub.
  EXPECT_EQ(hub_->request_count(), 4u);
}

// The target that goes over the wire and the path in the envelope differ here on purpose: the
// query is sent but not signed.
TEST_F(ClientTest, LookupSignsThePathWithoutQuery) {
  hub_->reply("/api/v1/peers", Reply{200, std::string("{\"peers\":[") + std::string(kPeer) + "]}"});
  auto peers = run(client_->lookup(kProfile, 10));
  ASSERT_TRUE(peers) << peers.error().to_string();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].peer_id, "p1");
  EXPECT_FALSE((*peers)[0].capacity_class);

  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, std::string("/api/v1/peers?profile_id=") + kProfile + "&limit=10");
  ASSERT_TRUE(seen[0].envelope) << seen[0].envelope_error;
  EXPECT_EQ(seen[0].envelope->at("path"), "/api/v1/peers");
  EXPECT_EQ(seen[0].envelope->at("method"), "GET");
  // get_json passes no bytes for a GET, not the text `null`, so the digest is that of empty input.
  EXPECT_EQ(seen[0].envelope->at("bodyDigest"), kEmptyDigest);
  EXPECT_EQ(seen[0].header("x-cvp-session"), "");
}

TEST_F(ClientTest, LookupReplies) {
  // Runs from good lists to ones that fail at different points: `{}` and `[]` stop in lookup
  // itself, while an object in place of the list and an entry without its expiry are refused by
  // the conversion of the entries.
  const struct {
    std::string body;
    std::string result;  // "n peers" or the error text
  } cases[] = {
      {R"({"peers":[]})", "0 peers"},
      {std::string("{\"peers\":[") + std::string(kPeer) + std::string(",") + std::string(kPeer) +
           "]}",
       "2 peers"},
      {"{}", "invalid response: missing peers"},
      {"[]", "invalid response: missing peers"},
      {R"({"peers":{}})", "invalid response: invalid type: map, expected a sequence"},
      {R"({"peers":[{"peerId":"p","addresses":[],"queueMs":1,"freeSlots":1,"lastSeenAt":"t"}]})",
       "invalid response: missing field `leaseExpiresAt`"},
  };
  for (const auto& c : cases) {
    hub_->reply("/api/v1/peers", Reply{200, c.body});
    // 255 is the largest limit the parameter can hold; the number of peers returned does not
    // depend on it here.
    auto r = run(client_->lookup(kProfile, 255));
    EXPECT_EQ(r ? std::to_string(r->size()) + " peers" : r.error().to_string(), c.result) << c.body;
  }
}

TEST_F(ClientTest, LookupRefusesProfileIdsThatReshapeTheRequest) {
  // Each id breaks one rule. The one with 62 letters and "?x" has the right length, 5 + 62 + 2 =
  // 69, so the digit check alone catches it; the one ending in "&limit=1" would add a second limit
  // to the query.
  for (const std::string& id :
       {std::string("cvp1:") + std::string(64, 'A'), std::string("cvp1:") + std::string(63, 'a'),
        kProfile + "&limit=1", std::string("cvp1:") + std::string(62, 'a') + "?x",
        std::string("cvp2:") + std::string(64, 'a'), std::string("")}) {
    auto r = run(client_->lookup(id, 10));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().to_string(),
              "network: profile id must be \"cvp1:\" followed by 64 lowercase hex digits");
  }
  // Proves that the check comes before sending, not that the hub turned the ids down.
  EXPECT_EQ(hub_->request_count(), 0u);
}

// First a good lease, whose extra `ttl` member does no harm, then a 200 reply that lacks the
// token.
TEST_F(ClientTest, RequestLease) {
  hub_->reply("/api/v1/peers/lease", Reply{200, R"({"token":"abc.def","ttl":60})"});
  auto r = run(client_->request_lease("lease-9", kProfile));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->token, "abc.def");
  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"leaseId":"lease-9","profileId":")" + kProfile + "\"}");
  EXPECT_TRUE(seen[0].envelope) << seen[0].envelope_error;

  hub_->reply("/api/v1/peers/lease", Reply{200, R"({"lease":"x"})"});
  // Reuses `r`, so the earlier lease is replaced by the error and can no longer be read.
  r = run(client_->request_lease("lease-9", kProfile));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid response: missing field `token`");
}

TEST_F(ClientTest, FinishTurnsRepliesIntoValuesOrErrors) {
  // The first three rows fail to parse, so their status does not matter; the others parse and are
  // sorted by status and shape. The 0xFF row reports 3 bytes because the size is taken after the
  // bad byte was replaced.
  const struct {
    std::uint16_t status;
    std::string body;
    std::string text;  // "ok" or the error text, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {204, "", "invalid response: /api/v1/echo: HTTP 204, unparseable body (0 bytes): ", true},
      {502, "<html>bad gateway</html>",
       "invalid response: /api/v1/echo: HTTP 502, unparseable body (24 bytes): ", true},
      {200, "\xff", "invalid response: /api/v1/echo: HTTP 200, unparseable body (3 bytes): ", true},
      {404, R"({"error":{"code":"not_found","message":"no such peer","retryable":false}})",
       "api 404 not_found: no such peer (retryable=false)"},
      {429, R"({"error":{"code":"slow_down","message":"wait","retryable":true}})",
       "api 429 slow_down: wait (retryable=true)"},
      {409, R"({"error":{"code":"","message":7,"retryable":"true"}})",
       "api 409 :  (retryable=false)"},
      {503, R"({"error":"down"})", "api 503 unknown:  (retryable=false)"},
      {500, "[]", "http 500"},
      {500, "{}", "http 500"},
      {301, "null", "http 301"},
      {200, R"({"error":{"code":"x"}})", "ok"},
  };
  for (const auto& c : cases) {
    auto r = echo(c.body, c.status);
    const std::string got = error_text(r);
    // Such rows give just the start of the text, since the parser's own message follows and its
    // wording is not fixed here.
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.text)) << got;
      // An empty string is found in any text, at position 0, so the row with an empty body
      // searches for a byte that the message does not contain.
      EXPECT_EQ(got.find(c.body.empty() ? "\x01" : c.body), std::string::npos) << "body copied";
    } else {
      EXPECT_EQ(got, c.text) << c.body;
    }
  }
  // The table shows just "ok" for this reply; this checks that the value itself comes back
  // unchanged, "error" member included.
  auto r = echo(R"({"error":{"code":"x"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"error":{"code":"x"}})"));
  const auto api = echo(R"({"error":{"code":"forbidden","message":"m"}})", 403);
  ASSERT_FALSE(api);
  // Asserted first because the next line dereferences the pointer. It shows that callers can get
  // at the parsed fields and need not pick the error text apart.
  ASSERT_NE(api.error().cause<ApiFailure>(), nullptr);
  EXPECT_EQ(*api.error().cause<ApiFailure>(), (ApiFailure{403, "forbidden", "m", false}));
}

TEST_F(ClientTest, PlainGetCarriesNoHubHeaders) {
  hub_->reply("/api/v1/catalog", Reply{200, R"({"catalogVersion":1})"});
  // With a session set, the missing header below can be put down to the unsigned call and not to
  // the lack of a token.
  client_->set_session("s");
  auto r = run(client_->get_json("/api/v1/catalog?x=1"));
  ASSERT_TRUE(r);
  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/catalog?x=1");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_FALSE(seen[0].header("x-cvp-session"));
}

// The spelling passed as `sign_as` has to reach the envelope unchanged, and lower case must still
// count as a method that signs no body.
TEST_F(ClientTest, LowerCaseGetSignsTheEmptyBodyAsWritten) {
  auto r = run(client_->get_json("/api/v1/peers?a=b", std::string("get")));
  ASSERT_TRUE(r);
  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // Verified here by hand with "get", because the request itself goes out as GET and the two
  // spellings differ. The path is given without "?a=b" and the body as empty, just as they were
  // signed.
  auto envelope = testbed::hub::verify_envelope(*seen[0].header("authorization"), "get",
                                                "/api/v1/peers", "", identity_.public_key());
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->at("method"), "get");
  EXPECT_EQ(envelope->at("bodyDigest"), kEmptyDigest);
}

TEST_F(ClientTest, SlowOversizedAndUnreachableHubsAreNetworkErrors) {
  // Uses create_with to get a time-out of 300 ms, a tenth of the hub's 3 s delay, so the test need
  // not wait for the usual one.
  auto quick = TrackerClient::create_with(hub_->base_url(), identity_,
                                          http::Client::builder().timeout(300ms));
  ASSERT_TRUE(quick);
  hub_->reply("/api/v1/echo", Reply{200, "{}", "application/json", 3s});
  auto slow = run((*quick)->get_json("/api/v1/echo"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), TrackerError::Kind::Network);

  // Replies are held in memory: past the cap the read stops.
  auto capped = TrackerClient::create_with(hub_->base_url(), identity_,
                                           http::Client::builder().timeout(5s), 1024);
  ASSERT_TRUE(capped);
  // Two quotes and 1023 letters make 1025 bytes, one more than the cap. The text is valid JSON, so
  // nothing but its length can fail it.
  hub_->reply("/api/v1/echo", Reply{200, std::string("\"") + std::string(1023, 'x') + "\""});
  auto big = run((*capped)->get_json("/api/v1/echo"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), TrackerError::Kind::Network);

  // An empty base, one that is no URL, and one with a port where no hub is expected to listen.
  // create accepts all three; the error appears when a request is made.
  for (const std::string& base :
       {std::string(""), std::string("no scheme"), std::string("https://127.0.0.1:1")}) {
    auto c = TrackerClient::create(base, identity_);
    ASSERT_TRUE(c);
    auto r = run((*c)->signed_json("POST", "/api/v1/register", json::object{}));
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().kind(), TrackerError::Kind::Network) << base;
  }
}

// Covers both sides of the rule: loopback hubs work without TLS, any other host is refused.
TEST_F(ClientTest, PlainHttpOnlyForLoopback) {
  // The null TLS context makes this hub speak plain http.
  auto plain = HubServer::start(io_.executor(), nullptr, HubServer::default_paths());
  ASSERT_TRUE(plain);
  (*plain)->trust_installation(identity_.public_key());
  // One base is the hub's own URL and the other names localhost, so the rule has to accept a host
  // name as well as the hub's own form.
  for (const std::string& base : {(*plain)->base_url(), std::string("http://localhost:") +
                                                            std::to_string((*plain)->port())}) {
    auto c = TrackerClient::create(base, identity_);
    ASSERT_TRUE(c);
    auto r = run((*c)->signed_json("POST", "/api/v1/register", json::object{}));
    EXPECT_TRUE(r) << base << ": " << r.error().to_string();
  }
  EXPECT_EQ((*plain)->request_count(), 2u);
  // A public name, a private network address and a scheme in capitals: being on a private network
  // is no exception, and the scheme's case does not get a base past the check.
  for (const char* base :
       {"http://hub.example.org", "http://10.0.0.1:8080", "HTTP://192.168.1.1"}) {
    auto c = TrackerClient::create(base, identity_);
    ASSERT_TRUE(c);
    // An unsigned GET is refused as well, although it would carry neither token nor envelope.
    auto r = run((*c)->get_json("/api/v1/catalog"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "network: plain http is accepted only for a loopback hub address");
  }
}

// Checks the whole way from name to reply: the DNS-over-HTTPS server maps the name to loopback,
// where a second hub listens.
TEST_F(ClientTest, HubNameResolvedOverDoh) {
  auto doh = testbed::doh::DohServer::start(
      io_.executor(), TestCa::server_context(TestCa::shared().issue_localhost()));
  ASSERT_TRUE(doh);
  (*doh)->answer("hub.test", {asio::ip::make_address("127.0.0.1")});
  // This hub's certificate is issued for hub.test, the host name in the client's URL, and not for
  // localhost as in the fixture.
  auto named =
      HubServer::start(io_.executor(), TestCa::server_context(TestCa::shared().issue({"hub.test"})),
                       HubServer::default_paths());
  ASSERT_TRUE(named);
  (*named)->reply("/api/v1/catalog", Reply{200, R"({"catalogVersion":3})"});
  // The variables are changed just around create, where the resolver is set up, and restored
  // before the next ASSERT, so a failure there cannot leave later tests with the wrong DNS
  // settings.
  setenv("CVP_DOH_URL", (*doh)->url().c_str(), 1);
  unsetenv("CVP_DNS");
  auto c = TrackerClient::create(
      std::string("https://hub.test:") + std::to_string((*named)->port()), identity_);
  setenv("CVP_DNS", "system", 1);
  unsetenv("CVP_DOH_URL");
  ASSERT_TRUE(c);
  // By now the environment is back to the system resolver, so success shows that the client kept
  // the resolver it was created with.
  auto r = run((*c)->get_json("/api/v1/catalog"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("catalogVersion"), 3);
  const auto q = (*doh)->questions();
  // Has to be asserted before q[0] is read; a question for the name proves that the lookup went
  // through this server.
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0].name, "hub.test");
}

}  // namespace
}  // namespace corvane_tracker_api
