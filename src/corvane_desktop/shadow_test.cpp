// The shadow plan of a chat turn against a real desktop state and state store, and the shadow
// lines as the file sink writes them.
#include "corvane_desktop/chat/shadow.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "corvane_desktop/chat_commands.hpp"
#include "corvane_node/measure.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/task.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::chat;
namespace {

namespace json = boost::json;
using corvane_gateway::NormalizedMessage;
using corvane_node::measure::PeerMetrics;
using corvane_scheduler::shadow::ShadowCandidateInput;
using corvane_tracker_api::PeerEntry;

// Used with regex_match, which must cover the whole string: the prefix, then exactly 32 lower-case
// hex digits and nothing after them.
const std::regex kTraceForm("shadow-[0-9a-f]{32}");

// The defaults describe an idle peer with one free slot, so a test spells out only the load that
// matters to it.
PeerEntry hub_peer(std::string id, std::vector<std::string> addresses, std::uint64_t queue_ms = 0,
                   std::uint8_t free_slots = 1) {
  PeerEntry p;
  p.peer_id = std::move(id);
  p.addresses = std::move(addresses);
  p.queue_ms = queue_ms;
  p.free_slots = free_slots;
  return p;
}

// Gives each test a desktop state from the base fixture and a telemetry that writes to a real
// file, so the assertions read the lines as they were written, after redaction and truncation.
// Tests call start() before gather, which needs the state.
class ShadowLines : public testsupport::DesktopFixture {
 protected:
  // Must stay declared before telemetry: members are initialised in order of declaration, and
  // telemetry's initialiser opens this path.
  std::filesystem::path log_path = home.path() / "shadow.jsonl";
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry = [this] {
    auto sink = corvane_telemetry::FileSink::open(log_path);
    // EXPECT is used because ASSERT returns void on failure, which a lambda returning a value does
    // not allow.
    EXPECT_TRUE(sink.has_value());
    return corvane_telemetry::Telemetry::with_sink(std::move(*sink));
  }();

  // The lines of one event, parsed, in the order written.
  std::vector<json::object> lines(std::string_view event) const {
    std::vector<json::object> out;
    std::ifstream in(log_path);
    // The file is read from its beginning on each call, so counts grow over a whole test; loops
    // therefore expect i + 1 lines. A line that is not valid JSON throws and fails the test.
    for (std::string line; std::getline(in, line);) {
      auto object = json::parse(line).as_object();
      if (object.at("event").as_string() == event) out.push_back(std::move(object));
    }
    return out;
  }

  static std::vector<std::string> keys(const json::object& line) {
    std::vector<std::string> out;
    // Boost.JSON objects keep their insertion order, so comparing this list checks the order of
    // the fields in the line as well as their names.
    for (const auto& member : line) out.emplace_back(member.key());
    return out;
  }

  static std::string text(const json::object& line, std::string_view key) {
    // at() throws on an absent key and as_string() on any other type, so this also checks that
    // numbers and flags are logged as strings.
    return std::string(line.at(key).as_string());
  }

  // What the line shows for a value once the telemetry's redactor has seen it.
  std::string as_logged(std::string_view key, std::string_view value) const {
    return telemetry->redactor().redact_field(key, value);
  }

  ShadowPlan gather(std::vector<PeerEntry> peers, std::vector<NormalizedMessage> messages = {},
                    std::optional<std::uint32_t> max_tokens = std::nullopt) {
    // block_on finishes within this expression, so the temporary that chat_state returns outlives
    // the work that refers to it. value() throws if no plan came back, which fails the test.
    return platform::async::block_on(gather_shadow_plan(*chat_state(*state), telemetry, std::move(peers),
                                                        "self", std::move(messages), max_tokens))
        .value();
  }
};

TEST_F(ShadowLines, DecisionLineCarriesThePickAndTheRankingInOrder) {
  start();
  // "fast" predicts 1034.56 + 0 + 200 / 1 = 1234.56 ms at the estimates below.
  ShadowCandidateInput fast;
  // No queue and rates of one token per millisecond keep the sum easy: with 0 prompt tokens, only
  // the round trip and 200 ms of decoding remain.
  fast.facts = {.advertised_queue_ms = 0, .peer_id = "fast", .free_slots = 1, .has_direct_addr = true};
  fast.observations.rtt_p50_ms = 1034.56;
  corvane_transport::observe::ProfileObservations measured;
  measured.profile_id = "p";
  measured.prefill_tokens_per_ms = 1.0;
  measured.decode_tokens_per_ms = 1.0;
  fast.observations.profiles.push_back(measured);
  // Has a direct address and a free slot but no measurements, so it adds to "candidates" and not
  // to "measured", and cannot be picked.
  ShadowCandidateInput unmeasured;
  unmeasured.facts = {.advertised_queue_ms = 5, .peer_id = "cold", .free_slots = 1, .has_direct_addr = true};

  // pick is what log_shadow_decision returns and pick_field what it writes; they differ when there
  // is no pick, which is nullopt in code and "none" in the line.
  struct Case {
    const char* name;
    std::vector<ShadowCandidateInput> roster;
    std::string production;
    std::optional<std::string> pick;
    std::string pick_field, predicted, agree, candidates, measured;
  };
  // "agree" compares the pick with the production peer: a pick against production "none" gives
  // "false", while no pick at all gives "unknown". 1234.56 ms is logged with one decimal, as
  // 1234.6. The first two rows swap the roster's order to show that the pick does not depend on
  // it.
  const std::vector<Case> cases = {
      {"the production peer agrees", {unmeasured, fast}, "fast", "fast", "fast", "1234.6", "true", "2", "1"},
      {"another production peer", {fast, unmeasured}, "cold", "fast", "fast", "1234.6", "false", "2", "1"},
      {"no production peer, a pick", {fast}, "none", "fast", "fast", "1234.6", "false", "1", "1"},
      {"no production peer, no pick", {unmeasured}, "none", std::nullopt, "none", "unmeasured", "unknown", "1", "0"},
      {"empty roster", {}, "none", std::nullopt, "none", "unmeasured", "unknown", "0", "0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The plan is filled in by hand instead of through gather, which fixes the trace and both
    // token estimates for the comparisons below.
    ShadowPlan plan;
    plan.trace = "shadow-" + std::string(32, 'a');
    plan.local_peer_id = "self";
    plan.roster = c.roster;
    plan.prompt_tokens_estimate = 0;
    plan.output_tokens_estimate = 200;
    EXPECT_EQ(log_shadow_decision(*telemetry, plan, "p", c.production), c.pick) << c.name;
    const auto written = lines("sched.shadow.decision");
    // ASSERT, because back() on an empty vector would be undefined behaviour.
    ASSERT_EQ(written.size(), i + 1) << c.name;
    const auto& line = written.back();
    EXPECT_EQ(keys(line), (std::vector<std::string>{"ts", "level", "event", "label", "trace", "profile",
                                                    "pick", "pick_predicted_ms", "production_pick",
                                                    "agree", "candidates", "measured", "decision"}))
        << c.name;
    EXPECT_EQ(text(line, "level"), "info");
    EXPECT_EQ(text(line, "label"), "shadow-no-action");
    // The expected value comes from the same redactor that the line went through, so this holds
    // whether or not the redactor alters this trace.
    EXPECT_EQ(text(line, "trace"), as_logged("trace", plan.trace)) << c.name;
    EXPECT_EQ(text(line, "profile"), "p");
    EXPECT_EQ(text(line, "pick"), c.pick_field) << c.name;
    EXPECT_EQ(text(line, "pick_predicted_ms"), c.predicted) << c.name;
    EXPECT_EQ(text(line, "production_pick"), c.production) << c.name;
    EXPECT_EQ(text(line, "agree"), c.agree) << c.name;
    EXPECT_EQ(text(line, "candidates"), c.candidates) << c.name;
    EXPECT_EQ(text(line, "measured"), c.measured) << c.name;
    // The decision's JSON, cut by the telemetry's value limit like any long value.
    const auto decision = text(line, "decision");
    EXPECT_TRUE(decision.starts_with("{\"label\":\"shadow-no-action\",\"profile\":\"p\","
                                     "\"prompt_tokens_estimate\":0,\"output_tokens_estimate\":200,"
                                     "\"candidate_count\":" + c.candidates))
        << decision;
    // The cut leaves the value incomplete as JSON, so it is compared as text at both ends and not
    // parsed.
    EXPECT_TRUE(decision.ends_with("…[TRUNCATED]")) << decision;
  }
}

TEST_F(ShadowLines, FailureLineKeepsThePlansTraceOrDrawsItsOwn) {
  start();
  ShadowPlan plan;
  plan.trace = new_shadow_trace();
  EXPECT_TRUE(std::regex_match(plan.trace, kTraceForm)) << plan.trace;
  // A second draw must differ, or the lines of separate turns could not be told apart.
  EXPECT_NE(new_shadow_trace(), plan.trace);

  record_shadow_failure(*telemetry, &plan, "p", "peer-b", std::string("peer-c"),
                        "local_fallback:engine stopped", 1500);
  // With a null plan there is no trace to reuse, so one is drawn for the line. The missing pick
  // and wall time are written as words, "none" and "unknown", which keeps the set of fields the
  // same in both lines.
  record_shadow_failure(*telemetry, nullptr, "p", "none", std::nullopt, "lookup", std::nullopt);
  const auto written = lines("sched.shadow.realized");
  ASSERT_EQ(written.size(), 2u);
  for (const auto& line : written) {
    EXPECT_EQ(keys(line), (std::vector<std::string>{"ts", "level", "event", "label", "trace", "profile",
                                                    "production_peer", "shadow_pick", "served_by",
                                                    "reason", "wall_ms"}));
    EXPECT_EQ(text(line, "level"), "info");
    EXPECT_EQ(text(line, "label"), "shadow-no-action");
    EXPECT_EQ(text(line, "served_by"), "failed");
    // The trace is logged whole, so the turn's shadow lines can be joined.
    EXPECT_TRUE(std::regex_match(text(line, "trace"), kTraceForm)) << text(line, "trace");
  }
  EXPECT_EQ(text(written[0], "trace"), plan.trace);
  // Matching the form in the loop and differing from the plan's trace here together show that the
  // second line drew a fresh one.
  EXPECT_NE(text(written[1], "trace"), plan.trace);
  EXPECT_EQ(text(written[0], "production_peer"), "peer-b");
  EXPECT_EQ(text(written[0], "shadow_pick"), "peer-c");
  EXPECT_EQ(text(written[0], "reason"), "local_fallback:engine stopped");
  EXPECT_EQ(text(written[0], "wall_ms"), "1500");
  EXPECT_EQ(text(written[1], "production_peer"), "none");
  EXPECT_EQ(text(written[1], "shadow_pick"), "none");
  EXPECT_EQ(text(written[1], "reason"), "lookup");
  EXPECT_EQ(text(written[1], "wall_ms"), "unknown");
}

TEST_F(ShadowLines, PlanReadsPersistedMeasurementsFromTheStateStore) {
  // An earlier run measured peer-b and kept the values in the state store.
  std::filesystem::create_directories(data_dir);
  {
    // The block ends before start(), so this run's handle on the metrics is released before the
    // desktop state is created; what gather finds must have come through state.sqlite.
    auto [earlier, ring] = corvane_telemetry::Telemetry::memory();
    auto metrics = PeerMetrics::with_store(earlier, data_dir / "state.sqlite");
    ASSERT_TRUE(metrics->has_store());
    metrics->record_rtt("peer-b", {.p50 = 20.0, .p95 = 30.0, .jitter = 1.0});
    corvane_transport::observe::CompletionObservation done;
    done.outcome = corvane_transport::observe::CompletionOutcome::ok("stop");
    // These give the rates expected below: 40 prompt tokens in 20 ms and 10 completion tokens in 5
    // ms are both 2 tokens per millisecond.
    done.usage = corvane_transport::observe::CompletionUsage{
        .prompt_tokens = 40, .completion_tokens = 10, .prefill_ms = 20.0, .decode_ms = 5.0};
    done.peer_id = "peer-b";
    done.profile_id = "p";
    done.ttft_ms = 70.0;
    done.total_ms = 90.0;
    metrics->record_completion(done);
  }
  start();
  // Each peer tests one rule: "self" is the local peer, peer-b has a usable QUIC address beside a
  // TCP one, peer-c offers only an unspecified address and TCP, and peer-d is reachable only
  // through a circuit.
  const auto plan = gather(
      {hub_peer("self", {"/ip4/127.0.0.1/udp/1/quic-v1"}),
       hub_peer("peer-b", {"/ip4/10.0.0.2/tcp/4001", "/ip4/10.0.0.2/udp/4001/quic-v1"}, 300, 2),
       hub_peer("peer-c", {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/10.0.0.3/tcp/4001"}, 0, 0),
       hub_peer("peer-d", {"/ip4/10.0.0.4/udp/4001/quic-v1/p2p-circuit"})},
      {{"user", "twelve chars"}}, 64);

  ASSERT_TRUE(plan.metrics);
  EXPECT_TRUE(plan.metrics->has_store());
  // Compares handles, not contents: the plan must carry the very object kept in Inner, so that
  // later turns share its measurements.
  EXPECT_EQ(plan.metrics, with_inner([](Inner& inner) { return inner.peer_metrics; }));
  EXPECT_TRUE(std::regex_match(plan.trace, kTraceForm)) << plan.trace;
  EXPECT_EQ(plan.local_peer_id, "self");
  // The message has twelve characters, which are estimated as 3 tokens; the output estimate is the
  // max_tokens value passed in.
  EXPECT_EQ(plan.prompt_tokens_estimate, 3u);
  EXPECT_EQ(plan.output_tokens_estimate, 64u);
  EXPECT_EQ(plan.policy.env_overrides, 0u);

  // The local peer is left out, and the others keep the order in which the hub listed them. Peers
  // without a direct address stay in the roster.
  ASSERT_EQ(plan.roster.size(), 3u);
  const auto& b = plan.roster[0];
  EXPECT_EQ(b.facts.peer_id, "peer-b");
  EXPECT_EQ(b.facts.advertised_queue_ms, 300u);
  EXPECT_EQ(b.facts.free_slots, 2u);
  EXPECT_TRUE(b.facts.has_direct_addr);
  EXPECT_EQ(b.observations.rtt_p50_ms, 20.0);
  ASSERT_EQ(b.observations.profiles.size(), 1u);
  EXPECT_EQ(b.observations.profiles[0].ttft_ms, 70.0);
  EXPECT_EQ(b.observations.profiles[0].prefill_tokens_per_ms, 2.0);
  EXPECT_EQ(b.observations.profiles[0].decode_tokens_per_ms, 2.0);
  EXPECT_EQ(plan.roster[1].facts.peer_id, "peer-c");
  EXPECT_FALSE(plan.roster[1].facts.has_direct_addr);  // only 0.0.0.0 and TCP
  EXPECT_FALSE(plan.roster[1].observations.rtt_p50_ms);  // never measured
  EXPECT_TRUE(plan.roster[1].observations.profiles.empty());
  EXPECT_EQ(plan.roster[2].facts.peer_id, "peer-d");
  EXPECT_FALSE(plan.roster[2].facts.has_direct_addr);  // a circuit is not direct

  // The measured peer is the pick: 20 + max(300, 70 - 20 - 3/2) + 3/2 + 64/2 ms.
  EXPECT_EQ(log_shadow_decision(*telemetry, plan, "p", "peer-b"), "peer-b");
  const auto decision = lines("sched.shadow.decision");
  ASSERT_EQ(decision.size(), 1u);
  EXPECT_EQ(text(decision[0], "pick_predicted_ms"), "353.5");
  EXPECT_EQ(text(decision[0], "agree"), "true");
  // One candidate out of a roster of three: peer-c and peer-d have no direct address and are not
  // counted.
  EXPECT_EQ(text(decision[0], "candidates"), "1");
  EXPECT_TRUE(lines("net.metrics.store_unavailable").empty());
}

TEST_F(ShadowLines, StoreThatDoesNotOpenLeavesMetricsInMemoryAndTheTurnGoesOn) {
  struct Case {
    const char* name;
    // Prepares one kind of unusable store below the given root and returns the directory that the
    // test then puts in Inner as data_dir.
    std::function<std::filesystem::path(const std::filesystem::path&)> lay_down;  // the data dir
  };
  const std::vector<Case> cases = {
      {"data directory absent", [](const std::filesystem::path& root) { return root / "missing" / "data"; }},
      {"state.sqlite is a directory",
       [](const std::filesystem::path& root) {
         // A directory stands where the database file belongs, so SQLite cannot open it as a file.
         std::filesystem::create_directories(root / "dir" / "state.sqlite");
         return root / "dir";
       }},
      {"state.sqlite is not a database",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "junk");
         // The bytes lack the header of an SQLite database, so the file exists but cannot be used
         // as one.
         testsupport::write_text(root / "junk" / "state.sqlite", std::string(4096, 'x'));
         return root / "junk";
       }},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets its own numbered root, so nothing laid down for one can affect the next.
    const auto dir = c.lay_down(home.path() / std::to_string(i));
    with_inner([&](Inner& inner) {
      inner.data_dir = dir;
      // Without the reset, gather would reuse the previous case's handle and never try the new
      // directory.
      inner.peer_metrics.reset();
      return 0;
    });
    const auto plan = gather({hub_peer("peer-b", {"/ip4/10.0.0.2/udp/1/quic-v1"})});
    ASSERT_TRUE(plan.metrics) << c.name;
    // The handle exists but has no store behind it: measuring goes on in memory, and the roster is
    // still built.
    EXPECT_FALSE(plan.metrics->has_store()) << c.name;
    EXPECT_EQ(plan.roster.size(), 1u) << c.name;
    EXPECT_EQ(plan.metrics, with_inner([](Inner& inner) { return inner.peer_metrics; })) << c.name;
    const auto unavailable = lines("net.metrics.store_unavailable");
    // One warning per case so far; a second attempt within a case would push the count past i + 1.
    ASSERT_EQ(unavailable.size(), i + 1) << c.name;
    EXPECT_EQ(keys(unavailable.back()),
              (std::vector<std::string>{"ts", "level", "event", "error", "mode"}));
    EXPECT_EQ(text(unavailable.back(), "level"), "warn");
    EXPECT_TRUE(text(unavailable.back(), "error").starts_with("sqlite error: ")) << c.name;
    EXPECT_EQ(text(unavailable.back(), "mode"), "memory-only");

    // The next turn reuses the handle and does not try the store again.
    const auto again = gather({});
    // Equal handles and an unchanged warning count show together that the memory-only handle was
    // kept.
    EXPECT_EQ(again.metrics, plan.metrics) << c.name;
    EXPECT_EQ(lines("net.metrics.store_unavailable").size(), i + 1) << c.name;
  }
}

TEST_F(ShadowLines, TurnsStartingTogetherShareOneMetricsHandle) {
  start();
  // Held in a local because both spawned tasks refer to it; it must outlive them, and both are
  // joined before the test ends.
  const auto view = chat_state(*state);
  auto turn = [this, &view] {
    return platform::async::spawn(gather_shadow_plan(*view, telemetry, {}, "self", {}, std::nullopt));
  };
  // Both turns are spawned before either is joined, so they may overlap while no metrics handle
  // exists yet.
  auto first = turn();
  auto second = turn();
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->metrics);
  // Two handles here would mean that each turn had created its own, and measurements would be
  // split between them.
  EXPECT_EQ(a->metrics, b->metrics);
  EXPECT_EQ(a->metrics, with_inner([](Inner& inner) { return inner.peer_metrics; }));
  // Only the metrics are shared; each turn still draws its own trace.
  EXPECT_NE(a->trace, b->trace);
}

TEST_F(ShadowLines, OverrideWarningsAreLoggedInOrder) {
  ::setenv("CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT", "7", 1);
  ::setenv("CVP_SHADOW_QUEUE_CAP_MS", "-1", 1);
  // The variables are set before this and removed right after gather, ahead of the assertions, so
  // a failed ASSERT cannot leave them set for later tests in the same process.
  start();
  const auto plan = gather({});
  ::unsetenv("CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT");
  ::unsetenv("CVP_SHADOW_QUEUE_CAP_MS");
  // The weight of 7 is clamped to 1.0 and counts as an override. The cap of -1 is dropped in
  // favour of the default and does not count, hence one override but two warnings.
  EXPECT_EQ(plan.policy.policy.advertised_weight, 1.0);
  EXPECT_EQ(plan.policy.env_overrides, 1u);
  const auto warnings = lines("sched.shadow.policy");
  ASSERT_EQ(warnings.size(), 2u);
  // The weight's warning comes first and the cap's second; the fixed order lets the test index
  // them directly.
  EXPECT_EQ(text(warnings[0], "level"), "warn");
  EXPECT_EQ(keys(warnings[0]), (std::vector<std::string>{"ts", "level", "event", "warning"}));
  EXPECT_EQ(text(warnings[0], "warning"),
            "CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=7 outside [0,1] — clamped (untrusted inputs are never "
            "amplified)");
  EXPECT_EQ(text(warnings[1], "warning"), "CVP_SHADOW_QUEUE_CAP_MS=-1 not positive — default kept");
}

}  // namespace
}  // namespace corvane_desktop::app
