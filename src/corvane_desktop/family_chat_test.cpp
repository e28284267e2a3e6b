// Two installations on this machine, each in its own data directory, hosting the tiny model with
// family serving on and registered with the testbed hub: one probes the other and has chat turns
// verified by it. Everything on the way is real: the hub, lease earning through the gateway, the
// QUIC dial, the verify-drafts session and both engines.
#include "corvane_desktop/chat/family_chat.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "corvane_desktop/chat/family_probe.hpp"
#include "corvane_desktop/chat_commands.hpp"
#include "corvane_desktop/lease_slots.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::chat;

using namespace corvane_desktop::common;
namespace {

using namespace std::chrono_literals;

using platform::async::testing::eventually;

template <class F>
auto locked(DesktopState& state, F f) {
  return platform::async::block_on([&]() -> platform::async::awaitable<decltype(f(std::declval<Inner&>()))> {
           auto inner = co_await state.inner.lock();
           co_return f(*inner);
         }())
      .value();
}

std::vector<std::string> lines_of(const fs::path& data_dir, std::string_view event) {
  std::vector<std::string> out;
  std::ifstream in(data_dir / "logs/node.jsonl");
  const auto needle = fmt::format("\"event\":\"{}\"", event);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// The prober is the fixture's own state (its page calls go through the command table); the host
// is a second installation on the same hub.
class FamilyPair : public Hosting {
 protected:
  platform::shell::testsupport::TempDir host_home{"family-host"};
  fs::path host_dir = host_home.path() / "data";
  IdentityCache host_identity;
  platform::shell::AppHandle host_app;
  std::shared_ptr<DesktopState> host;
  std::string profile;

  void TearDown() override {
    if (host) (void)platform::async::block_on(set_hosting_inner(host_app, host, false, places));
    Hosting::TearDown();
  }

  // Hosting on, the installation approved on the hub, and registered (its lease id written).
  void host_and_register(platform::shell::AppHandle a, const std::shared_ptr<DesktopState>& s,
                         const fs::path& dir) {
    auto on = platform::async::block_on(set_hosting_inner(a, s, true, places)).value();
    ASSERT_TRUE(on.has_value()) << on.error().to_string();
    const auto family = locked(*s, [](Inner& i) {
      return i.family_status ? i.family_status->reason.value_or("on") : std::string("none");
    });
    ASSERT_EQ(family, "on") << "the family tier is off: " << family;
    const auto view = locked(*s, [](Inner& i) { return i.running_node->enrollment; });
    ASSERT_TRUE(approve_and_register(*hub, view, dir));
  }

  void bring_up_prober() {
    start_local();
    profile = model.manifest.derive_profile_id();
    host_and_register(app, state, data_dir);
  }

  void bring_up_host() {
    auto b = std::make_unique<platform::shell::testsupport::RecordingBackend>();
    platform::shell::Config config;
    config.version = "0.2.42";
    host_app = std::make_shared<platform::shell::App>(config, std::move(b));
    host = platform::async::block_on(
               DesktopState::create({.data_dir = host_dir, .model_hub = model_hub, .identity = &host_identity}))
               .value();
    host_app->manage(host);
    locked(*host, [&](Inner& i) {
      i.tracker = hub->base_url();
      i.privacy_accepted = true;
      return 0;
    });
    host_and_register(host_app, host, host_dir);
  }

  std::string peer_id_of(IdentityCache& cache, const fs::path& dir) {
    auto id = cache.get(dir, *corvane_telemetry::Telemetry::memory().first).value();
    return corvane_identity::installation::peer_id_for(id.public_key());
  }

  // The host's direct address as the hub lists it, once it does.
  std::string listed_host_address() {
    const auto want = peer_id_of(host_identity, host_dir);
    auto client = platform::async::block_on(tracker_client(hub->base_url(), data_dir, state->telemetry, identity))
                      .value()
                      .value();
    std::string address;
    // Each look is a hub request: ten a second, not fifty.
    eventually(
        [&] {
          auto peers = platform::async::block_on(client->lookup(profile, 10)).value();
          if (!peers) return false;
          for (const auto& p : *peers)
            if (p.peer_id == want)
              for (const auto& a : p.addresses)
                if (a.ends_with("quic-v1") && address.empty()) address = a;
          return !address.empty();
        },
        120s, 100ms);
    return address;
  }

  std::optional<std::string> prober_lease() {
    const auto gateway = locked(*state, [](Inner& i) { return i.running_node->node.gateway_addr.to_string(); });
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return platform::async::block_on(earn_lease(*state, hub->base_url(), data_dir, gateway, profile, now)).value();
  }

  InstallationIdentity prober_identity() {
    return identity.get(data_dir, *corvane_telemetry::Telemetry::memory().first).value();
  }
};

TEST_F(FamilyPair, TheProbeFindsNoOtherHostThenOpensASessionAndConfirmsThePairing) {
  bring_up_prober();
  if (HasFatalFailure()) return;
  // Only the prober itself is listed: its own entry is passed over.
  auto alone = call("family_probe", "{}");
  ASSERT_TRUE(alone.ok) << alone.error;
  EXPECT_EQ(json::serialize(alone.value), R"({"opened":false,"probed":false,"reason":"no_eligible_peer"})");
  ASSERT_EQ(events("family.probe").size(), 1U);
  EXPECT_NE(events("family.probe")[0].find(R"("level":"info","event":"family.probe","reason":"no_eligible_peer")"),
            std::string::npos)
      << events("family.probe")[0];

  bring_up_host();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(listed_host_address().empty());
  const auto host_peer = peer_id_of(host_identity, host_dir);

  auto probed = call("family_probe", "{}");
  ASSERT_TRUE(probed.ok) << probed.error;
  const auto& r = probed.value.as_object();
  ASSERT_EQ(r.at("opened"), true) << json::serialize(r);
  EXPECT_EQ(r.at("probed"), true);
  EXPECT_EQ(r.at("peer_id").as_string(), host_peer);
  EXPECT_FALSE(r.contains("reason"));
  EXPECT_FALSE(r.contains("detail"));
  const std::string session(r.at("session_id").as_string());
  EXPECT_EQ(session.rfind("vd-", 0), 0U) << session;
  EXPECT_EQ(r.at("backend").as_string(), "cpu");
  EXPECT_EQ(r.at("batch_verify"), true);
  const auto window_max = r.at("batch_window_max").to_number<std::uint32_t>();
  // Both hosts run the same model from the same pinned prompt: the host's engine accepts every
  // token this node drafted.
  EXPECT_EQ(r.at("pairing").as_string(), "pairing_confirmed") << json::serialize(r);
  const auto window = std::min<std::uint32_t>(window_max, 8);
  EXPECT_EQ(r.at("pairing_window"), window);
  EXPECT_EQ(r.at("pairing_accepted"), window);
  EXPECT_TRUE(r.at("pairing_divergence").is_null());
  EXPECT_FALSE(r.contains("pairing_detail"));
  // Members in sorted order.
  std::vector<std::string> keys;
  for (const auto& kv : r) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << json::serialize(r);

  // What the desktop state keeps of it.
  const auto kept = locked(*state, [&](Inner& i) {
    auto it = i.family_peer_caps.find(host_peer);
    return std::pair(it == i.family_peer_caps.end() ? std::optional<FamilyPeerCap>() : std::optional(*it->second),
                     i.family_probe_verdict);
  });
  ASSERT_TRUE(kept.first);
  EXPECT_EQ(kept.first->backend, "cpu");
  EXPECT_TRUE(kept.first->batch_verify);
  EXPECT_EQ(kept.first->batch_window_max, window_max);
  EXPECT_GT(kept.first->observed_at_ms, 0U);
  EXPECT_EQ(kept.second, std::optional<std::string>("pairing_confirmed"));

  // The node log: the round's line, then the probe's.
  const auto pairing = events("family.probe.pairing");
  ASSERT_EQ(pairing.size(), 1U);
  EXPECT_NE(pairing[0].find(fmt::format(R"("pairing":"pairing_confirmed","window":"{0}","accepted":"{0}",)"
                                        R"("divergence":"","detail":"")",
                                        window)),
            std::string::npos)
      << pairing[0];
  const auto opened = events("family.probe");
  ASSERT_EQ(opened.size(), 2U);
  EXPECT_NE(opened[1].find(R"("opened":"true")"), std::string::npos) << opened[1];
  EXPECT_NE(opened[1].find(R"("level":"info")"), std::string::npos) << opened[1];

  // The host stops; the hub still lists it until its entry lapses, and the dial finds nobody.
  const auto listen = locked(*host, [](Inner& i) { return i.listen_addr; });
  ASSERT_TRUE(listen);
  ASSERT_TRUE(platform::async::block_on(set_hosting_inner(host_app, host, false, places)).value().has_value());
  ASSERT_TRUE(eventually([&] { return udp_free(udp_port_of(*listen)); }, 60s))
      << "the host still listens";
  auto gone = call("family_probe", "{}");
  ASSERT_TRUE(gone.ok) << gone.error;
  EXPECT_EQ(json::serialize(gone.value),
            fmt::format(R"({{"opened":false,"peer_id":"{}","probed":true,"reason":"dial_failed"}})", host_peer));
  const auto dial = events("family.probe").back();
  EXPECT_NE(dial.find(fmt::format(R"("level":"warn","event":"family.probe","reason":"dial","peer":"{}","error":")",
                                  host_peer)),
            std::string::npos)
      << dial;
  // The last verdict and the peer's entry stay as the opened probe left them.
  EXPECT_EQ(locked(*state, [](Inner& i) { return i.family_probe_verdict; }),
            std::optional<std::string>("pairing_confirmed"));
}

// Without this node's own engine there is nothing to draft with: no peer is asked.
class FamilyVerifiedAlone : public DesktopFixture {};

TEST_F(FamilyVerifiedAlone, WithoutARunningNodeTheRoadDeclinesAtOnce) {
  start();
  const auto me = InstallationIdentity::generate();
  const auto peer = corvane_identity::installation::peer_id_for(InstallationIdentity::generate().public_key());
  bool emitted = false;
  DeltaEmitter emit = [&](std::string_view) { emitted = true; };
  auto reply = platform::async::block_on(try_family_verified_chat(std::nullopt, *chat_state(*state), "cvp1:x", {{"user", "hi"}},
                                                                  "/ip4/127.0.0.1/udp/9/quic-v1", peer, me, {}, emit,
                                                                  std::nullopt))
                   .value();
  EXPECT_FALSE(reply);
  EXPECT_FALSE(emitted);
  const auto lines = lines_of(data_dir, "family.engage");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(fmt::format(R"("level":"info","event":"family.engage","phase":"chat","peer":"{}",)"
                                      R"("engaged":"false","reason":"elected_no_local_engine"}})",
                                      peer)),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(with_inner([](Inner& i) { return i.family_cohort; }), std::nullopt);
}

TEST_F(FamilyPair, SessionsThatCannotOpenSayWhyAndAVerifiedTurnStreamsItsAnswer) {
  bring_up_prober();
  if (HasFatalFailure()) return;
  bring_up_host();
  if (HasFatalFailure()) return;
  const auto address = listed_host_address();
  ASSERT_FALSE(address.empty());
  const auto host_peer = peer_id_of(host_identity, host_dir);
  const auto me = prober_identity();
  const auto lease = prober_lease();
  ASSERT_TRUE(lease) << lines_of(data_dir, "lease.earn").size();
  const auto runtime = locked(*state, [](Inner& i) { return i.running_node->node.runtime; });
  const std::vector<corvane_gateway::NormalizedMessage> messages{{"user", "hello"}};
  const auto prompt =
      platform::async::block_on(
          corvane_node::runtime_tokenize(runtime, corvane_node::executor::render_chatml(messages)))
          .value()
          .value();

  // The host's address under another installation's peer id: the host cannot prove that key.
  const auto stranger = corvane_identity::installation::peer_id_for(
      corvane_identity::installation::InstallationIdentity::generate().public_key());
  auto wrong_key = platform::async::block_on(
                       open_family_session(profile, address, stranger, me, prompt, lease, "cpu"))
                       .value();
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().reason, "dial_failed");

  // Without a lease the host ends the session before it answers the offer.
  auto no_lease = platform::async::block_on(
                      open_family_session(profile, address, host_peer, me, prompt, std::nullopt, "cpu"))
                      .value();
  ASSERT_FALSE(no_lease);
  EXPECT_EQ(no_lease.error(), (FamilyOpenFailure{"open_refused", "transport failure: recv accept"}));

  // A conversation whose pin carrier would not fit one frame is refused before any dial: the
  // production peer's address here reaches nobody.
  {
    std::string huge;
    for (int i = 0; huge.size() < 300000; ++i) huge += fmt::format("{} q{}; ", i, i * 7919 % 1000);
    bool emitted = false;
    DeltaEmitter never = [&](std::string_view) { emitted = true; };
    auto refused = platform::async::block_on(try_family_verified_chat(
                                                 6, *chat_state(*state), profile, {{"user", huge}}, "/ip4/127.0.0.1/udp/9/quic-v1",
                                                 host_peer, me, {}, never, lease))
                       .value();
    EXPECT_FALSE(refused);
    EXPECT_FALSE(emitted);
    const auto engage = lines_of(data_dir, "family.engage");
    ASSERT_EQ(engage.size(), 1U);
    EXPECT_NE(engage[0].find(R"("engaged":"false","reason":"blocked_content_contract","detail":"carrier_exceeds_frame_limit")"),
              std::string::npos)
        << engage[0];
  }

  // A turn verified by the host, with a deep verifier that cannot be reached and the host again.
  const FamilyCohortPeer unreachable{"/ip4/127.0.0.1/udp/9/quic-v1", stranger};
  std::vector<std::string> deltas;
  DeltaEmitter emit = [&](std::string_view d) { deltas.emplace_back(d); };
  auto reply = platform::async::block_on(try_family_verified_chat(6, *chat_state(*state), profile, messages, address, host_peer,
                                                                  me, {unreachable, {address, host_peer}}, emit,
                                                                  lease))
                   .value();
  ASSERT_TRUE(reply) << lines_of(data_dir, "family.engage").back();
  ASSERT_EQ(deltas.size(), 1U);
  EXPECT_EQ(reply->at("content").as_string(), deltas[0]);
  EXPECT_FALSE(deltas[0].empty());
  const auto tokens = reply->at("completion_tokens").to_number<std::uint32_t>();
  EXPECT_GE(tokens, 1U);
  EXPECT_LE(tokens, 6U);
  EXPECT_EQ(json::serialize(reply->at("family_engage")), R"({"cohort":2,"engaged":true,"reason":"elected"})");
  EXPECT_EQ(reply->at("mode").as_string(),
            fmt::format("family-verified \u2014 peer {}\u2026 (slower by design)", host_peer.substr(0, 12)));
  std::vector<std::string> keys;
  for (const auto& kv : *reply) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"completion_tokens", "content", "elapsed_ms", "family_engage", "mode",
                                            "tokens_per_second"}));
  EXPECT_EQ(locked(*state, [](Inner& i) { return i.family_cohort; }), std::optional<std::uint32_t>(2));

  // One line for the verifier left out, then the engaged one and the completion.
  auto engage = lines_of(data_dir, "family.engage");
  engage.erase(engage.begin());  // the refusal above
  ASSERT_EQ(engage.size(), 2U);
  EXPECT_NE(engage[0].find(R"("phase":"chat","peer":")" + stranger + R"(","engaged":"false","reason":"dial_failed","detail":")"),
            std::string::npos)
      << engage[0];
  EXPECT_NE(engage[1].find(fmt::format(R"("engaged":"true","reason":"elected","cohort":"2",)")), std::string::npos)
      << engage[1];
  EXPECT_NE(engage[1].find(fmt::format(R"("tokens":"{}")", tokens)), std::string::npos) << engage[1];
  ASSERT_EQ(lines_of(data_dir, "chat.family_verified.completed").size(), 1U);

  // The answer is the model's greedy continuation of the conversation, token for token.
  const auto greedy =
      platform::async::block_on(corvane_node::runtime_propose_window(runtime, profile, prompt, tokens)).value().value();
  const auto text = platform::async::block_on(corvane_node::runtime_detokenize(runtime, greedy)).value().value();
  EXPECT_EQ(reply->at("content").as_string(), corvane_telemetry::white_space::trim(text));
}

}  // namespace
}  // namespace corvane_desktop::app::testing
