// The remote chat roads between real nodes on this machine: each a hosting desktop state in its
// own data directory (engine program, tiny model, QUIC listener, hub registration) against the
// testbed hub. A and B host profile P, C hosts profile Q. A's turns stream from B (receipt to
// the hub and the local job accounting), fall back to A's own engine once B is gone, go to C
// on the other-profile road, and are judged by C or by A's own model.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "corvane_desktop/chat/chat_remote.hpp"
#include "corvane_desktop/chat/remote_select.hpp"
#include "corvane_desktop/chat_commands.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/hosting_switch.hpp"
#include "corvane_desktop/lease_slots.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_store/test_support.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/client.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"
#include "testsupport/corvane_desktop/reach.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::chat;

using namespace corvane_desktop::common;
namespace {

using preset::ExecutionPreset;

// One hosting node: its own shell application, desktop state, identity cell and data directory.
struct HostNode {
  fs::path dir;
  IdentityCache identity;
  platform::shell::AppHandle app;
  std::shared_ptr<DesktopState> state;

  template <class F>
  auto with_inner(F f) {
    return platform::async::block_on(
               [&]() -> platform::async::awaitable<decltype(f(std::declval<Inner&>()))> {
                 auto inner = co_await state->inner.lock();
                 co_return f(*inner);
               }())
        .value();
  }

  void start(fs::path where, const std::string& model_hub, const std::string& hub,
             const std::string& profile, bool carriage = true) {
    dir = std::move(where);
    fs::create_directories(dir);
    platform::shell::Config config;
    config.version = "0.2.42";
    app = std::make_shared<platform::shell::App>(
        config, std::make_unique<platform::shell::testsupport::RecordingBackend>());
    state =
        platform::async::block_on(
            DesktopState::create({.data_dir = dir, .model_hub = model_hub, .identity = &identity}))
            .value();
    app->manage(state);
    with_inner([&](Inner& i) {
      i.tracker = hub;
      i.privacy_accepted = true;
      i.profile_id = profile;
      i.allow_content_carriage = carriage;
      return 0;
    });
  }

  std::string peer_id() {
    return corvane_identity::installation::peer_id_for(
        identity.get(dir, *state->telemetry)->public_key());
  }
  std::string gateway() {
    return with_inner([](Inner& i) { return i.running_node->node.gateway_addr.to_string(); });
  }
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor() {
    return with_inner([](Inner& i) { return i.running_node->node.executor; });
  }
  std::shared_ptr<corvane_tracker_api::TrackerClient> client(const std::string& hub) {
    return platform::async::block_on(tracker_client(hub, dir, state->telemetry, identity))
        .value()
        .value();
  }
  std::vector<std::string> log(std::string_view event) const {
    std::vector<std::string> out;
    std::ifstream in(dir / "logs/node.jsonl");
    const auto needle = fmt::format("\"event\":\"{}\"", event);
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
};

// The value of `key` in one JSON log line.
std::string field(const std::string& line, std::string_view key);

class RemoteRoads : public ::testing::Test {
 protected:
  platform::shell::testsupport::TempDir home{"remote-roads"};
  IoRunner io;
  std::unique_ptr<ModelHub> models;
  std::unique_ptr<testbed::hub::HubService> hub;
  Model p_model = tiny_model("org/tiny-p");
  Model q_model = tiny_model("org/tiny-q");
  std::string p = p_model.manifest.derive_profile_id();
  std::string q = q_model.manifest.derive_profile_id();
  HostingPlaces places{
      .engines = catalogue::EngineDirs{fs::path(CORVANE_ENGINE_DIR).parent_path(), std::nullopt},
      .engine_threads = 1,
      .gateway_port = 0};
  HostNode a, b, c;

  static HubFile file_of(const Model& m) {
    HubFile f;
    f.repo = m.manifest.hf_repo();
    f.revision = kRevision;
    f.path = "model.gguf";
    f.bytes = m.bytes;
    return f;
  }

  void SetUp() override {
    models = std::make_unique<ModelHub>(io.executor(),
                                        std::vector<HubFile>{file_of(p_model), file_of(q_model)});
    auto q_entry = local_entry(q_model.manifest);
    q_entry["display_name"] = "Tiny Q";
    testbed::hub::HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    o.catalog_profiles = json::array{local_entry(p_model.manifest), q_entry};
    hub = testbed::hub::HubService::start(io.executor(), std::move(o)).value();
  }
  void TearDown() override {
    for (auto* n : {&a, &b, &c})
      if (n->state) (void)switch_off(*n);
  }

  HostingResult switch_off(HostNode& n) {
    return platform::async::block_on(set_hosting_inner(n.app, n.state, false, places)).value();
  }

  // Hosting on, the installation approved, registered and listed for its profile.
  // `carriage` off: the node refuses family sessions, so a same-profile turn runs on the remote
  // executor.
  void host(HostNode& n, const std::string& name, const std::string& profile,
            bool carriage = true) {
    n.start(home.path() / name, models->base_url(), hub->base_url(), profile, carriage);
    auto on = platform::async::block_on(set_hosting_inner(n.app, n.state, true, places)).value();
    ASSERT_TRUE(on.has_value()) << on.error().to_string();
    const auto view = n.with_inner([](Inner& i) { return i.running_node->enrollment; });
    ASSERT_TRUE(approve_and_register(*hub, view, n.dir));
    const auto me = n.peer_id();
    auto client = n.client(hub->base_url());
    ASSERT_TRUE(eventually([&] {
      auto peers = platform::async::block_on(client->lookup(profile, 10)).value();
      if (!peers) return false;
      for (const auto& e : *peers)
        if (e.peer_id == me && !e.addresses.empty()) return true;
      return false;
    })) << name
        << " never listed";
  }

  std::optional<std::string> lease_for_turn(HostNode& n, const std::string& profile) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return platform::async::block_on(earn_lease(*n.state, hub->base_url(), n.dir, n.gateway(),
                                                profile, static_cast<std::uint64_t>(now)))
        .value();
  }

  // What a road streamed to the page, in order.
  struct Deltas {
    std::mutex m;
    std::string text;
    std::size_t pieces = 0;
    DeltaEmitter sink() {
      return [this](std::string_view d) {
        std::lock_guard g(m);
        text += d;
        ++pieces;
      };
    }
  };

  // The testbed hub leases only profiles a registration hosts after a capacity challenge: `n`
  // registers once more, for P and Q, answers the challenge for Q and keeps that lease id.
  void register_for_p_and_q(HostNode& n) {
    const auto me = n.peer_id();
    auto client = n.client(hub->base_url());
    const auto listed = platform::async::block_on(client->lookup(p, 10)).value().value();
    std::vector<std::string> addrs;
    for (const auto& e : listed)
      if (e.peer_id == me) addrs = e.addresses;
    const auto identity = n.identity.get(n.dir, *n.state->telemetry).value();
    auto reg = platform::async::block_on(
                   testbed::hub::steps::register_node(*client, identity, addrs, {p, q}))
                   .value();
    ASSERT_TRUE(reg.has_value()) << reg.error();
    auto q_lease = platform::async::block_on(testbed::hub::steps::earn_lease(*client, *reg, q)).value();
    ASSERT_TRUE(q_lease.has_value()) << q_lease.error();
    write_text(n.dir / "lease.id", *reg + "\n");
  }

  // The job accounting rows of `n` as (request id, peer id, profile id); the node's own store
  // connection may hold the file, so a busy one is waited for.
  static std::vector<std::vector<std::string>> accounting(const HostNode& n) {
    auto db = corvane_store::testing::raw_open(n.dir / "state.sqlite");
    (void)db.set_busy_timeout(30000);
    return corvane_store::testing::raw_rows(
        db, "SELECT request_id, peer_id, profile_id FROM job_accounting ORDER BY request_id");
  }

  // A's one receipt of a leased answer: accepted by the hub and in A's job accounting under
  // `peer` and `profile`, its request id starting with `prefix`.
  void expect_one_receipt(const std::string& peer, const std::string& profile,
                          std::string_view prefix) {
    ASSERT_TRUE(
        eventually([&] { return !a.log("chat.receipt").empty() && !accounting(a).empty(); }));
    const auto receipts = a.log("chat.receipt");
    ASSERT_EQ(receipts.size(), 1U);
    EXPECT_EQ(field(receipts[0], "peer"), peer) << receipts[0];
    EXPECT_EQ(field(receipts[0], "reason"), "accepted") << receipts[0];
    const auto rows = accounting(a);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_TRUE(rows[0][0].starts_with(prefix)) << rows[0][0];
    EXPECT_EQ(rows[0][1], peer);
    EXPECT_EQ(rows[0][2], profile);
  }

  std::optional<json::object> same_profile_turn(Deltas& deltas, std::optional<std::string> lease,
                                                ExecutionPreset preset = ExecutionPreset::fast) {
    return platform::async::block_on(try_swarm_chat(*chat_state(*a.state), std::move(lease), 24,
                                                    hub->base_url(), a.dir, p, a.executor(),
                                                    {{"user", "hello there"}}, deltas.sink(), 0.0F,
                                                    preset))
        .value();
  }
};

std::string field(const std::string& line, std::string_view key) {
  const auto needle = fmt::format("\"{}\":\"", key);
  const auto at = line.find(needle);
  if (at == std::string::npos) return {};
  const auto from = at + needle.size();
  return line.substr(from, line.find('"', from) - from);
}

TEST_F(RemoteRoads, AFamilyVerifiedAnswerIsTheSwarmsWithoutARemoteRun) {
  host(b, "b", p);
  host(a, "a", p);
  Deltas deltas;
  auto reply = same_profile_turn(deltas, lease_for_turn(a, p));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("served_by").as_string(), "swarm");
  EXPECT_EQ(reply->at("family_verified"), true);
  EXPECT_EQ(reply->at("family_engage").as_object().at("engaged"), true);
  EXPECT_EQ(std::string(corvane_telemetry::white_space::trim(deltas.text)),
            std::string(corvane_telemetry::white_space::trim(reply->at("content").as_string())));
  std::vector<std::string> keys;
  for (const auto& kv : *reply) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_TRUE(a.log("chat.swarm.completed").empty());
  EXPECT_EQ(a.log("chat.swarm").size(), 1U);
  EXPECT_FALSE(a.with_inner([](Inner& i) { return i.remote_pool.has_value(); }));
}

TEST_F(RemoteRoads, SameProfileTurnsStreamFromBThenFallBackToTheOwnEngineOnceBIsGone) {
  host(b, "b", p, false);
  host(a, "a", p);
  const auto b_peer = b.peer_id();
  const auto lease = lease_for_turn(a, p);
  ASSERT_TRUE(lease) << "A earned no lease";

  // 1. Served by B, streamed to the page piece by piece; the receipt goes to the hub and into
  // A's job accounting.
  Deltas first;
  auto reply = same_profile_turn(first, lease);
  ASSERT_TRUE(reply);
  const std::string content(reply->at("content").as_string());
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(std::string(corvane_telemetry::white_space::trim(first.text)), content);
  EXPECT_GT(first.pieces, 1U);
  EXPECT_EQ(reply->at("mode").as_string(),
            "swarm \u2014 remote peer " + b_peer.substr(0, 12) + "\u2026");
  EXPECT_EQ(json::serialize(reply->at("family_engage")),
            R"({"engaged":false,"reason":"elected_fell_back"})");
  EXPECT_GT(reply->at("completion_tokens").as_uint64(), 0U);
  EXPECT_EQ(a.with_inner([](Inner& i) { return i.family_engage_last; }),
            std::optional<std::string>("elected_fell_back"));
  ASSERT_EQ(a.log("chat.swarm").size(), 1U);
  EXPECT_EQ(field(a.log("chat.swarm")[0], "peer"), b_peer);
  ASSERT_EQ(a.log("chat.swarm.completed").size(), 1U);
  EXPECT_EQ(field(a.log("chat.swarm.completed")[0], "served_by"), "remote");
  ASSERT_EQ(a.log("sched.shadow.realized").size(), 1U);
  EXPECT_EQ(field(a.log("sched.shadow.realized")[0], "production_peer"), b_peer);

  ASSERT_TRUE(eventually([&] { return !a.log("chat.receipt").empty(); }));
  const auto receipt = a.log("chat.receipt")[0];
  EXPECT_EQ(field(receipt, "reason"), "accepted") << receipt;
  EXPECT_EQ(field(receipt, "grants"), "1") << receipt;
  // The node's own store connection holds the file too: wait for it rather than fail.
  const auto accounting = [&] {
    auto db = corvane_store::testing::raw_open(a.dir / "state.sqlite");
    (void)db.set_busy_timeout(30000);
    return corvane_store::testing::raw_rows(
        db, "SELECT request_id, peer_id, profile_id FROM job_accounting");
  };
  ASSERT_TRUE(eventually([&] { return !accounting().empty(); }));
  {
    const auto rows = accounting();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_TRUE(rows[0][0].starts_with("chat-"));
    EXPECT_EQ(rows[0][1], b_peer);
    EXPECT_EQ(rows[0][2], p);
  }

  // 2. The next turn to the same peer uses the same executor (and its pooled session).
  const auto pooled = a.with_inner([](Inner& i) { return i.remote_pool->second; });
  EXPECT_EQ(a.with_inner([](Inner& i) { return i.remote_pool->first; }), p + "|" + b_peer);
  Deltas second;
  ASSERT_TRUE(same_profile_turn(second, lease));
  EXPECT_EQ(a.with_inner([](Inner& i) { return i.remote_pool->second; }), pooled);
  EXPECT_EQ(pooled->pooled_dial_path()->kind, corvane_node::remote::DialPath::Kind::Direct);

  // 3. B goes away (the hub still lists it): the turn is answered once by A's own engine.
  ASSERT_TRUE(switch_off(b).has_value());
  Deltas third;
  auto fallen = same_profile_turn(third, lease);
  ASSERT_TRUE(fallen);
  const std::string mode(fallen->at("mode").as_string());
  EXPECT_TRUE(mode == "local (remote dial failed)" || mode.starts_with("local (remote failed: "))
      << mode;
  EXPECT_FALSE(fallen->at("content").as_string().empty());
  ASSERT_EQ(a.log("chat.swarm.fallback").size(), 1U);
  ASSERT_EQ(a.log("chat.swarm.completed").size(), 3U);
  EXPECT_EQ(field(a.log("chat.swarm.completed")[2], "served_by"), "local_fallback");

  // 4. A fresh executor dials B's dead address: the fall-back names the failed dial.
  a.with_inner([](Inner& i) {
    i.remote_pool.reset();
    return 0;
  });
  Deltas fourth;
  auto dialed = same_profile_turn(fourth, lease);
  ASSERT_TRUE(dialed);
  EXPECT_EQ(dialed->at("mode").as_string(), "local (remote dial failed)");
  const auto fallback = a.log("chat.swarm.fallback");
  ASSERT_EQ(fallback.size(), 2U);
  EXPECT_NE(fallback[1].find("; direct /ip"), std::string::npos) << fallback[1];
  EXPECT_EQ(std::string(corvane_telemetry::white_space::trim(fourth.text)),
            dialed->at("content").as_string());
}

// Answers on A's one pooled executor for B that finish close together: one left done but not
// yet reported (another turn's, finishing as the next turn starts), then two turns at once.
// Every one of them is accepted by the hub and leaves its row, whichever turn reported it.
TEST_F(RemoteRoads, EveryAnswerOnThePooledExecutorReportsItsReceipt) {
  host(b, "b", p, false);
  host(a, "a", p);
  const auto b_peer = b.peer_id();
  const auto lease = lease_for_turn(a, p);
  ASSERT_TRUE(lease) << "A earned no lease";
  Deltas first;
  ASSERT_TRUE(same_profile_turn(first, lease));
  const auto pooled = a.with_inner([](Inner& i) { return i.remote_pool->second; });
  ASSERT_TRUE(pooled);

  auto waiting = swarm_chat_request(p, {{"user", "hello there"}}, lease, 0.0F, 24);
  waiting.request_id = "chat-left-waiting";
  auto done = platform::async::block_on(
                  [&]() -> platform::async::awaitable<std::expected<DrainedAnswer, DrainError>> {
                    auto stream = co_await pooled->execute(std::move(waiting));
                    if (!stream)
                      co_return std::unexpected(DrainError::make<DrainError::Kind::Incomplete>());
                    const DeltaEmitter unseen;
                    co_return co_await drain_chat(std::move(*stream), unseen);
                  }())
                  .value();
  ASSERT_TRUE(done) << done.error().to_string();

  Deltas second;
  Deltas third;
  std::optional<json::object> replies[2];
  std::thread other([&] { replies[1] = same_profile_turn(third, lease); });
  replies[0] = same_profile_turn(second, lease);
  other.join();
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("mode").as_string(),
              "swarm \u2014 remote peer " + b_peer.substr(0, 12) + "\u2026");
  }
  EXPECT_EQ(a.with_inner([](Inner& i) { return i.remote_pool->second; }), pooled);

  ASSERT_TRUE(eventually([&] {
    return a.log("chat.receipt").size() >= 4 && accounting(a).size() >= 4;
  }));
  const auto receipts = a.log("chat.receipt");
  ASSERT_EQ(receipts.size(), 4U);
  for (const auto& line : receipts) {
    EXPECT_EQ(field(line, "peer"), b_peer) << line;
    EXPECT_EQ(field(line, "reason"), "accepted") << line;
  }
  const auto rows = accounting(a);
  ASSERT_EQ(rows.size(), 4U);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    EXPECT_TRUE(row[0].starts_with("chat-")) << row[0];
    EXPECT_EQ(row[1], b_peer);
    EXPECT_EQ(row[2], p);
    ids.insert(row[0]);
  }
  EXPECT_EQ(ids.size(), 4U);
  EXPECT_TRUE(ids.contains("chat-left-waiting"));
}

TEST_F(RemoteRoads, OtherProfileRoadAndCrossChecksByTheOtherProfileOrTheOwnModel) {
  host(c, "c", q);
  host(a, "a", p);
  const auto c_peer = c.peer_id();
  const auto a_peer = a.peer_id();
  // The testbed hub leases only profiles a registration hosts after a capacity challenge: A
  // registers once more, for both profiles, and answers the challenge for Q.
  auto client = a.client(hub->base_url());
  const auto listed = platform::async::block_on(client->lookup(p, 10)).value().value();
  std::vector<std::string> addrs;
  for (const auto& e : listed)
    if (e.peer_id == a_peer) addrs = e.addresses;
  const auto identity = a.identity.get(a.dir, *a.state->telemetry).value();
  auto reg = platform::async::block_on(
                 testbed::hub::steps::register_node(*client, identity, addrs, {p, q}))
                 .value();
  ASSERT_TRUE(reg.has_value()) << reg.error();
  auto q_lease =
      platform::async::block_on(testbed::hub::steps::earn_lease(*client, *reg, q)).value();
  ASSERT_TRUE(q_lease.has_value()) << q_lease.error();
  write_text(a.dir / "lease.id", "  " + *reg + "\n");

  // The other-profile road: C answers, streamed, under its own profile.
  Deltas deltas;
  auto reply = platform::async::block_on(
                   try_swarm_chat_cross(*chat_state(*a.state), 16, hub->base_url(), a.dir, p,
                                        {{"user", "hello there"}}, deltas.sink(), 0.0F))
                   .value();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("served_profile").as_string(), q);
  EXPECT_EQ(reply->at("served_by").as_string(), "swarm");
  EXPECT_EQ(reply->at("mode").as_string(),
            "swarm \u2014 remote peer " + c_peer.substr(0, 12) + "\u2026 \u00b7 Tiny Q");
  EXPECT_EQ(json::serialize(reply->at("family_engage")),
            R"({"engaged":false,"reason":"cross_family_single_peer"})");
  EXPECT_EQ(std::string(corvane_telemetry::white_space::trim(deltas.text)),
            reply->at("content").as_string());
  std::vector<std::string> keys;
  for (const auto& kv : *reply) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const auto scan = a.log("chat.swarm.cross");
  ASSERT_GE(scan.size(), 2U);
  EXPECT_EQ(field(scan[0], "phase"), "scan");
  EXPECT_EQ(field(scan[0], "profiles"), "1");
  EXPECT_EQ(field(scan[0], "live"), "1");
  EXPECT_EQ(field(scan[1], "peer"), c_peer);
  EXPECT_EQ(a.with_inner([](Inner& i) { return i.remote_pool->first; }), q + "|" + c_peer);

  // Judging a reply of A's own profile: C is the remote judge.
  const std::vector<corvane_gateway::NormalizedMessage> asked = {{"user", "What is a GGUF file?"}};
  json::object own{{"content", "A model file."}, {"mode", "swarm \u2014 remote peer x\u2026"}};
  platform::async::block_on(
      try_cross_check(*chat_state(*a.state), p, hub->base_url(), a.dir, p, a.gateway(), asked, own))
      .value();
  const auto& remote = own.at("cross_check").as_object();
  ASSERT_EQ(remote.at("engaged"), true) << json::serialize(own);
  EXPECT_EQ(remote.at("origin").as_string(), "remote");
  EXPECT_EQ(remote.at("by").as_string(), "Tiny Q");
  EXPECT_EQ(remote.at("peer").as_string(), c_peer.substr(0, 12));
  EXPECT_EQ(own.at("content").as_string(), "A model file.");
  EXPECT_EQ(own.at("mode").as_string(),
            "swarm \u2014 remote peer x\u2026 \u00b7 cross-checked by Tiny Q (" +
                std::string(remote.at("verdict").as_string()) + ")");

  // Judging C's reply without a lease id: no remote judge, A's own model judges locally.
  fs::remove(a.dir / "lease.id");
  json::object other{{"content", "Another answer."}, {"served_profile", q}};
  platform::async::block_on(try_cross_check(*chat_state(*a.state), p, hub->base_url(), a.dir, q,
                                            a.gateway(), asked, other))
      .value();
  const auto& local = other.at("cross_check").as_object();
  ASSERT_EQ(local.at("engaged"), true)
      << json::serialize(other) << "\n"
      << fmt::format("{}", fmt::join(a.log("chat.crosscheck"), "\n"));
  EXPECT_EQ(local.at("origin").as_string(), "local");
  EXPECT_EQ(local.at("by").as_string(), "Tiny");
  EXPECT_TRUE(local.at("peer").is_null());
  EXPECT_FALSE(other.contains("mode"));

  // The same without a hosted profile to fall back on: the remote failure code is the label.
  json::object unjudged{{"content", "Another answer."}};
  platform::async::block_on(try_cross_check(*chat_state(*a.state), std::nullopt, hub->base_url(),
                                            a.dir, q, a.gateway(), asked, unjudged))
      .value();
  EXPECT_EQ(json::serialize(unjudged.at("cross_check")),
            R"({"engaged":false,"reason":"no_lease"})");
}

TEST_F(RemoteRoads, TheOtherProfilesAnswerReportsItsReceipt) {
  host(c, "c", q);
  host(a, "a", p);
  const auto c_peer = c.peer_id();
  register_for_p_and_q(a);
  if (HasFatalFailure()) return;

  Deltas deltas;
  auto reply = platform::async::block_on(try_swarm_chat_cross(*chat_state(*a.state), 16, hub->base_url(),
                                                              a.dir, p, {{"user", "hello there"}},
                                                              deltas.sink(), 0.0F))
                   .value();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->at("served_profile").as_string(), q);
  // The receipt goes to the hub and into A's job accounting, under C and profile Q.
  expect_one_receipt(c_peer, q, "chat-");
}

TEST_F(RemoteRoads, TheRemoteJudgesAnswerReportsItsReceipt) {
  host(c, "c", q);
  host(a, "a", p);
  const auto c_peer = c.peer_id();
  register_for_p_and_q(a);
  if (HasFatalFailure()) return;

  // A's own answer on P is judged by C, on a lease for Q.
  json::object own{{"content", "A model file."}};
  platform::async::block_on(try_cross_check(*chat_state(*a.state), p, hub->base_url(), a.dir, p,
                                            a.gateway(), {{"user", "What is a GGUF file?"}}, own))
      .value();
  ASSERT_EQ(own.at("cross_check").as_object().at("origin"), "remote") << json::serialize(own);
  // The judge's receipt goes to the hub and into A's job accounting, under C and profile Q.
  expect_one_receipt(c_peer, q, "crosscheck-");
}

TEST_F(RemoteRoads, CrossCheckRefusesRepliesAndQuestionsItCannotJudge) {
  HostNode lone;
  lone.start(home.path() / "lone", models->base_url(), hub->base_url(), p);
  struct Case {
    std::string name;
    json::object reply;
    std::vector<corvane_gateway::NormalizedMessage> messages;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"error reply",
       {{"content", "x"}, {"error", json::object{{"code", "c"}}}},
       {{"user", "q"}},
       "no_reply"},
      {"blank content", {{"content", " \n\t"}}, {{"user", "q"}}, "no_reply"},
      {"content not text", {{"content", 3}}, {{"user", "q"}}, "no_reply"},
      {"no user turn", {{"content", "x"}}, {{"assistant", "q"}}, "no_user_turn"},
      {"blank last user turn",
       {{"content", "x"}},
       {{"user", "q"}, {"assistant", "a"}, {"user", "  "}},
       "no_user_turn"},
      {"nobody to ask", {{"content", "x"}}, {{"user", "q"}}, "no_lease"},
  };
  for (const auto& k : cases) {
    auto reply = k.reply;
    platform::async::block_on(try_cross_check(*chat_state(*lone.state), std::nullopt,
                                              hub->base_url(), lone.dir, p, "127.0.0.1:9",
                                              k.messages, reply))
        .value();
    EXPECT_EQ(json::serialize(reply.at("cross_check")),
              fmt::format(R"({{"engaged":false,"reason":"{}"}})", k.label))
        << k.name;
  }
}

}  // namespace
}  // namespace corvane_desktop::app::testing
