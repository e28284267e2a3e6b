// Hub presence against the real testbed hub over TLS: enrollment through the /verify approval,
// registration and heartbeats, a refused session, lease earning through a node's own gateway.
#include "corvane_desktop/presence/presence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/presence/enrollment.hpp"
#include "corvane_desktop/presence/lease_earning.hpp"
#include "corvane_eligibility/lease.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/hub_server.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::presence {

using namespace corvane_desktop::common;
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace async = platform::async;
namespace steps = testbed::hub::steps;
using namespace std::chrono_literals;
using corvane_identity::installation::InstallationIdentity;
using corvane_tracker_api::TrackerClient;
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::TestCa;

// Two profile ids of the same shape that differ in their digits, so a lookup or a cached lease for
// one cannot pass for the other.
const std::string kProfile = "cvp1:" + std::string(64, 'a');
const std::string kOtherProfile = "cvp1:" + std::string(64, 'b');
// The testbed hub is given this address in hub_options, and the tests expect it back unchanged
// through the relay address watch.
const std::string kRelay = "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWRelay";

// A missing or unreadable file reads as an empty string, so tests wait for a file to exist before
// they compare its content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Masks the file type away, so a regular file of mode 0100600 gives 0600. A failed stat gives 0,
// which does not match the 0600 the tests look for.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

using platform::async::testing::eventually;

// Wall clock time in milliseconds since the epoch, the scale in which earn_lease takes its current
// time.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// One hosting session's channels and the hub task over them.
struct Session {
  // The test has to hold this sender for as long as the task should run, because the task also
  // ends when the sender goes away.
  async::WatchSender<bool> stop_tx;
  async::WatchSender<std::vector<std::string>> advertised_tx;
  async::WatchReceiver<std::optional<corvane_tracker_api::Standing>> standing_rx;
  async::WatchReceiver<std::optional<std::string>> relay_rx;
  SharedEnrollment view;
  std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> tickets;
  std::shared_ptr<TrackerClient> client;
  async::JoinHandle<void> task;

  // Copies the view while the read guard is held, so that a test compares one consistent state and
  // not fields from two updates. The lambda takes the shared view as a parameter, which keeps it
  // alive in the coroutine's frame.
  EnrollmentView current() {
    return async::block_on([](SharedEnrollment v) -> async::awaitable<EnrollmentView> {
             auto guard = co_await v->read();
             co_return *guard;
           }(view))
        .value();
  }
  // Polls until the task has finished or the limit has passed. It does not stop the task itself:
  // the caller sends the stop signal, drops its sender or aborts first.
  bool ended_within(std::chrono::seconds limit) {
    return eventually([&] { return task.is_finished(); }, limit);
  }
};

// Gives each test a fresh directory, telemetry kept in memory and a testbed hub over TLS. A test
// calls start_task, then watches the effects from outside: the enrollment view, the files in
// data_dir, the watches, the log lines and the hub's own lookup. The tasks run concurrently with
// the test body, which is why most expectations are wrapped in eventually.
class PresenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCa::shared();
    setenv("CVP_DNS", "system", 1);  // nothing here may leave the machine
  }

  void SetUp() override {
    fs::create_directories(data_dir);
    auto [t, ring] = corvane_telemetry::Telemetry::memory();
    telemetry = t;
    lines = ring;
    start_hub();
  }
  // The tasks are aborted and waited for before the hub stops, so none of them is left talking to
  // a hub on its way down. The hub pointer may be null, since one test resets it.
  void TearDown() override {
    for (auto& s : sessions) {
      s->task.abort();
      (void)s->ended_within(60s);
    }
    sessions.clear();
    if (hub) hub->stop();
  }

  // The certificate is issued for localhost by the shared test authority. The database path is
  // fixed within the test's directory, so a hub started again in the same test opens the same
  // file.
  testbed::hub::HubOptions hub_options() {
    testbed::hub::HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    o.database = home.path() / "hub.sqlite";
    o.relay_addr = kRelay;
    o.catalog_profiles = json::array{json::object{{"profile_id", kProfile}, {"status", "active"}}};
    return o;
  }
  // SetUp calls this with the default options; a test that needs others stops the first hub and
  // calls it again. An ASSERT here returns from this function only, not from the test that called
  // it.
  void start_hub(std::optional<testbed::hub::HubOptions> o = std::nullopt) {
    auto started =
        testbed::hub::HubService::start(io.executor(), o ? std::move(*o) : hub_options());
    ASSERT_TRUE(started) << started.error();
    hub = std::move(*started);
    // Taken anew at each start, since a restarted hub need not have the same address. Clients
    // built afterwards use this value.
    hub_base = hub->base_url();
  }

  // Each call builds a new client, which picks up the session token stored in data_dir at that
  // moment. The identity cache is shared, so all of these clients act as the same installation. A
  // failed build is recorded and gives null.
  std::shared_ptr<TrackerClient> desktop_client() {
    auto c = async::block_on(tracker_client(hub_base, data_dir, telemetry, identity));
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : nullptr;
  }

  // The hub task as the hosting switch starts it, with short pauses.
  Session& start_task(PresencePauses pauses = {200ms, 50ms},
                      std::vector<std::string> addresses = {"/ip4/127.0.0.1/udp/5000/quic-v1"},
                      std::optional<std::string> extra = std::nullopt) {
    // Two watches carry orders into the task, stop and addresses, and two carry results out,
    // standing and relay address. The session keeps the test's end of each pair, and the inputs
    // below take the other.
    auto [stop_tx, stop_rx] = async::watch(false);
    auto [adv_tx, adv_rx] = async::watch(std::move(addresses));
    auto [standing_tx, standing_rx] = async::watch(std::optional<corvane_tracker_api::Standing>{});
    auto [relay_tx, relay_rx] = async::watch(std::optional<std::string>{});
    // Filled by position, so the order has to follow the fields of Session. The last entry is an
    // empty handle, replaced once the task is spawned with inputs that refer to this session's
    // client, view and tickets.
    auto s = std::unique_ptr<Session>(
        new Session{stop_tx,
                    adv_tx,
                    standing_rx,
                    relay_rx,
                    make_enrollment_view(),
                    corvane_node::relay_ticket_cache::RelayTicketCache::create(),
                    desktop_client(),
                    {}});
    HubPresenceInputs in{.runtime_build = std::string(64, 'c'),
                         .data_dir = data_dir,
                         .served_profile_id = kProfile,
                         .extra_profile_id = std::move(extra),
                         .client = s->client,
                         .advertised = adv_rx,
                         .stop = stop_rx,
                         .enrollment = s->view,
                         .telemetry = telemetry,
                         .relay_tickets = s->tickets,
                         .standing = standing_tx,
                         .relay_addr = relay_tx,
                         .pauses = pauses};
    s->task = spawn_hub_presence(std::move(in));
    // The vector holds pointers, so the reference returned here stays good when a later start_task
    // makes the vector grow.
    sessions.push_back(std::move(s));
    return *sessions.back();
  }

  // Goes through the same cache as desktop_client, so the peer id the tests expect is the one the
  // task registers under.
  InstallationIdentity own_identity() { return identity.get(data_dir, *telemetry).value(); }
  std::string own_peer_id() {
    return corvane_identity::installation::peer_id_for(own_identity().public_key());
  }

  // An enrolled installation of its own, as a second node would be.
  std::shared_ptr<TrackerClient> other_node(std::uint8_t seed_byte) {
    // A seed of 32 equal bytes gives a repeatable identity. The tests use 7 and 9, so the two
    // helper nodes are different installations.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    auto id = InstallationIdentity::from_seed(seed);
    auto c = TrackerClient::create(hub->base_url(), id).value();
    auto token = io.run(steps::enroll(*c, id));
    EXPECT_TRUE(token) << token.error();
    return c;
  }

  // One string for each peer found: the peer id followed by its addresses, separated by single
  // spaces and in the hub's order. Comparing the whole vector therefore also catches a leftover
  // address or a second peer. A failed lookup gives an empty vector, which lets a polling caller
  // simply try again.
  std::vector<std::string> peers_of(const std::shared_ptr<TrackerClient>& c,
                                    const std::string& profile) {
    auto found = io.run(c->lookup(profile, 10));
    std::vector<std::string> out;
    if (!found) return out;
    for (const auto& p : *found) {
      std::string line = p.peer_id;
      for (const auto& a : p.addresses) line += " " + a;
      out.push_back(std::move(line));
    }
    return out;
  }

  // The pattern includes the quote that closes the event name, so counting "lease.earn" does not
  // count "lease.earned" as well.
  std::size_t count_events(std::string_view event) {
    std::size_t n = 0;
    for (const auto& l : lines->lines())
      if (l.find(fmt::format("\"event\":\"{}\"", event)) != std::string::npos) ++n;
    return n;
  }
  // The newest matching log line, or an empty string if the event was not logged; a find on that
  // fails the expectation instead of reading a line that is not there.
  std::string last_event(std::string_view event) {
    std::string found;
    for (const auto& l : lines->lines())
      if (l.find(fmt::format("\"event\":\"{}\"", event)) != std::string::npos) found = l;
    return found;
  }

  testsupport::TempDir home{"presence"};
  // Built from home, so it has to stay declared after it.
  fs::path data_dir = home.path() / "data";
  IdentityCache identity;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> lines;
  IoRunner io;
  std::unique_ptr<testbed::hub::HubService> hub;
  std::string hub_base;
  std::vector<std::unique_ptr<Session>> sessions;
};

// The approval page's own form, as the person at the browser sends it.
void approve_on_verify_page(IoRunner& io, const std::shared_ptr<TrackerClient>& client,
                            const EnrollmentView& pending) {
  // Goes through the verify address and the user code shown in the view, so it also proves that
  // what the person sees is enough to approve the installation. An ASSERT that fails here leaves
  // only this helper.
  auto approved = io.run(steps::approve(*client, pending.verify_url, pending.user_code));
  ASSERT_TRUE(approved) << approved.error();
}

// Follows a new installation all the way: a code is shown, the person approves it, the session is
// stored, the node registers, and heartbeats begin to bring results. Each wait is on an effect of
// the next step, so the order of the assertions is the order of the task's own cycles.
TEST_F(PresenceTest, EnrollsThroughApprovalRegistersAndHeartbeats) {
  auto& s = start_task();
  ASSERT_TRUE(eventually([&] { return s.current().phase == "pending"; }));
  const auto pending = s.current();
  EXPECT_EQ(pending.user_code.size(), 9u);
  EXPECT_EQ(pending.verify_url, hub->base_url() + "/verify");
  EXPECT_FALSE(pending.expires_at.empty());
  EXPECT_EQ(pending.error, "");
  EXPECT_NE(last_event("enroll.pending").find(pending.user_code), std::string::npos);
  EXPECT_FALSE(fs::exists(data_dir / "lease.id"));

  // Checks before the approval are answered "pending": nothing is counted or shown.
  std::this_thread::sleep_for(300ms);
  // With pauses of 50 ms after the code arrives and 200 ms later on, the 300 ms above leave time
  // for a check while the code is still unapproved. The whole view is compared, so a changed
  // message or code would show.
  EXPECT_EQ(s.current(), pending);
  approve_on_verify_page(io, s.client, pending);

  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir / "lease.id"); }));
  // Registration needs a session, so once lease.id is there the approval has been handled and the
  // view can be read without another wait.
  EXPECT_EQ(s.current().phase, "enrolled");
  // The three strings are joined so that one comparison shows each of them to be empty.
  EXPECT_EQ(s.current().user_code + s.current().verify_url + s.current().error, "");
  EXPECT_EQ(count_events("enroll.approved"), 1u);
  EXPECT_EQ(count_events("enroll.error"), 0u);
  const auto token = read_file(data_dir / "session.token");
  // Compared without trimming: the file holds the token exactly as the client uses it.
  EXPECT_EQ(s.client->session(), token);
  EXPECT_EQ(mode_of(data_dir / "session.token"), 0600u);
  EXPECT_EQ(mode_of(data_dir / "lease.id"), 0600u);
  EXPECT_TRUE(read_file(data_dir / "lease.id").starts_with("lease-"));

  // A heartbeat feeds the ticket cache, the standing and the relay address.
  ASSERT_TRUE(eventually([&] { return s.tickets->current().has_value(); }));
  ASSERT_TRUE(eventually([&] { return s.relay_rx.get() == kRelay; }));
  ASSERT_TRUE(eventually([&] { return s.standing_rx.get().has_value(); }));
  // The wait above saw a standing arrive, and each later good heartbeat sends one again, so the
  // value can be read directly here.
  EXPECT_EQ(s.standing_rx.get()->grade, "good");

  // A second node finds this one by its profile, at the advertised address.
  auto second = other_node(7);
  // Equality on the whole list also shows that the node is registered once and with no other
  // address.
  EXPECT_EQ(peers_of(second, kProfile),
            std::vector<std::string>{own_peer_id() + " /ip4/127.0.0.1/udp/5000/quic-v1"});

  // A client built now picks the stored session up.
  EXPECT_EQ(desktop_client()->session(), token);
}

TEST_F(PresenceTest, ALapsedCodeIsReplacedByANewOne) {
  auto o = hub_options();
  // Short enough to lapse during the test, yet long enough for several checks at the 300 ms pause
  // set below.
  o.device_code_ttl = 2s;
  // SetUp has already started a hub with the default lifetime. It is stopped first because the new
  // one opens the same database file.
  hub->stop();
  start_hub(std::move(o));
  auto& s = start_task({300ms, 50ms});
  ASSERT_TRUE(eventually([&] { return s.current().phase == "pending"; }));
  // A copy, so the first code is still at hand after the view has moved on to the next one.
  const auto first = s.current();
  // The lapsed code is answered 401: the view goes back to "enrolling", then shows a new code.
  ASSERT_TRUE(eventually(
      [&] { return s.current().phase == "pending" && s.current().user_code != first.user_code; }));
  EXPECT_EQ(count_events("enroll.error"), 0u);
  // The view may show the new code before its event reaches the log.
  EXPECT_TRUE(eventually([&] { return count_events("enroll.pending") >= 2u; }));
  // Only the new code can still be approved. Codes lapse fast here, so one may lapse between
  // reading it and approving it: then the next one is approved.
  EXPECT_FALSE(hub->approve(first.user_code));
  bool enrolled = false;
  // At most ten codes are tried. The 10 s wait for lease.id is longer than the 2 s a code lives,
  // so when an attempt fails, the code it tried has lapsed and the next round reads a later one.
  for (int attempt = 0; attempt < 10 && !enrolled; ++attempt) {
    ASSERT_TRUE(eventually([&] { return s.current().phase == "pending"; }));
    (void)hub->approve(s.current().user_code);
    enrolled = eventually([&] { return fs::exists(data_dir / "lease.id"); }, 10s);
  }
  EXPECT_TRUE(enrolled);
}

TEST_F(PresenceTest, AnUnreachableHubIsReportedInTheView) {
  // The object is released too, which TearDown allows for. hub_base keeps the old address, so the
  // client is still built for a place where the hub used to be.
  hub->stop();
  hub.reset();
  // Nothing listens at the hub's address any more.
  auto& s = start_task({50ms, 50ms});
  ASSERT_TRUE(eventually([&] { return s.current().phase == "error"; }));
  EXPECT_TRUE(s.current().error.starts_with("device enrollment failed: network: "))
      << s.current().error;
  // The wording is fixed: it names the program's regular 30 s pause although this test runs with
  // 50 ms.
  EXPECT_TRUE(s.current().error.ends_with(" (retrying every 30 s)"));
  // Logged on the first failure and then on every twentieth only.
  ASSERT_TRUE(eventually([&] { return count_events("enroll.error") == 2; }, 120s));
  // The two lines stand for failures 1 and 20. That takes at least nineteen pauses of 50 ms, a
  // little under a second, and the far longer limit above leaves room for slow connection
  // attempts.
  EXPECT_EQ(count_events("enroll.error"), 2u);
}

// Enrolled before the task starts, as at a later launch: session.token is there.
class RegisteredPresenceTest : public PresenceTest {
 protected:
  // Enrolls with the installation's own identity through a separate client, then leaves the token
  // in the file the task's client will read. The newline at the end is deliberate in effect:
  // reading has to trim it, and so does the comparison made when a session is refused.
  void SetUp() override {
    PresenceTest::SetUp();
    auto c = TrackerClient::create(hub->base_url(), own_identity()).value();
    auto token = io.run(steps::enroll(*c, own_identity()));
    ASSERT_TRUE(token) << token.error();
    std::ofstream(data_dir / "session.token") << *token << "\n";
    // Enrolled as a different installation, so lookups go on working when the session of the node
    // under test is revoked.
    observer = other_node(9);
  }
  std::shared_ptr<TrackerClient> observer;
};

TEST_F(RegisteredPresenceTest, RegistersAtOnceAndAgainWhenTheAddressesChange) {
  // Starts with no addresses at all and with a second profile to serve, the two inputs that
  // register_node and its caller treat specially.
  auto& s = start_task({200ms, 50ms}, {}, kOtherProfile);
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir / "lease.id"); }));
  // No enrollment step ran: the view keeps its first phase.
  EXPECT_EQ(s.current(), EnrollmentView::enrolling());
  // With a stored session the cycle skips both enrollment steps and goes straight to registration.
  EXPECT_EQ(count_events("enroll.pending"), 0u);
  // An empty address list registers the placeholder address; the extra profile is served too.
  EXPECT_EQ(peers_of(observer, kProfile),
            std::vector<std::string>{own_peer_id() + " /ip4/0.0.0.0/tcp/0"});
  // A single registration carries both profiles, so the hub gives the same peer and the same
  // address for either of them.
  EXPECT_EQ(peers_of(observer, kOtherProfile), peers_of(observer, kProfile));
  const auto first_lease = read_file(data_dir / "lease.id");
  // A standing comes only with a good heartbeat. Waiting for it makes sure that the addresses
  // change under a lease already in use, not before the first registration is finished.
  ASSERT_TRUE(eventually([&] { return s.standing_rx.get().has_value(); }));

  s.advertised_tx.send({"/ip4/127.0.0.1/udp/6000/quic-v1"});
  ASSERT_TRUE(eventually([&] {
    // The new address has to stand alone: the second registration replaces the list and does not
    // add to it.
    return peers_of(observer, kProfile) ==
           std::vector<std::string>{own_peer_id() + " /ip4/127.0.0.1/udp/6000/quic-v1"};
  }));
  // The hub has the registration before the node has its reply.
  EXPECT_TRUE(eventually([&] { return read_file(data_dir / "lease.id") != first_lease; }));
  // Giving up the old lease because of new addresses is not a failure, so neither error event may
  // appear.
  EXPECT_EQ(count_events("roster.error"), 0u);
  EXPECT_EQ(count_events("heartbeat.error"), 0u);
}

// New addresses (a circuit address won after a heartbeat) are registered without waiting out the
// pause, which here is longer than any test.
TEST_F(RegisteredPresenceTest, NewAddressesCutThePauseShort) {
  // Both pauses are 600 s, so whatever happens after the first registration within the test's
  // limits must come from an interrupted pause.
  auto& s = start_task({600s, 600s});
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir / "lease.id"); }));
  const auto first_lease = read_file(data_dir / "lease.id");
  s.advertised_tx.send({"/ip4/127.0.0.1/udp/5000/quic-v1", "/ip4/127.0.0.1/udp/7/quic-v1"});
  ASSERT_TRUE(eventually([&] {
    // The two addresses appear in the order in which they were sent, which also shows that the
    // list is passed on whole.
    return peers_of(observer, kProfile) ==
           std::vector<std::string>{own_peer_id() + " /ip4/127.0.0.1/udp/5000/quic-v1" +
                                    " /ip4/127.0.0.1/udp/7/quic-v1"};
  }));
  EXPECT_TRUE(eventually([&] { return read_file(data_dir / "lease.id") != first_lease; }));
  // Stop still ends the task during the pause that follows.
  s.stop_tx.send(true);
  // 30 s against a pause of 600 s: the task can only finish in time if the stop signal wakes it.
  EXPECT_TRUE(s.ended_within(30s));
}

// Covers the way back from a refused session. The failed heartbeat drops the lease id, the next
// cycle tries to register and is refused with 403, and only that refusal clears the session, the
// token file and lease.id. The cycle after it asks for a new device code.
TEST_F(RegisteredPresenceTest, ARevokedSessionIsDroppedAndEnrollmentStartsAgain) {
  auto& s = start_task();
  // The first standing proves that a heartbeat has succeeded, so the revocation below meets a node
  // that is registered and beating.
  ASSERT_TRUE(eventually([&] { return s.standing_rx.get().has_value(); }));
  ::testing::internal::CaptureStderr();
  // Exactly one session is expected to go: the one SetUp created. The observer belongs to another
  // installation and is not touched.
  ASSERT_EQ(hub->revoke_sessions(
                corvane_identity::installation::installation_id_for(own_identity().public_key())),
            1);
  // The heartbeat is refused, the registration that follows too: back to enrollment.
  ASSERT_TRUE(eventually([&] { return s.current().phase == "pending"; }));
  // The capture can end here because the refusal is written to stderr before the cycle that
  // fetches the new code, so a pending view means the line is already there.
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvane-desktop: roster: api 403 session_revoked: "), std::string::npos)
      << err;
  // The client in use forgets the session as well, not just the file, or the running task would go
  // on sending the refused token.
  EXPECT_FALSE(s.client->session().has_value());
  // The refused token and the registration made with it are not offered again.
  EXPECT_FALSE(fs::exists(data_dir / "session.token"));
  EXPECT_FALSE(fs::exists(data_dir / "lease.id"));
  // One only: the failure empties the lease id, so the next cycle registers instead of sending
  // another heartbeat.
  EXPECT_EQ(count_events("heartbeat.error"), 1u);
  // The attempt number is logged as a string, hence the quotes around the 1.
  EXPECT_NE(last_event("roster.error").find("\"attempt\":\"1\""), std::string::npos);

  // The same client enrolls again, with no restart of the task, and a new lease.id shows that
  // registration followed.
  approve_on_verify_page(io, s.client, s.current());
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir / "lease.id"); }));
  EXPECT_NE(read_file(data_dir / "session.token"), "");
}

TEST_F(RegisteredPresenceTest, StopEndsTheTaskDuringItsPause) {
  // Pauses of 600 s put the task to sleep for the rest of the test once its first cycle is done,
  // so that stopping it has to cut a pause short.
  auto& s = start_task({600s, 600s});
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir / "lease.id"); }));
  s.stop_tx.send(true);
  EXPECT_TRUE(s.ended_within(30s));

  // A sender that goes away ends it as well.
  fs::remove(data_dir / "lease.id");
  // lease.id was removed first, so the wait below is for the registration of this second session
  // and is not met by the file the first one left. Both sessions use the same data_dir and the
  // same stored token.
  auto& t = start_task({600s, 600s});
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir / "lease.id"); }));
  { auto gone = std::move(t.stop_tx); }
  // The block above moved the sender into a local that was destroyed at its end. The watch thus
  // closed without a value being sent, which the pause has to treat like a stop.
  EXPECT_TRUE(t.ended_within(30s));
}

// Switching hosting off must not leave traces of a registration whose answer is still to come. The
// task is cancelled while it waits for that answer, before the code that would write lease.id.
TEST_F(RegisteredPresenceTest, HostingOffDuringARegistrationAbandonsIt) {
  testbed::hub::Faults slow;
  // Only the registration path is slowed down, so the task is held at exactly that request.
  slow.delay = 3s;
  slow.paths = {"/api/v1/peers/register"};
  hub->set_faults(slow);
  auto& s = start_task();
  std::this_thread::sleep_for(500ms);  // the registration is on its way
  // The same order as the hosting switch uses: signal first, then abort. The signal alone would be
  // seen only when the current cycle is over.
  s.stop_tx.send(true);
  s.task.abort();
  EXPECT_TRUE(s.ended_within(30s));
  // The answer is due 3 s after the request, and by now more than 4.5 s have passed since the task
  // was started. A registration that had lived on would have written its file.
  std::this_thread::sleep_for(4s);  // past the hub's answer
  EXPECT_FALSE(fs::exists(data_dir / "lease.id"));
}

// Heartbeat replies exactly as a case needs them, from the scripted hub.
TEST_F(PresenceTest, HeartbeatRepliesFeedTheWatches) {
  // Unlike the testbed hub from SetUp, this one answers with whatever was last set for a path and
  // keeps the requests it received. It is told to serve just the two paths the task needs once it
  // has a session.
  auto scripted = testbed::hub::HubServer::start(
                      io.executor(), TestCa::server_context(TestCa::shared().issue_localhost()),
                      {"/api/v1/peers/register", "/api/v1/peers/heartbeat"})
                      .value();
  scripted->trust_installation(own_identity().public_key());
  // Clients built from here on go to the scripted hub.
  hub_base = scripted->base_url();
  // A stored token, whatever its text, makes the task skip enrollment and register in its first
  // cycle.
  std::ofstream(data_dir / "session.token") << "tok";
  // Adds one for each request whose path matches, as the comparison yields 0 or 1. The count
  // covers the hub's whole life, so later checks compare against an earlier count.
  auto count = [&](std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : scripted->requests()) n += r.path == path;
    return n;
  };
  const std::string relay = "/ip4/10.0.0.1/udp/1/quic-v1/p2p/R";
  // A registration without a lease id is tried again in the next cycle.
  scripted->reply("/api/v1/peers/register", {200, "{}"});
  auto& s = start_task({100ms, 50ms});
  // The second request shows that the first reply, although its status was 200, was not taken for
  // a finished registration.
  ASSERT_TRUE(eventually([&] { return count("/api/v1/peers/register") >= 2; }));
  EXPECT_FALSE(fs::exists(data_dir / "lease.id"));
  EXPECT_EQ(count("/api/v1/peers/heartbeat"), 0u);

  scripted->reply("/api/v1/peers/register", {200, R"({"leaseId":"L1"})"});
  scripted->reply(
      "/api/v1/peers/heartbeat",
      {200,
       R"({"leaseExpiresAt":"2030-01-01T00:00:00Z","relayAddr":"  )" + relay +
           R"(  ","standing":{"grade":"good","served_tok_per_sec":1,"served_tokens_decayed":2,"strikes":0}})"});
  // The address was sent with two spaces on either side, and is expected here without them.
  ASSERT_TRUE(eventually([&] { return s.relay_rx.get() == relay; }));
  ASSERT_TRUE(eventually([&] { return s.standing_rx.get().has_value(); }));
  EXPECT_EQ(read_file(data_dir / "lease.id"), "L1");
  // Marks the address as seen, so that has_changed further down reports only what was published
  // after this point.
  s.relay_rx.mark_unchanged();
  for (const auto& r : scripted->requests()) {
    if (r.path != "/api/v1/peers/heartbeat") continue;
    // Pins the body as sent, with its keys in alphabetical order. The fixed arguments of
    // send_heartbeat appear here as one free slot, an empty queue and not draining, and the served
    // profile is the only active one.
    EXPECT_EQ(r.body, R"({"activeProfiles":[")" + kProfile +
                          R"("],"draining":false,"freeSlots":1,"leaseId":"L1","queueMs":0})");
  }

  // The same address again publishes nothing; a malformed one leaves it; no standing clears it.
  for (std::string_view bad : {R"("/ip4/10.0.0.9 x")", R"("ip4/10.0.0.9")", R"("")"}) {
    const auto beats = count("/api/v1/peers/heartbeat");
    scripted->reply("/api/v1/peers/heartbeat",
                    {200, fmt::format(R"({{"leaseExpiresAt":"t","relayAddr":{}}})", bad)});
    // Two more requests, not one: the task sends the second only after it has handled the reply to
    // the first, so by then a malformed address has been through the check. The doubled braces
    // above are how fmt writes a single one.
    ASSERT_TRUE(eventually([&] { return count("/api/v1/peers/heartbeat") >= beats + 2; }));
    EXPECT_EQ(s.relay_rx.get(), relay);
    // These replies carry no standing, and the empty value is published in place of the earlier
    // grade.
    EXPECT_FALSE(s.standing_rx.get().has_value());
  }
  // Covers the repeated good address as well as the three malformed ones: none of them woke the
  // receiver.
  EXPECT_EQ(s.relay_rx.has_changed(), false);

  // A reply without leaseExpiresAt fails the heartbeat: the next cycle registers again.
  const auto registrations = count("/api/v1/peers/register");
  scripted->reply("/api/v1/peers/heartbeat", {200, R"({"relayAddr":"/x"})"});
  ASSERT_TRUE(eventually([&] { return count("/api/v1/peers/register") > registrations; }));
  // The address "/x" would be acceptable on its own, but the reply as a whole was refused, so
  // nothing in it is passed on.
  EXPECT_EQ(s.relay_rx.get(), relay);
  EXPECT_GE(count_events("heartbeat.error"), 1u);
}

TEST(PresenceRules, TheVerifyAddressMustBeTheHubsOwn) {
  struct Case {
    std::string_view url, hub;
    bool kept;
  } cases[] = {
      {"https://hub.example/verify", "https://hub.example", true},
      {"https://hub.example:8443/verify", "https://hub.example", true},
      {"https://evil.example/verify", "https://hub.example", false},
      {"http://hub.example/verify", "https://hub.example", false},
      {"http://127.0.0.1:9/verify", "http://127.0.0.1:9", true},
      {"http://127.0.0.1:9/verify", "https://127.0.0.1:9", true},
      {"javascript:alert(1)", "https://hub.example", false},
      {"https://hub.example/ver ify", "https://hub.example", false},
      {"", "https://hub.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trusted_verify_url(c.url, c.hub), c.kept ? std::string(c.url) : "") << c.url;
}

TEST(PresenceRules, RelayAddressesAreTrimmedAndChecked) {
  // Only white space at the two ends is trimmed. In the bad cases it stands inside the address,
  // once as U+00A0, which takes two bytes in UTF-8 and would be missed by a check for ASCII
  // spaces.
  EXPECT_EQ(accepted_relay_addr("  /ip4/1.2.3.4/udp/1/quic-v1 \n"), "/ip4/1.2.3.4/udp/1/quic-v1");
  for (std::string_view bad : {"", "   ", "ip4/1.2.3.4", "/ip4/1.2.3.4 /udp/1", "/ip4/\u00a0x"})
    EXPECT_EQ(accepted_relay_addr(bad), std::nullopt) << bad;
}

TEST_F(PresenceTest, TheSessionTokenFileIsReadTrimmed) {
  // What the file holds, if it exists, and the session a client should read from it. A missing,
  // empty or blank file and one that is not valid UTF-8 give no session; they are not errors that
  // stop the client from being built.
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> session;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"tok-1\n", "tok-1"},           {" \n\t ", std::nullopt},
      {"", std::nullopt},           {"tok-\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so a case without content really runs with no file.
    fs::remove(data_dir / "session.token");
    if (c.file) std::ofstream(data_dir / "session.token") << *c.file;
    EXPECT_EQ(desktop_client()->session(), c.session) << c.file.value_or("(none)");
  }
  // A client keeps what it read: one built before a new token was stored does not see it.
  auto before = desktop_client();
  ASSERT_TRUE(write_owner_only(data_dir, "session.token", "tok-2"));
  // This client was built while the file still held the last case's invalid bytes, so it has no
  // session even though a good token is stored by now. A running task is in the same position.
  EXPECT_EQ(before->session(), std::nullopt);
  EXPECT_EQ(desktop_client()->session(), "tok-2");
}

// The result of the first attempt to load the identity stays in the cache, failures included.
// Clients built later from that cache therefore agree on one outcome, even after the cause on disk
// is gone.
TEST(PresenceRules, AFailedIdentityStaysFailedForEveryClient) {
  testsupport::TempDir home("presence-id");
  fs::create_directories(home.path() / "identity.seed");  // a directory: cannot be read as a key
  IdentityCache cache;
  auto telemetry = corvane_telemetry::Telemetry::memory().first;
  auto first =
      async::block_on(tracker_client("https://127.0.0.1:1", home.path(), telemetry, cache));
  // Two results are nested here: the outer one says that the coroutine ran to its end, the inner
  // one whether a client was built.
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  fs::remove(home.path() / "identity.seed");
  auto second =
      async::block_on(tracker_client("https://127.0.0.1:1", home.path(), telemetry, cache));
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error(), first->error());
}

// ---- lease earning

// Where lease earning keeps its lease and class, and its identity cell and telemetry.
struct Leases {
  // The context points into this object, at slots, so a Leases has to stay where it was built.
  // Copying or moving it would leave the copy pointing at the old slots.
  MemoryLeaseSlots slots;
  LeaseContext context;
  Leases(IdentityCache& identity, std::shared_ptr<corvane_telemetry::Telemetry> t)
      : context{std::move(t), &identity, &slots} {}
};

std::optional<std::string> capacity_class_of(const Leases& leases) {
  return leases.slots.capacity_class();
}

// What a serving node does with a lease a peer presents, on this testbed's hub key.
bool serving_accepts(const std::string& token, const std::string& hub_key_hex,
                     const std::string& peer_id) {
  // A key that cannot be parsed gives a plain false, while a refused lease also records the reason
  // as a test failure, so the log explains why the caller's assertion did not hold.
  auto policy = corvane_node::serving::LeasePolicy::from_hex(hub_key_hex);
  if (!policy) return false;
  auto checked = policy->check(token, kProfile, peer_id);
  if (!checked) ADD_FAILURE() << "refused: " << checked.error().to_string();
  return checked.has_value();
}

// Runs the whole exchange with real parts: the hub issues the challenge and the lease, a node's
// gateway answers the probe, and a serving node's policy judges the result. After that it moves
// the time passed to earn_lease, without waiting, to check when a lease is reused and when it is
// earned again.
TEST_F(RegisteredPresenceTest, EarnsALeaseThatAServingNodeAccepts) {
  auto& s = start_task();
  ASSERT_TRUE(eventually([&] { return s.standing_rx.get().has_value(); }));
  // Registered: the task stops here, so the hub failures below cannot make it register anew.
  s.stop_tx.send(true);
  // lease.id stays behind after the task has ended, and that file is what lease earning works
  // from.
  ASSERT_TRUE(s.ended_within(30s));

  // A real node on a tiny model: its gateway answers the probe with the engine.
  auto model = testbed::tiny_model::TempModel::create(
                   {.seed = 1, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                   .value();
  // The sender has to live until the end of the test; it is what asks the node to stop.
  auto [node_stop, node_rx] = async::watch(false);
  auto started = async::block_on(corvane_node::Node::start(
      corvane_node::testing::engine_node_config(home.path() / "node",
                                                fs::path(CORVANE_ENGINE_DIR) / "llama-server",
                                                model.path(), kProfile),
      node_rx));
  ASSERT_TRUE(started && *started) << (started ? (*started).error().to_string() : "task");
  auto node = std::move(**started);
  const auto gateway = node.gateway_addr.to_string();

  Leases leases(identity, telemetry);
  // The time is a parameter, so the cases below can jump minutes ahead at no cost.
  auto earn = [&](const std::string& profile, std::uint64_t at) {
    return async::block_on(earn_lease(leases.context, hub_base, data_dir, gateway, profile, at))
        .value();
  };
  const auto t0 = now_ms();
  auto token = earn(kProfile, t0);
  ASSERT_TRUE(token) << last_event("lease.earn");
  ASSERT_TRUE(serving_accepts(*token, hub->public_key_hex(), own_peer_id()));
  auto lease = corvane_eligibility::lease::EligibilityLease::from_wire(*token).value();
  EXPECT_EQ(lease.model_profile_id, kProfile);
  EXPECT_EQ(lease.peer_id, own_peer_id());
  // The class comes from the completed challenge and is stored beside the lease, not read out of
  // the token.
  EXPECT_EQ(capacity_class_of(leases), "cpu");
  // (the telemetry's redactor masks the id's long hex part)
  EXPECT_NE(last_event("lease.earned").find("\"profile\":\"cvp1:"), std::string::npos)
      << last_event("lease.earned");
  EXPECT_NE(last_event("lease.earned").find("\"challenge_ms\":\""), std::string::npos);

  // Within 270 s the same lease comes back with no request at all: the hub failing every
  // request changes nothing.
  auto failing = hub->faults();
  // Starts from the hub's current faults and changes only the status, so each request is now
  // answered with 500.
  failing.status = 500;
  hub->set_faults(failing);
  // 269 s after the first lease is still inside the 270 s. The same token comes back, which with a
  // failing hub can only be the cached one.
  EXPECT_EQ(earn(kProfile, t0 + 269'000), token);
  EXPECT_EQ(count_events("lease.earn"), 0u);
  // Past that it is earned afresh.
  EXPECT_EQ(earn(kProfile, t0 + 271'000), std::nullopt);
  EXPECT_NE(last_event("lease.earn").find("\"reason\":\"challenge_refused\""), std::string::npos);
  hub->set_faults({});
  auto fresh = earn(kProfile, t0 + 271'000);
  ASSERT_TRUE(fresh);
  // A different token proves that a new exchange took place.
  EXPECT_NE(fresh, token);
  ASSERT_TRUE(serving_accepts(*fresh, hub->public_key_hex(), own_peer_id()));

  // A lease the hub issued already lapsed is not handed out again, whatever the 270 s say.
  testbed::hub::Faults lapsed;
  // The hub goes on answering normally, but the lease it issues has already expired.
  lapsed.lease = testbed::hub::Faults::Record::expired;
  hub->set_faults(lapsed);
  // The last lease was earned at t0 + 271 s, so its 270 s end at t0 + 541 s. 600 s from now lies
  // beyond that, and the next call has to ask the hub.
  const auto t1 = now_ms() + 600'000;  // past the cached lease
  auto stale = earn(kProfile, t1);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(corvane_node::serving::LeasePolicy::from_hex(hub->public_key_hex())
                  ->check(*stale, kProfile, own_peer_id())
                  .error()
                  .to_string()
                  .find("expired") != std::string::npos);
  hub->set_faults(failing);
  // Only one second after the stale lease was earned, its age alone would allow reuse. The empty
  // result shows that the lease's own expiry is looked at too and that the hub was asked again.
  EXPECT_EQ(earn(kProfile, t1 + 1'000), std::nullopt);
  hub->set_faults({});

  // The node is stopped and waited for while the model's files still exist, since the model was
  // created before the node and is destroyed after it.
  node_stop.send(true);
  async::block_on(std::move(node).stopped()).value();
}

// The scripted hub and a stand-in gateway answer each step as a case needs.
class LeaseFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCa::shared();
    setenv("CVP_DNS", "system", 1);
  }
  void SetUp() override {
    fs::create_directories(data_dir);
    auto [t, ring] = corvane_telemetry::Telemetry::memory();
    lines = ring;
    // Built in place, because the context inside keeps a pointer to its neighbour and to the
    // fixture's identity cache.
    leases.emplace(identity, t);
    auto server = testbed::hub::HubServer::start(
        io.executor(), TestCa::server_context(TestCa::shared().issue_localhost()),
        std::vector<std::string>{"/api/v1/peers/challenge/start",
                                 "/api/v1/peers/challenge/complete", "/api/v1/peers/lease"});
    ASSERT_TRUE(server);
    hub = std::move(*server);
    // The key comes from the same cache that lease earning uses, so the hub knows the installation
    // before its first request arrives.
    hub->trust_installation(identity.get(data_dir, *t).value().public_key());

    platform::http::Router router;
    router.route(
        "POST", "/v1/chat/completions",
        [this](platform::http::ServerRequest) -> async::awaitable<platform::http::ServerResponse> {
          // The status and body are read when a request comes in, so a case changes the gateway's
          // answer by assigning the two fields, with no restart.
          co_return platform::http::ServerResponse::text(gateway_status, gateway_body,
                                                         "application/json");
        });
    // Port 0 lets the system choose a free one; gateway_addr reads back which it was.
    auto bound = platform::http::Server::bind(io.executor(), "127.0.0.1", 0, router);
    ASSERT_TRUE(bound);
    gateway = std::make_unique<platform::http::Server>(std::move(*bound));
    gateway->start();
  }

  std::optional<std::string> earn(std::string gateway_addr) {
    return async::block_on(earn_lease(leases->context, hub->base_url(), data_dir,
                                      std::move(gateway_addr), kProfile, now_ms()))
        .value();
  }
  std::string gateway_addr() const { return "127.0.0.1:" + std::to_string(gateway->port()); }
  // The last refusal as "reason | detail", the form the table's expected texts use. It is empty if
  // nothing has been refused. The event name is matched with its closing quote, so a success
  // logged as "lease.earned" is not picked up.
  std::string last_refusal() const {
    std::string found;
    for (const auto& l : lines->lines())
      if (l.find("\"event\":\"lease.earn\"") != std::string::npos) found = l;
    if (found.empty()) return found;
    auto v = json::parse(found).as_object();
    return std::string(v.at("reason").as_string()) + " | " +
           std::string(v.at("detail").as_string());
  }

  testsupport::TempDir home{"lease"};
  fs::path data_dir = home.path() / "data";
  IdentityCache identity;
  std::shared_ptr<corvane_telemetry::MemSink> lines;
  std::optional<Leases> leases;
  IoRunner io;
  std::unique_ptr<testbed::hub::HubServer> hub;
  std::unique_ptr<platform::http::Server> gateway;
  std::uint16_t gateway_status = 200;
  std::string gateway_body = R"({"choices":[{"message":{"content":"ok"}}]})";
};

TEST_F(LeaseFailureTest, EachFailureIsLoggedWithItsReason) {
  using Reply = testbed::hub::Reply;
  // The defaults describe an exchange in which everything works until the lease itself, which is
  // denied with 403. A case overrides just what should fail, and a failure that went unnoticed
  // would end as "lease_denied" instead of the reason the case expects.
  struct Case {
    std::string name;
    std::optional<std::string> lease_id = "lease-1";
    std::uint16_t gateway_status = 200;
    std::string gateway_body = R"({"choices":[{"message":{"content":"ok"}}]})";
    bool gateway_closed = false;
    Reply start = {200, R"({"challengeId":"ch-1"})"};
    Reply complete = {200, R"({"capacityClass":"gpu_mid"})"};
    Reply lease = {403, R"({"error":{"code":"no_challenge","message":"m","retryable":false}})"};
    // Compared as a prefix, because some details end in an error text from a library or the
    // system.
    std::string expected;  // the reason, " | ", and the detail (a prefix of it)
  } cases[] = {
      {.name = "no file",
       .lease_id = std::nullopt,
       .expected = "no_lease_id | lease.id missing \u2014 register first"},
      {.name = "blank file", .lease_id = " \n", .expected = "no_lease_id | lease.id empty"},
      {.name = "gateway down",
       .gateway_closed = true,
       .expected = "challenge_engine | local gateway: "},
      {.name = "gateway body",
       .gateway_body = "<html>",
       .expected = "challenge_engine | local gateway body: "},
      {.name = "gateway refusal",
       .gateway_status = 503,
       .gateway_body = R"({"error":{"code":"x"}})",
       .expected = "challenge_engine | local gateway error: x"},
      {.name = "no choices",
       .gateway_body = R"({"choices":[]})",
       .expected = "challenge_engine | local gateway error: no_choices"},
      {.name = "no challenge id",
       .start = {200, "{}"},
       .expected = "challenge_refused | no challengeId in response"},
      {.name = "start refused",
       .start = {401, R"({"error":{"code":"invalid_lease","message":"gone","retryable":false}})"},
       .expected = "challenge_refused | api 401 invalid_lease: gone (retryable=false)"},
      {.name = "complete refused",
       .complete = {500, "{}"},
       .expected = "challenge_refused | http 500"},
      {.name = "lease denied",
       .expected = "lease_denied | api 403 no_challenge: m (retryable=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what the previous one left in the file has to go before the
    // next is set up.
    fs::remove(data_dir / "lease.id");
    if (c.lease_id) std::ofstream(data_dir / "lease.id") << *c.lease_id;
    gateway_status = c.gateway_status;
    gateway_body = c.gateway_body;
    hub->reply("/api/v1/peers/challenge/start", c.start);
    hub->reply("/api/v1/peers/challenge/complete", c.complete);
    hub->reply("/api/v1/peers/lease", c.lease);
    EXPECT_EQ(earn(c.gateway_closed ? "127.0.0.1:1" : gateway_addr()), std::nullopt);
    EXPECT_TRUE(last_refusal().starts_with(c.expected)) << last_refusal();
  }
  // The completed challenge's class is kept even though the lease was denied.
  EXPECT_EQ(capacity_class_of(*leases), "gpu_mid");
}

TEST_F(LeaseFailureTest, AChallengeWithoutAClassStillEarnsTheLease) {
  // Written with a newline at the end, which must not reach the hub; the completion's leaseId is
  // checked for that below.
  std::ofstream(data_dir / "lease.id") << "lease-1\n";
  hub->reply("/api/v1/peers/challenge/start", {200, R"({"challengeId":"ch-9"})"});
  hub->reply("/api/v1/peers/challenge/complete", {200, R"({"capacityClass":"gpu_high"})"});
  hub->reply("/api/v1/peers/lease", {200, R"({"token":"not-a-lease-but-a-token"})"});
  // The token is handed back as the hub sent it. Lease earning does not insist that it can be
  // parsed as a lease.
  EXPECT_EQ(earn(gateway_addr()), "not-a-lease-but-a-token");
  EXPECT_EQ(capacity_class_of(*leases), "gpu_high");
  // What the hub was sent: the trimmed lease id, the probe's time in both timings.
  std::optional<json::object> completion;
  for (const auto& r : hub->requests())
    if (r.path == "/api/v1/peers/challenge/complete") completion = json::parse(r.body).as_object();
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->at("leaseId"), "lease-1");
  EXPECT_EQ(completion->at("challengeId"), "ch-9");
  const auto& timings = completion->at("timings").as_object();
  // Both members carry the same measurement, so they have to be equal whatever the probe took.
  EXPECT_EQ(timings.at("firstTokenMs"), timings.at("totalMs"));

  // A later exchange for another profile replaces the cache; a class left out is unset.
  hub->reply("/api/v1/peers/challenge/complete", {200, "{}"});
  hub->reply("/api/v1/peers/lease", {200, R"({"token":"second"})"});
  // Asked for the other profile, so the token cached a moment ago for kProfile must not be
  // returned.
  EXPECT_EQ(async::block_on(earn_lease(leases->context, hub->base_url(), data_dir, gateway_addr(),
                                       kOtherProfile, now_ms()))
                .value(),
            "second");
  // The earlier "gpu_high" is gone: the new exchange brought no class, and the old one is not
  // carried over to it.
  EXPECT_EQ(capacity_class_of(*leases), std::nullopt);
}

TEST(LeaseEarning, AnIdentityThatFailedToLoadIsTheReason) {
  testsupport::TempDir home("lease-id");
  // A directory where the key file belongs makes loading the identity fail.
  fs::create_directories(home.path() / "identity.seed");
  // With a lease id in place, a missing registration cannot be the reason that gets logged.
  std::ofstream(home.path() / "lease.id") << "lease-1";
  IdentityCache cache;
  auto [t, ring] = corvane_telemetry::Telemetry::memory();
  Leases leases(cache, t);
  auto got = async::block_on(earn_lease(leases.context, "https://127.0.0.1:1", home.path(),
                                        "127.0.0.1:1", kProfile, now_ms()));
  ASSERT_TRUE(got);
  // The failure is not passed to the caller as an error: it gets no token, and the reason is found
  // only in the log.
  EXPECT_EQ(*got, std::nullopt);
  ASSERT_FALSE(ring->lines().empty());
  EXPECT_NE(ring->lines().back().find("\"reason\":\"tracker_client\""), std::string::npos);
}

}  // namespace
}  // namespace corvane_desktop::presence
