/*
 * Runs a hub inside the test process and talks to it over loopback HTTPS, partly through the
 * node's own tracker client and partly with requests written by hand, so that both good and broken
 * input reach it. The fixture gives each test its own directory and database, starts a hub there,
 * and removes both afterwards. A test that needs other options starts the hub again on the same
 * database; the new hub may listen on another port, so clients are made after the last start. The
 * usual order of calls is enroll for a session, register for a lease id, then heartbeat,
 * challenge, lease or lookup. Failure modes are set on the running hub and judged by what the
 * client or the record checks make of the answer.
 */
#include "testbed/hub/hub_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "corvane_eligibility/lease.hpp"
#include "corvane_eligibility/receipt_v2.hpp"
#include "corvane_eligibility/relay_ticket.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_identity/envelope.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_identity/timestamp.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_tracker_api/records.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/node_steps.hpp"

namespace testbed::hub {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace steps = testbed::hub::steps;
using namespace std::chrono_literals;
using corvane_identity::installation::InstallationIdentity;
using corvane_tracker_api::JsonResult;
using corvane_tracker_api::TrackerClient;
using corvane_tracker_api::TrackerError;
using http::testsupport::IoRunner;
using http::testsupport::TestCa;

// Two ids of the same form that differ only in their digits. Nodes here register the first one, so
// the second serves as a profile that no peer offers.
const std::string kProfile = "cvp1:" + std::string(64, 'a');
const std::string kOtherProfile = "cvp1:" + std::string(64, 'b');
// Compared as text only: it goes into the hub's options and has to come back unchanged in a
// heartbeat answer.
constexpr std::string_view kRelay = "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWRelay";

// Fills all 32 seed bytes with the one value, so the same byte gives the same key, installation id
// and peer id each time. Nodes that must be distinct within a test need different bytes.
InstallationIdentity identity_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return InstallationIdentity::from_seed(seed);
}

// Gives an empty string when the value is no object, the member is absent or it is not a string. A
// comparison with the expected text then fails as an ordinary expectation instead of throwing.
std::string member(const json::value& v, std::string_view name) {
  const auto* m = v.is_object() ? v.as_object().if_contains(name) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// A Forged takes this as its default timestamp when it is built, not when it is sent. The hub's
// window of 300 seconds leaves ample room for the gap between the two.
std::string now_text() {
  return platform::codec::format_rfc3339(std::chrono::system_clock::now());
}

// What the hub answered to a request sent as it is, without the node's client.
struct Answer {
  // Stays 0 when no HTTP answer came at all; the body then holds the transport error's text, which
  // shows up in failure messages.
  std::uint16_t status = 0;
  std::string body;
  // A body that does not parse becomes a JSON null, so an HTML page or a garbled answer can be
  // looked at without an exception.
  json::value json() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
  // Reads the nested form {"error": {"code": ...}}. Success bodies and anything that is not JSON
  // give an empty string.
  std::string code() const {
    auto v = json();
    const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
    return e ? member(*e, "code") : std::string();
  }
};

class HubServiceTest : public ::testing::Test {
 protected:
  // Runs once, before the first hub is started with a certificate issued by the shared authority.
  // The environment variable replaces an existing value and stays set for the rest of the process.
  static void SetUpTestSuite() {
    TestCa::shared();
    setenv("CVP_DNS", "system", 1);  // nothing here may leave the machine
  }

  // Six random bytes make a suffix of 12 hex digits, which keeps test processes running side by
  // side out of each other's databases. The directory has to exist before the hub starts, because
  // SQLite creates a database file but not its parent directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hub-service-" + platform::codec::hex_encode(platform::codec::random_bytes(6)));
    fs::create_directories(dir_);
    start_hub();
  }
  // The hub goes first, since its database lies in the directory being deleted. Errors from the
  // removal are dropped, so leftovers in the temporary directory do not fail a test.
  void TearDown() override {
    hub_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Each call issues a new localhost certificate but names the same database file, which is what
  // lets a restarted hub find its earlier state. The ports stay 0 for any free one, and the hub
  // key is left at its default because the tests verify signatures with TestHub's key.
  HubOptions options() {
    HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    o.database = dir_ / "hub.sqlite";
    o.relay_addr = std::string(kRelay);
    o.catalog_profiles = json::array{json::object{{"profile_id", kProfile}, {"status", "active"}}};
    return o;
  }
  // Lets go of the old hub before the new one opens the same database. Without an argument the
  // fixture's standard options are used. Clients made earlier still point at the old hub's address
  // and have to be replaced.
  void start_hub(std::optional<HubOptions> o = std::nullopt) {
    hub_.reset();
    auto hub = HubService::start(io_.executor(), o ? std::move(*o) : options());
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
  }

  // Tied to the address of the hub running at the time of the call. After a restart a new client
  // is needed, and a session token to be kept is carried over with set_session.
  std::shared_ptr<TrackerClient> client_for(const InstallationIdentity& id) {
    auto c = TrackerClient::create(hub_->base_url(), id);
    EXPECT_TRUE(c) << c.error().to_string();
    return *c;
  }

  // Turns a coroutine into a plain call that returns its result, on the runner whose executor the
  // hub was given as well.
  template <class T>
  T run(asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }

  // Enrolled and registered: the lease id.
  std::string join(TrackerClient& client, const InstallationIdentity& id,
                   std::vector<std::string> profiles = {kProfile}) {
    // Enrollment comes first because it leaves the session in the client, and the signed
    // registration that follows needs one.
    auto token = run(steps::enroll(client, id));
    EXPECT_TRUE(token) << token.error();
    auto lease = run(
        steps::register_node(client, id, {"/ip4/127.0.0.1/udp/5000/quic-v1"}, std::move(profiles)));
    EXPECT_TRUE(lease) << lease.error();
    // An empty id means that registration failed; the expectation above has already recorded it,
    // so the caller can simply test for emptiness.
    return lease.value_or("");
  }

  // Adds no signature or session of its own, so the hub sees just what the caller put into the
  // request. The timeout of 30 seconds keeps a hub that never answers from hanging the test.
  Answer send(http::Request request) {
    auto client = http::Client::builder().timeout(30s).build();
    EXPECT_TRUE(client);
    // Client and request are parameters and not captures: parameters are kept in the coroutine's
    // frame, while captures live in the lambda object and would be gone if the coroutine outlived
    // it.
    return run([](http::Client c, http::Request r) -> asio::awaitable<Answer> {
      auto sent = co_await c.send(std::move(r));
      if (!sent) co_return Answer{0, sent.error().to_string()};
      auto body = co_await sent->text();
      // A body that cannot be read counts as empty, while the status that did arrive is kept.
      co_return Answer{sent->status(), body.value_or("")};
    }(*client, std::move(request)));
  }

  // A signed POST whose envelope is written by hand, so each part of it can be wrong.
  struct Forged {
    // Used both in the signed payload and in the URL, so the two agree whatever path is chosen.
    std::string path = "/api/v1/peers/heartbeat";
    std::string body = "{}";
    std::string signed_body;  // digested instead of `body` when set
    std::string ts = now_text();
    // Drawn once per object, 16 bytes as 32 hex digits. Sending the same Forged twice therefore
    // repeats the nonce, and a request meant to pass the replay check needs a fresh object.
    std::string nonce = platform::codec::hex_encode(platform::codec::random_bytes(16));
    bool break_signature = false;
    std::string session;
  };
  // Signs the canonical payload of installation id, method, path, timestamp, nonce and body
  // digest, then packs these with the signature into the envelope for the Authorization header.
  // The session travels in a header of its own and is not covered by the signature. The
  // installation id is derived from the key, so the two match here.
  Answer forged(const InstallationIdentity& id, const Forged& f) {
    namespace env = corvane_identity::envelope;
    const auto inst = corvane_identity::installation::installation_id_for(id.public_key());
    // Empty means not set, so the digest of an empty text cannot be asked for through signed_body.
    const auto& digested = f.signed_body.empty() ? f.body : f.signed_body;
    const auto digest = "sha256:" + platform::codec::hex_encode(platform::crypto::sha256(digested));
    auto sig = id.sign(env::payload_canonical_json(inst, "POST", f.path, f.ts, f.nonce, digest));
    // Flipping one bit keeps the length and the encoding intact, so the hub has to find the fault
    // by verifying the signature and not by its shape.
    if (f.break_signature) sig[10] ^= 0x40;
    env::SignedEnvelope e{
        inst,
        "POST",
        f.path,
        f.ts,
        f.nonce,
        digest,
        platform::codec::base64_encode(sig, platform::codec::Base64Form::Standard)};
    const auto text = env::canonical_json(e);
    // Two base64 forms are in play: the signature inside the envelope uses the standard alphabet,
    // while the whole envelope is URL-safe without padding.
    const auto token = platform::codec::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        platform::codec::Base64Form::UrlSafeNoPad);
    // The session header is sent even when it is empty. The "no session" case counts on the hub
    // treating that like a missing one.
    return send(http::Request::post(hub_->base_url() + f.path)
                    .header("Authorization", "CVP1 " + token)
                    .header("X-CVP-Session", f.session)
                    .text(f.body, "application/json"));
  }

  // Goes to the plain HTTP admin listener. Leaving the token out sends the hub's real one; passing
  // another shows how the hub refuses it. An empty body sends no content, as the GET requests
  // need.
  Answer admin(std::string method, std::string path, std::string body,
               std::optional<std::string> token = std::nullopt) {
    http::Request r{std::move(method), hub_->admin_url() + path, {}, {}, {}};
    r.header("X-Testbed-Admin", token.value_or(hub_->admin_token()));
    if (!body.empty()) r.text(std::move(body), "application/json");
    return send(std::move(r));
  }

  // Declared before the hub, and so destroyed after it, because the hub works on this runner's
  // executor.
  IoRunner io_;
  fs::path dir_;
  std::unique_ptr<HubService> hub_;
};

// The node's own client through the whole life of a hosting node: enrollment with the approval
// page, registration, a heartbeat with its relay ticket, a capacity challenge, a lease, lookup.
TEST_F(HubServiceTest, NodeEnrollsRegistersHeartbeatsEarnsALeaseAndIsFound) {
  const auto id = identity_of(0x21);
  auto client = client_for(id);
  const auto lease_id = join(*client, id);
  ASSERT_FALSE(lease_id.empty());

  // The heartbeat names the lease id from registration, so it cannot come before join.
  auto beat = run(client->signed_json("POST", "/api/v1/peers/heartbeat",
                                      steps::heartbeat_body(lease_id, kProfile)));
  ASSERT_TRUE(beat) << beat.error().to_string();
  auto reply = corvane_tracker_api::heartbeat_response_from(*beat);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->relay_addr, kRelay);
  ASSERT_TRUE(reply->standing);
  auto ticket =
      corvane_eligibility::relay_ticket::RelayAdmissionTicket::from_wire(reply->relay_ticket);
  ASSERT_TRUE(ticket) << ticket.error().to_string();
  // The ticket is bound to the peer id that follows from the node's public key, so it admits this
  // node and not whoever happens to hold it.
  EXPECT_EQ(ticket->peer_id, corvane_identity::installation::peer_id_for(id.public_key()));
  // Signed with the development hub key, as the relay checks it.
  const corvane_eligibility::testsupport::TestHub dev;
  // The signature covers the canonical bytes rebuilt from the parsed ticket, not the text it
  // arrived in.
  auto payload = ticket->canonical_bytes();
  ASSERT_TRUE(payload);
  EXPECT_TRUE(dev.verifying_key().verify(*payload, ticket->signature_bytes));

  // No lease before a challenge.
  auto early = run(client->request_lease(lease_id, kProfile));
  ASSERT_FALSE(early);
  // An error without an API failure as its cause yields a default one here, so the comparison
  // fails cleanly instead of reading something absent.
  EXPECT_EQ(early.error().cause_or(corvane_tracker_api::ApiFailure{}).code, "challenge_required");
  // Gets the lease in its wire form by way of a completed challenge. The same request for a lease
  // was refused just above because there had been none.
  auto token = run(steps::earn_lease(*client, lease_id, kProfile));
  ASSERT_TRUE(token) << token.error();
  auto lease = corvane_eligibility::lease::EligibilityLease::from_wire(*token);
  ASSERT_TRUE(lease) << lease.error().to_string();
  // The check takes the current time as well as the key, since a lease with a good signature may
  // still have lapsed.
  EXPECT_TRUE(lease->verify(dev.verifying_key(), corvane_identity::timestamp::rfc3339_now()))
      << lease->model_profile_id;
  EXPECT_EQ(lease->model_profile_id, kProfile);
  EXPECT_EQ(lease->installation_id,
            corvane_identity::installation::installation_id_for(id.public_key()));

  // The only peer is the caller itself, so the answer also shows that lookup does not leave the
  // asking node out.
  auto peers = run(client->lookup(kProfile, 10));
  ASSERT_TRUE(peers) << peers.error().to_string();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].peer_id, lease->peer_id);
  // The value is the default capacity_class of the hub's options, which the completed challenge
  // has earned the node.
  EXPECT_EQ((*peers)[0].capacity_class, std::optional<std::string>("cpu"));
  auto none = run(client->lookup(kOtherProfile, 10));
  // A profile without peers is a successful answer with an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Two nodes on one machine against one hub: each finds the other; a stale one drops out.
TEST_F(HubServiceTest, LookupListsOnlyPeersWithFreshHeartbeats) {
  auto o = options();
  // Cut from the default 90 seconds so that a peer goes stale within the test. The hub has to be
  // started again for it to apply, and the clients are made after that.
  o.peer_fresh = 3s;
  start_hub(std::move(o));
  const auto a = identity_of(0x31), b = identity_of(0x32);
  auto ca = client_for(a), cb = client_for(b);
  join(*ca, a);
  join(*cb, b);
  auto both = run(ca->lookup(kProfile, 10));
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(both->size(), 2u);
  auto capped = run(ca->lookup(kProfile, 1));
  ASSERT_TRUE(capped);
  // Two peers match and one was asked for, so the limit decides the size.
  EXPECT_EQ(capped->size(), 1u);
  // Only b keeps beating; a's last word grows older than the window.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Starts at the count just seen, so the loop runs at least once. With a window of 3 seconds and
  // pauses of 500 ms, a should drop out after six passes or a few more; the 60 seconds only bound
  // the wait on a slow machine.
  std::size_t seen = 2;
  while (seen != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    // Registering again counts as being heard from, which keeps b inside the window on each pass.
    auto lease_b = run(steps::register_node(*cb, b, {}, {kProfile}));
    ASSERT_TRUE(lease_b);
    // Asked through b's client, so that a sends nothing at all during the wait.
    auto now = run(cb->lookup(kProfile, 10));
    ASSERT_TRUE(now);
    seen = now->size();
    if (seen == 1) {
      // One remaining peer is not enough: it has to be the one that kept talking.
      EXPECT_EQ((*now)[0].peer_id, corvane_identity::installation::peer_id_for(b.public_key()));
    }
  }
  EXPECT_EQ(seen, 1u);
}

TEST_F(HubServiceTest, EnvelopeRefusalsCarryTheHubErrorBody) {
  const auto id = identity_of(0x41);
  auto client = client_for(id);
  const auto lease_id = join(*client, id);
  // The token is taken out of the client because the requests written by hand have to carry it
  // themselves.
  const auto session = client->session().value_or("");
  const auto body = json::serialize(steps::heartbeat_body(lease_id, kProfile));
  // One hour back is far outside the window of 300 seconds, so the outcome does not hang on how
  // fast the test runs.
  const auto old = platform::codec::format_rfc3339(std::chrono::system_clock::now() - 1h);

  // Starts from a valid request with a fresh nonce and timestamp and lets the caller change one
  // thing, so the error code can be traced to that change.
  auto with = [&](auto change) {
    Forged f;
    f.body = body;
    f.session = session;
    change(f);
    return f;
  };
  const Forged good = with([](Forged&) {});
  // Shows that an untouched envelope is accepted, without which the refusals below would prove
  // little. It also uses up the nonce that the replay case sends again, so it has to run before
  // the loop.
  EXPECT_EQ(forged(id, good).status, 200);

  struct Case {
    const char* name;
    Forged request;
    std::uint16_t status;
    const char* code;
  };
  // In the digest case the envelope is signed over the digest of "{}" while the heartbeat body is
  // sent. The signature itself holds, and only the comparison with the received body can fail.
  const Case cases[] = {
      {"bad signature", with([](Forged& f) { f.break_signature = true; }), 401, "bad_signature"},
      {"stale timestamp", with([&](Forged& f) { f.ts = old; }), 401, "stale_timestamp"},
      {"replayed nonce", with([&](Forged& f) { f.nonce = good.nonce; }), 401, "replayed_nonce"},
      {"wrong body digest", with([](Forged& f) { f.signed_body = "{}"; }), 401,
       "body_digest_mismatch"},
      {"no session", with([](Forged& f) { f.session.clear(); }), 401, "session_required"},
      {"unknown session", with([](Forged& f) { f.session = "nope"; }), 401, "invalid_session"},
  };
  for (const auto& c : cases) {
    const auto answer = forged(id, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.code(), c.code) << c.name << ": " << answer.body;
    // Each refusal has to carry the full error object, with a message and a retryable flag besides
    // the code.
    auto v = answer.json();
    ASSERT_TRUE(v.is_object()) << c.name;
    const auto& e = v.at("error").as_object();
    EXPECT_TRUE(e.at("message").is_string()) << c.name;
    EXPECT_TRUE(e.at("retryable").is_bool()) << c.name;
  }
  // An installation the hub never enrolled.
  EXPECT_EQ(forged(identity_of(0x42), with([](Forged& f) { f.session.clear(); })).code(),
            "unknown_installation");
}

TEST_F(HubServiceTest, BadBodiesAreRefusedAndChangeNothing) {
  const auto id = identity_of(0x51);
  auto client = client_for(id);
  const auto lease_id = join(*client, id);
  const auto session = client->session().value_or("");
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    const char* code;
  };
  const std::string lease = "\"leaseId\":\"" + lease_id + "\"";
  // The envelopes around these bodies are valid, so the refusals come from the body checks. The
  // large one has 70 * 1024 = 71680 filler bytes against a limit of 65536 and gets 413 instead of
  // 400. The repeated "draining" has to be refused because a parser that keeps the last value
  // would quietly read it as true.
  const Case cases[] = {
      {"malformed JSON", "{\"leaseId\":", 400, "malformed_json"},
      {"unknown field",
       R"({"activeProfiles":[],"draining":false,"freeSlots":1,)" + lease + R"(,"queueMs":0,"x":1})",
       400, "unknown_field"},
      {"repeated field",
       R"({"activeProfiles":[],"draining":false,"draining":true,"freeSlots":1,)" + lease +
           R"(,"queueMs":0})",
       400, "invalid_body"},
      {"missing field", R"({"activeProfiles":[],"draining":false,"freeSlots":1})", 400,
       "invalid_body"},
      {"wrong type",
       R"({"activeProfiles":[],"draining":"no","freeSlots":1,)" + lease + R"(,"queueMs":0})", 400,
       "invalid_body"},
      {"not an object", "[1,2]", 400, "invalid_body"},
      {"too large", "{\"leaseId\":\"" + std::string(70 * 1024, 'x') + "\"}", 413,
       "payload_too_large"},
      {"unregistered profile",
       R"({"activeProfiles":[")" + kOtherProfile + R"("],"draining":false,"freeSlots":1,)" + lease +
           R"(,"queueMs":0})",
       400, "invalid_body"},
  };
  for (const auto& c : cases) {
    // A new object on each pass brings a new nonce; a reused one would be refused as a replay
    // before its body mattered.
    Forged f;
    f.body = c.body;
    f.session = session;
    const auto answer = forged(id, f);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.code(), c.code) << c.name << ": " << answer.body;
  }
  // The registration is as it was: the peer is still listed with what it registered.
  auto peers = run(client->lookup(kProfile, 10));
  ASSERT_TRUE(peers) << peers.error().to_string();
  ASSERT_EQ(peers->size(), 1u);
  // No heartbeat has been accepted since join, so this number can only stem from the registration.
  EXPECT_EQ((*peers)[0].free_slots, 1);
  // Registering someone else's peer id is refused.
  auto body = steps::register_body(identity_of(0x52), {}, {kProfile}, std::string(64, '0'));
  // Signed by the enrolled node with its own session, while the body describes the other identity.
  // Only the peer id disagrees.
  auto other = run(client->signed_json("POST", "/api/v1/peers/register", body));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().cause_or(corvane_tracker_api::ApiFailure{}).code, "peer_mismatch");
}

TEST_F(HubServiceTest, AFloodFromOneInstallationIsRateLimited) {
  auto o = options();
  // An allowance of five requests that refills by one each second, small enough for a short loop
  // to exhaust.
  o.rate_per_second = 1;
  o.rate_burst = 5;
  start_hub(std::move(o));
  const auto id = identity_of(0x61);
  auto client = client_for(id);
  const auto lease_id = join(*client, id);  // spends three of the five
  int limited = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = run(client->signed_json("POST", "/api/v1/peers/heartbeat",
                                     steps::heartbeat_body(lease_id, kProfile)));
    // Only refusals with this very code are counted; the first few heartbeats may still succeed.
    if (!r && r.error().cause_or(corvane_tracker_api::ApiFailure{}).code == "rate_limited") {
      EXPECT_EQ(r.error().detail(), 429);
      EXPECT_TRUE(r.error().cause_or(corvane_tracker_api::ApiFailure{}).retryable);
      ++limited;
    }
  }
  // After join about two of the five are left, so of ten heartbeats sent at once eight would be
  // refused. Each second the loop takes lets one more through, and a bound of five leaves room for
  // about three such seconds.
  EXPECT_GE(limited, 5);
  // Another installation has its own allowance.
  const auto other = identity_of(0x62);
  auto c2 = client_for(other);
  EXPECT_FALSE(join(*c2, other).empty());
}

TEST_F(HubServiceTest, ARestartedHubKeepsInstallationsAndSessions) {
  const auto id = identity_of(0x71);
  auto client = client_for(id);
  ASSERT_FALSE(join(*client, id).empty());
  const auto token = client->session();
  start_hub();  // the same database file
  client = client_for(id);
  // Enrollment is left out here: registering can only succeed if the hub still knows both the
  // installation and this token.
  client->set_session(*token);
  auto again = run(steps::register_node(*client, id, {}, {kProfile}));
  EXPECT_TRUE(again) << again.error();

  // Revoked sessions stay revoked across a restart too, and say so with 403.
  EXPECT_EQ(hub_->revoke_sessions(std::nullopt), 1);
  start_hub();
  client = client_for(id);
  client->set_session(*token);
  auto refused =
      run(client->signed_json("POST", "/api/v1/peers/register",
                              steps::register_body(id, {}, {kProfile}, std::string(64, '0'))));
  ASSERT_FALSE(refused);
  // A revoked session is told apart from an unknown one, which gets 401 in the envelope test.
  EXPECT_EQ(refused.error().detail(), 403);
  EXPECT_EQ(refused.error().cause_or(corvane_tracker_api::ApiFailure{}).code, "session_revoked");
}

TEST_F(HubServiceTest, DeviceCodesAreBoundToTheirInstallationAndApprovedOnce) {
  const auto id = identity_of(0x81);
  auto client = client_for(id);
  auto started = run(steps::device_start(*client, id));
  ASSERT_TRUE(started) << started.error().to_string();
  const auto code = member(*started, "deviceCode");
  // The approval page shows the code it was opened with, escaped.
  auto page = send(http::Request::get(member(*started, "verifyUrl") + "?code=%3Cb%3E"));
  // The query decodes to <b>, and the page has to show it as text. The two searches check that the
  // escaped form is there and that the raw tag is not.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("&lt;b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  // Another installation cannot complete it.
  const auto thief = identity_of(0x82);
  auto tc = client_for(thief);
  // The second installation begins an enrollment of its own, so it differs from the rightful owner
  // only in whose code it presents.
  ASSERT_TRUE(run(steps::device_start(*tc, thief)));
  auto stolen = run(steps::device_complete(*tc, code));
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().detail(), 401);
  // An unknown user code is not approved; the right one is, through the admin endpoint too.
  EXPECT_FALSE(hub_->approve("BCDF-GHJK"));
  auto approved = admin("POST", "/admin/approve",
                        json::serialize(json::object{{"userCode", member(*started, "userCode")}}));
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.json().at("approved"), json::value(true));
  // Completing comes after the approval. The other installation's failed attempt must not have
  // used the code up, or its owner would be refused here.
  auto done = run(steps::device_complete(*client, code));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(member(*done, "token").empty());
  // The code is spent.
  auto twice = run(steps::device_complete(*client, code));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().detail(), 401);
  // A key that does not give the installation id is refused at the start.
  auto bad = send(http::Request::post(hub_->base_url() + "/api/v1/auth/device/start")
                      .json(json::object{{"installationId", "x"}, {"pubKey", "1111"}}));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(HubServiceTest, TheCatalogueIsSignedWithTheHubKeyUnlessToldOtherwise) {
  const auto id = identity_of(0x91);
  auto client = client_for(id);
  const std::string key = corvane_eligibility::testsupport::TestHub().public_key_hex();
  // This client has not enrolled: the catalogue is answered without a session, and trust in it
  // rests on the signature alone.
  auto doc = run(client->get_json("/api/v1/catalog"));
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto verified = corvane_tracker_api::verify_catalog_envelope(*doc, key);
  ASSERT_TRUE(verified) << verified.error().to_string();
  ASSERT_EQ(verified->profiles.size(), 1u);
  EXPECT_EQ(member(verified->profiles[0], "profile_id"), kProfile);

  Faults f;
  f.bad_catalog_signature = true;
  hub_->set_faults(f);
  auto bad = run(client->get_json("/api/v1/catalog"));
  // The request still succeeds with the fault on. Only the check of the envelope against the hub
  // key reveals the bad signature.
  ASSERT_TRUE(bad);
  auto refused = corvane_tracker_api::verify_catalog_envelope(*bad, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid response: catalog signature verification FAILED");
}

TEST_F(HubServiceTest, LeaseAndTicketFaultsGiveRecordsThatFailTheirChecks) {
  const auto id = identity_of(0xA1);
  auto client = client_for(id);
  const auto lease_id = join(*client, id);
  const corvane_eligibility::testsupport::TestHub dev;
  const auto now = corvane_identity::timestamp::rfc3339_now();
  using corvane_eligibility::lease::EligibilityLease;
  using corvane_eligibility::lease::LeaseError;
  using corvane_eligibility::relay_ticket::RelayAdmissionTicket;

  struct Case {
    Faults::Record record;
    LeaseError::Kind lease_error;
  };
  // The same fault is put on lease and ticket in turn. An expired record keeps the hub's signature
  // but has lapsed; a foreign one is still in time but signed with another key, so each fails
  // exactly one of the two checks.
  for (const auto& c : {Case{Faults::Record::expired, LeaseError::Kind::Expired},
                        Case{Faults::Record::foreign, LeaseError::Kind::SignatureInvalid}}) {
    Faults f;
    f.lease = c.record;
    f.ticket = c.record;
    // Replaces the whole set of faults, so nothing from the previous pass lingers.
    hub_->set_faults(f);
    auto token = run(steps::earn_lease(*client, lease_id, kProfile));
    // Issuing goes through as usual and the record parses; the fault shows only when the record is
    // verified.
    ASSERT_TRUE(token) << token.error();
    auto lease = EligibilityLease::from_wire(*token);
    ASSERT_TRUE(lease) << lease.error().to_string();
    auto checked = lease->verify(dev.verifying_key(), now);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), c.lease_error) << checked.error().to_string();

    auto beat = run(client->signed_json("POST", "/api/v1/peers/heartbeat",
                                        steps::heartbeat_body(lease_id, kProfile)));
    ASSERT_TRUE(beat);
    auto reply = corvane_tracker_api::heartbeat_response_from(*beat);
    ASSERT_TRUE(reply);
    auto ticket = RelayAdmissionTicket::from_wire(reply->relay_ticket);
    ASSERT_TRUE(ticket) << ticket.error().to_string();  // well formed either way
    auto deadline = ticket->admission_deadline();
    ASSERT_TRUE(deadline);
    // Compared in whole seconds since the epoch, the precision in which the ticket's deadline is
    // read here.
    const bool lapsed =
        deadline->unix_seconds <
        platform::codec::utc_date_time(std::chrono::system_clock::now()).unix_seconds;
    EXPECT_EQ(lapsed, c.record == Faults::Record::expired);
    // For an expired ticket both this and the deadline check above give true, for a foreign one
    // both give false.
    EXPECT_EQ(dev.verifying_key().verify(*ticket->canonical_bytes(), ticket->signature_bytes),
              c.record == Faults::Record::expired);
  }
}

TEST_F(HubServiceTest, FailureModesOnDemandReachTheNodesClient) {
  const auto id = identity_of(0xB1);
  auto client = client_for(id);
  const auto lease_id = join(*client, id);
  auto beat = [&] {
    return run(client->signed_json("POST", "/api/v1/peers/heartbeat",
                                   steps::heartbeat_body(lease_id, kProfile)));
  };
  // Through the admin endpoint, limited to one path.
  auto set =
      admin("POST", "/admin/faults", R"({"status":503,"paths":["/api/v1/peers/heartbeat"]})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto failed = beat();
  ASSERT_FALSE(failed);
  // The whole text is pinned: status, code, message and the retryable flag as the client prints
  // them.
  EXPECT_EQ(failed.error().to_string(),
            "api 503 injected: failure injected by the testbed (retryable=true)");
  EXPECT_TRUE(run(client->lookup(kProfile, 10)));  // other paths answer as usual

  // Each post replaces the earlier faults. The 503 and its path are gone, and with no paths given
  // the new fault applies to every API path.
  ASSERT_EQ(admin("POST", "/admin/faults", R"({"malformed":true})").status, 200);
  auto garbled = beat();
  ASSERT_FALSE(garbled);
  // The status is 200, so the client gets as far as reading the body and reports an invalid
  // response, not an API error.
  EXPECT_EQ(garbled.error().kind(), TrackerError::Kind::Invalid);

  // A slow answer outlasts a client that waits one second.
  ASSERT_EQ(admin("POST", "/admin/faults", R"({"delayMs":60000})").status, 200);
  // Needs a client of its own because the timeout is fixed when it is created. The delay of 60
  // seconds is far beyond it, so the order of events is certain.
  auto impatient =
      TrackerClient::create_with(hub_->base_url(), id, http::Client::builder().timeout(1s));
  ASSERT_TRUE(impatient);
  (*impatient)->set_session(client->session().value_or(""));
  auto slow = run((*impatient)->lookup(kProfile, 10));
  ASSERT_FALSE(slow);
  // No answer arrived in time, so the client reports a network error and has no status to show.
  EXPECT_EQ(slow.error().kind(), TrackerError::Kind::Network);

  // An empty object puts every fault back to its default, and the next heartbeat proves it.
  ASSERT_EQ(admin("POST", "/admin/faults", "{}").status, 200);
  EXPECT_TRUE(beat());
  // The admin endpoint wants its token, and refuses faults it does not know.
  EXPECT_EQ(admin("POST", "/admin/faults", "{}", "wrong").status, 401);
  EXPECT_EQ(admin("POST", "/admin/faults", R"({"explode":true})").status, 400);
  // One registration, since each test has a database of its own and the heartbeats above renew it
  // without adding another.
  EXPECT_EQ(admin("GET", "/admin/state", "").json().at("registrations"), json::value(1));

  // Revoked sessions: 403, which sends a node back to enrollment.
  ASSERT_EQ(admin("POST", "/admin/revoke", "{}").json().at("revoked"), json::value(1));
  auto revoked = beat();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().detail(), 403);
}

TEST_F(HubServiceTest, FaultFlagsParse) {
  Faults f;
  // The flags are applied to one object and add up, so each leaves the values set before it alone.
  for (auto flag : {"delay=250", "status=502", "malformed", "lease=expired", "ticket=foreign",
                    "catalog=bad-signature", "path=/api/v1/peers/heartbeat"})
    EXPECT_TRUE(f.apply_flag(flag)) << flag;
  EXPECT_EQ(f.delay, 250ms);
  EXPECT_EQ(f.status, std::optional<std::uint16_t>(502));
  EXPECT_TRUE(f.malformed && f.bad_catalog_signature);
  EXPECT_EQ(f.lease, Faults::Record::expired);
  EXPECT_EQ(f.ticket, Faults::Record::foreign);
  auto again = Faults::from_json(f.to_json());
  ASSERT_TRUE(again) << again.error();
  // Compared in serialized form, which covers every member that to_json writes.
  EXPECT_EQ(json::serialize(again->to_json()), json::serialize(f.to_json()));
  // One mistake each: a delay that is no number, a status that is not a failure, an unknown record
  // kind, an unknown flag and a path without its leading slash. A fresh object is used each time.
  for (auto bad : {"delay=x", "status=200", "lease=later", "boom", "path=relative"})
    EXPECT_FALSE(Faults().apply_flag(bad)) << bad;
}

// A receipt as the serving node signs it and the requesting node countersigns it.
corvane_eligibility::receipt_v2::ReceiptV2 receipt(const InstallationIdentity& server,
                                                   const InstallationIdentity& requester) {
  namespace rv = corvane_eligibility::receipt_v2;
  using corvane_identity::installation::installation_id_for;
  using corvane_identity::installation::peer_id_for;
  rv::ReceiptV2 r;
  r.request_id = "chat-" + std::string(32, '1');
  r.profile_id = kProfile;
  r.preset = "balanced";
  r.mode_id = "swarm";
  r.peers = {
      {peer_id_for(requester.public_key()), installation_id_for(requester.public_key()),
       "requester"},
      {peer_id_for(server.public_key()), installation_id_for(server.public_key()), "server"}};
  // Computed from the peers just listed, so it has to follow them; a later change to the list
  // would leave it out of step.
  r.cohort_digest = *rv::ReceiptV2::cohort_digest_of(r.peers);
  r.started_at = "2026-01-01T00:00:00Z";
  r.ended_at = "2026-01-01T00:00:02Z";
  r.outcome = "completed";
  r.accepted_tokens = 12;
  // Agrees with the two seconds between started_at and ended_at.
  r.endpoint_seconds = 2;
  r.usage_digest = "sha256:" + std::string(64, '0');
  // Both come from the same seed, so these signatures belong to the public keys that the ids in
  // the peer list were derived from.
  auto key = [](const InstallationIdentity& i) {
    return platform::crypto::Ed25519SigningKey::from_seed(i.seed_bytes());
  };
  // Signing comes last because the signatures cover the fields above; a change after this point
  // makes the receipt invalid, which one of the cases below relies on.
  EXPECT_TRUE(r.sign_server(key(server)));
  EXPECT_TRUE(r.sign_requester(key(requester)));
  return r;
}

TEST_F(HubServiceTest, JobResultsAreTakenOnlyWithAValidReceiptFromItsRequester) {
  const auto requester = identity_of(0xC1), server = identity_of(0xC2);
  auto client = client_for(requester);
  // Only the requester enrolls. The server has no enrollment with this hub, and the receipt is
  // accepted all the same.
  ASSERT_TRUE(run(steps::enroll(*client, requester)));
  auto post = [&](const corvane_eligibility::receipt_v2::ReceiptV2& r,
                  std::optional<std::string> digest = std::nullopt) {
    // The prefix "sha256:" is seven characters long, and the API wants the hex digits without it.
    // If no digest can be made, the bare prefix stands in and substr(7) gives an empty string
    // instead of throwing.
    const auto d = r.receipt_digest().value_or("sha256:");
    return run(client->signed_json("POST", "/api/v1/events/job-result",
                                   json::object{{"outcome", r.outcome},
                                                {"receipt", r.to_json()},
                                                {"receiptDigest", digest.value_or(d.substr(7))}}));
  };
  const auto good = receipt(server, requester);
  auto taken = post(good);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(member(*taken, "reason"), "accepted");
  EXPECT_EQ(taken->at("grants").as_array().size(), 1u);
  auto twice = post(good);
  ASSERT_TRUE(twice);
  // Posting the same receipt again is answered as a success with another reason, so a node that
  // missed the first answer can send it once more.
  EXPECT_EQ(member(*twice, "reason"), "duplicate");

  auto tampered = good;
  tampered.accepted_tokens = 9000;                       // signatures no longer cover it
  // This receipt is complete and correctly signed by both of its parties; the sender is just not
  // its requester, hence 403 and not 400.
  auto forged_sig = receipt(server, identity_of(0xC3));  // countersigned by someone else
  auto wrong_digest = good;
  wrong_digest.request_id = "chat-" + std::string(32, '2');
  struct Case {
    const char* name;
    JsonResult result;
    std::uint16_t status;
    const char* code;
  };
  // The posts are sent in this order while the array is being filled; the loop afterwards only
  // looks at the results.
  const Case cases[] = {
      {"tampered", post(tampered), 400, "invalid_receipt"},
      {"someone else's", post(forged_sig), 403, "not_requester"},
      {"digest of another receipt", post(wrong_digest, good.receipt_digest()->substr(7)), 400,
       "invalid_receipt"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().detail(), c.status) << c.name;
    EXPECT_EQ(c.result.error().cause_or(corvane_tracker_api::ApiFailure{}).code, c.code) << c.name;
  }
}

TEST_F(HubServiceTest, CensusModelRequestsAndTheUpdateManifest) {
  auto o = options();
  o.update = UpdateOffer{"1.4.0", "fixes", "2026-12-01T00:00:00Z", "https://127.0.0.1/pkg",
                         "untrusted comment: x"};
  start_hub(std::move(o));
  const auto id = identity_of(0xD1);
  auto client = client_for(id);
  // Puts one peer online for the census that follows.
  join(*client, id);
  auto stats = send(http::Request::get(hub_->base_url() + "/api/v1/stats"));
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.json().at("peersOnline"), json::value(1));
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(json::serialize(stats.json().at("models")),
            R"([{"profileId":")" + kProfile + R"(","peers":1}])");

  json::object request{{"artifact_bytes", 1000},
                       {"artifact_path", "dir/model-Q4_K_M.gguf"},
                       {"artifact_sha256", std::string(64, 'A')},
                       {"display_name", "Model"},
                       {"hf_repo", "owner/model"},
                       {"hf_revision", std::string(40, 'f')},
                       {"quant_bits", 4},
                       {"quant_method", "q4_k_m"}};
  auto ask = [&](const json::object& body) {
    return send(http::Request::post(hub_->base_url() + "/api/v1/catalog/requests").json(body));
  };
  EXPECT_EQ(member(ask(request).json(), "status"), "queued");
  // The same request a second time is recognised and not queued again.
  EXPECT_EQ(member(ask(request).json(), "status"), "exists");
  auto bad = request;
  bad["quant_bits"] = 9;
  EXPECT_EQ(ask(bad).status, 400);
  // Starts over from the good request, so the repository name is the only thing wrong and the
  // refusal cannot come from the earlier change.
  bad = request;
  bad["hf_repo"] = "two/slashes/here";
  EXPECT_EQ(ask(bad).code(), "invalid_request");

  auto manifest = [&](std::string_view version) {
    return send(http::Request::get(hub_->base_url() +
                                   "/downloads/latest.json?target=linux&arch=x86_64"
                                   "&current_version=" +
                                   std::string(version)));
  };
  // No content means nothing newer is on offer: the node has the same version here and a later one
  // in the next check.
  EXPECT_EQ(manifest("1.4.0").status, 204);
  EXPECT_EQ(manifest("2.0.0").status, 204);
  // 1.3.9 is older than 1.4.0 because the minor number decides before the patch number is looked
  // at.
  auto offered = manifest("1.3.9");
  ASSERT_EQ(offered.status, 200);
  EXPECT_EQ(member(offered.json(), "version"), "1.4.0");
  // The platform key joins target and arch from the query: linux and x86_64 give "linux-x86_64".
  EXPECT_EQ(member(offered.json().at("platforms").at("linux-x86_64"), "url"),
            "https://127.0.0.1/pkg");
  // A current version that is not in the three-number form is refused and not treated as old.
  EXPECT_EQ(manifest("latest").status, 400);
}

}  // namespace
}  // namespace testbed::hub
