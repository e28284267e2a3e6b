/*
 * Checks the shadow ranking from its inputs to its JSON text. Policy cases pass through from_map,
 * which replaces the process environment with a map, while one test uses the real environment. The
 * builders profile, entry and measured make roster entries, which go either straight into
 * candidate_from_observations or through shadow_decision. Expected numbers are exact, so the
 * inputs are chosen to give results that doubles hold without rounding. Most tests loop over a
 * table and attach the case name to each failure.
 */
#include "corvane_scheduler/shadow.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace corvane_scheduler::shadow {
namespace {

using corvane_transport::observe::PeerObservations;
using corvane_transport::observe::ProfileObservations;
// An infinite input for the test that non-finite numbers are written as null.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The lambda holds `vars` by reference, which is enough because from_lookup calls it before
// returning. A missing key gives none, as an unset variable would.
EnvPolicy from_map(const std::map<std::string, std::string>& vars) {
  return QueueDiscountPolicy::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  });
}

// Names are spelled out rather than taken from the texts constants, so a changed constant makes
// the lookups miss and the cases fail.
const std::string kAdv = "CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT";
const std::string kMeas = "CVP_SHADOW_QUEUE_MEASURED_WEIGHT";
const std::string kCap = "CVP_SHADOW_QUEUE_CAP_MS";

// Each case gives the variables, the resulting policy, the number of applied overrides and the
// exact warnings. Clamped values count as applied, refused ones do not.
TEST(QueueDiscountOverrides, ApplyClampOrRefuseEachValue) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    QueueDiscountPolicy policy;
    std::uint32_t overrides;
    std::vector<std::string> warnings;
  };
  // Warnings are listed as advertised weight, measured weight, cap: the order in which from_lookup
  // asks, not the order of the map. Clamp warnings show the parsed number, so "1e20" appears as 1
  // with twenty zeros, while refusals quote the trimmed text. "1e-400" underflows to 0, a valid
  // weight without a warning, whereas "1e400" overflows to infinity and is refused. "0x1" fails on
  // its "x", and "nan(1)" is neither the word "nan" nor made of number characters.
  const std::vector<Case> cases = {
      {"nothing set", {}, {1.0, 1.0, 120000.0}, 0, {}},
      {"weight above 1, spaces around",
       {{kMeas, "  1.5 \t"}},
       {1.0, 1.0, 120000.0},
       1,
       {"CVP_SHADOW_QUEUE_MEASURED_WEIGHT=1.5 outside [0,1] — clamped (untrusted inputs are never "
        "amplified)"}},
      {"weight below 0 clamps to 0",
       {{kAdv, "-0.25"}},
       {0.0, 1.0, 120000.0},
       1,
       {"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=-0.25 outside [0,1] — clamped (untrusted inputs are "
        "never amplified)"}},
      {"whole and large numbers are written without exponent",
       {{kAdv, "2"}, {kMeas, "1e20"}},
       {1.0, 1.0, 120000.0},
       2,
       {"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=2 outside [0,1] — clamped (untrusted inputs are never "
        "amplified)",
        "CVP_SHADOW_QUEUE_MEASURED_WEIGHT=100000000000000000000 outside [0,1] — clamped (untrusted "
        "inputs are never amplified)"}},
      {"weights inside [0,1], a plus sign, an exponent",
       {{kAdv, "+0.25"}, {kMeas, "5e-1"}, {kCap, "3e4"}},
       {0.25, 0.5, 30000.0},
       3,
       {}},
      {"unicode white space is trimmed",
       {{kCap, "\xC2\xA0" "42\xE3\x80\x80"}},
       {1.0, 1.0, 42.0},
       1,
       {}},
      {"a subnormal cap is positive, an underflowing weight is 0",
       {{kMeas, "1e-400"}, {kCap, "5e-324"}},
       {1.0, 0.0, 5e-324},
       2,
       {}},
      {"cap 0 is not positive", {{kCap, "0"}}, {1.0, 1.0, 120000.0}, 0,
       {"CVP_SHADOW_QUEUE_CAP_MS=0 not positive — default kept"}},
      {"negative cap", {{kCap, "-7.5"}}, {1.0, 1.0, 120000.0}, 0,
       {"CVP_SHADOW_QUEUE_CAP_MS=-7.5 not positive — default kept"}},
      {"inf parses and is refused", {{kCap, "inf"}}, {1.0, 1.0, 120000.0}, 0,
       {"CVP_SHADOW_QUEUE_CAP_MS=\"inf\" is not a finite number — default kept"}},
      {"NaN and overflow are refused",
       {{kAdv, "NaN"}, {kMeas, "1e400"}},
       {1.0, 1.0, 120000.0},
       0,
       {"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=\"NaN\" is not a finite number — default kept",
        "CVP_SHADOW_QUEUE_MEASURED_WEIGHT=\"1e400\" is not a finite number — default kept"}},
      {"empty text", {{kMeas, ""}}, {1.0, 1.0, 120000.0}, 0,
       {"CVP_SHADOW_QUEUE_MEASURED_WEIGHT=\"\" is not a finite number — default kept"}},
      {"not a number, quoted with escapes",
       {{kAdv, "0x1"}, {kMeas, "a\"b\\"}, {kCap, "nan(1)"}},
       {1.0, 1.0, 120000.0},
       0,
       {"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=\"0x1\" is not a finite number — default kept",
        "CVP_SHADOW_QUEUE_MEASURED_WEIGHT=\"a\\\"b\\\\\" is not a finite number — default kept",
        "CVP_SHADOW_QUEUE_CAP_MS=\"nan(1)\" is not a finite number — default kept"}},
      {"one bad value leaves the others applied",
       {{kAdv, "x"}, {kMeas, "0"}, {kCap, "1000"}},
       {1.0, 0.0, 1000.0},
       2,
       {"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=\"x\" is not a finite number — default kept"}},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
  for (const auto& c : cases) {
    const auto env = from_map(c.vars);
    EXPECT_EQ(env.policy, c.policy) << c.name;
    EXPECT_EQ(env.env_overrides, c.overrides) << c.name;
    EXPECT_EQ(env.warnings, c.warnings) << c.name;
  }
}

TEST(QueueDiscountOverrides, FromEnvReadsTheProcessEnvironment) {
  ::setenv(kCap.c_str(), " 2500 ", 1);
  ::setenv(kAdv.c_str(), "\xFF", 1);  // not valid text: as if absent
  // The result is held in `env`, so both variables can be unset before the checks and later tests
  // do not see them.
  const auto env = QueueDiscountPolicy::from_env();
  ::unsetenv(kCap.c_str());
  ::unsetenv(kAdv.c_str());
  // The cap was set with spaces around it, so 2500 also shows that trimming applies on this path.
  EXPECT_EQ(env.policy, (QueueDiscountPolicy{1.0, 1.0, 2500.0}));
  EXPECT_EQ(env.env_overrides, 1u);
  // A value that is not valid UTF-8 is dropped by the reader before parsing, so it gives no
  // warning, unlike text that is merely not a number.
  EXPECT_TRUE(env.warnings.empty());
}

// The first three cases are ids already and come back unchanged. Each of the others breaks one
// rule, such as an upper-case letter, a leading "-" or "_", an empty part, a missing version digit
// or a fifth part, and is encoded whole, its colons included as "3a".
TEST(ShadowProfileId, KeepsAnIdAndEncodesAnythingElse) {
  const std::string hex64(64, 'a');
  // Bytes of the prefix in hex; the loop appends "61", the code of "a", once for each of the 64
  // characters.
  std::string hex_of_cvp1 = "63767031" "3a";  // "cvp1:"
  for (int i = 0; i < 64; ++i) hex_of_cvp1 += "61";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cvp:llama:q4_k:v2", "cvp:llama:q4_k:v2"},
      {"cvp:a-b:c_d-e:v10", "cvp:a-b:c_d-e:v10"},
      {"cvp:0:1:v0", "cvp:0:1:v0"},
      {"", "cvp:s:x:v1"},
      {"cvp1:" + hex64, "cvp:s" + hex_of_cvp1 + ":x:v1"},
      {"cvp:Llama:x:v1", "cvp:s6376703a4c6c616d613a783a7631:x:v1"},
      {"cvp:a_b:c:v1", "cvp:s6376703a615f623a633a7631:x:v1"},  // "_" only in the third part
      {"cvp:a:_b:v1", "cvp:s6376703a613a5f623a7631:x:v1"},
      {"cvp:-a:b:v1", "cvp:s6376703a2d613a623a7631:x:v1"},
      {"cvp:a:b:v", "cvp:s6376703a613a623a76:x:v1"},
      {"cvp:a:b:v1x", "cvp:s6376703a613a623a763178:x:v1"},
      {"cvp:a:b:v1:c", "cvp:s6376703a613a623a76313a63:x:v1"},
      {"cvp:a::v1", "cvp:s6376703a613a3a7631:x:v1"},
      {"\xC3\xA9", "cvp:sc3a9:x:v1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shadow_profile_id(text), expected) << text;
}

// Sets the id alone; the tests fill in the measurements they need, and the rest stays as a default
// ProfileObservations has it.
ProfileObservations profile(std::string id) {
  ProfileObservations p;
  p.profile_id = std::move(id);
  return p;
}

// An eligible peer that was never measured: direct address, two free slots and no observations.
// The queue defaults to an advertised 0; pass std::nullopt for a peer that advertises none, which
// is a different case in the mapping.
ShadowCandidateInput entry(std::string peer, std::optional<std::uint64_t> queue = 0) {
  ShadowCandidateInput e;
  e.facts.peer_id = std::move(peer);
  e.facts.advertised_queue_ms = queue;
  e.facts.free_slots = 2;
  e.facts.has_direct_addr = true;
  return e;
}

// An entry measured for profile "p": round trip, ttft and both rates.
ShadowCandidateInput measured(std::string peer, double rtt, double ttft, double prefill, double decode,
                              std::uint64_t queue = 0) {
  auto e = entry(std::move(peer), queue);
  e.observations.rtt_p50_ms = rtt;
  auto p = profile("p");
  p.ttft_ms = ttft;
  p.prefill_tokens_per_ms = prefill;
  p.decode_tokens_per_ms = decode;
  // One completion, so the profile would count as measured even without the round trip.
  p.completion_count = 1;
  e.observations.profiles.push_back(p);
  return e;
}

// Runs with slug "p" and 100 prompt tokens, so a prefill rate of 1 takes 100 ms off the estimate.
// `effective` is the larger weighted part, bounded by the cap.
TEST(ShadowMapping, QueueEstimatesFollowTheCapsAndWeights) {
  struct Case {
    const char* name;
    ShadowCandidateInput entry;
    QueueDiscountPolicy policy;
    std::optional<double> advertised;
    std::optional<double> estimate;
    double effective;
    bool measured;
  };
  // Has completions, but under the derived id of "p". Matching uses the slug itself, so they must
  // not mark the peer as measured.
  auto other_profile = entry("x", 10);
  other_profile.observations.profiles.push_back(profile("cvp:s70:x:v1"));  // the shadow id, not "p"
  other_profile.observations.profiles.back().completion_count = 4;
  // No round trip and no ttft: the completion count is the one sign of a measurement, and no
  // estimate can be made.
  auto counted = entry("x", std::nullopt);
  counted.observations.profiles.push_back(profile("p"));
  counted.observations.profiles.back().completion_count = 1;
  // The opposite case: a round trip without any profile, so measured is true through the other
  // condition.
  auto rtt_only = entry("x", 10);
  rtt_only.observations.rtt_p50_ms = 5;
  // Worked values: the plain estimate is 300 - 50 - 100 = 150, and 250 when the prefill rate is 0.
  // With weights 0.5 and 0.25 the parts are 400 * 0.5 = 200 and 150 * 0.25 = 37.5, so 200 wins.
  // The capped case keeps the raw estimate 9000 - 100 = 8900 and limits just the effective value
  // to 1000. With a NaN weight the advertised part drops out and 150 remains.
  const std::vector<Case> cases = {
      {"advertised queue above the cap", entry("x", 500000), {}, 500000.0, std::nullopt, 120000.0, false},
      {"no advertised queue", entry("x", std::nullopt), {}, std::nullopt, std::nullopt, 0.0, false},
      {"estimate: ttft - rtt - prefill time", measured("x", 50, 300, 1.0, 1.0, 10), {}, 10.0, 150.0, 150.0, true},
      {"ttft below the round trip gives 0", measured("x", 80, 30, 1.0, 1.0, 10), {}, 10.0, 0.0, 10.0, true},
      {"unknown prefill rate costs no prefill time", measured("x", 50, 300, 0.0, 1.0), {}, 0.0, 250.0, 250.0, true},
      {"weights scale each part", measured("x", 50, 300, 1.0, 1.0, 400), {0.5, 0.25, 120000.0}, 400.0, 150.0, 200.0, true},
      {"estimate capped", measured("x", 0, 9000, 1.0, 1.0), {1.0, 1.0, 1000.0}, 0.0, 8900.0, 1000.0, true},
      {"nan weight leaves the other part", measured("x", 50, 300, 1.0, 1.0, 400), {std::nan(""), 1.0, 120000.0}, 400.0, 150.0, 150.0, true},
      {"observations of another profile id do not count", other_profile, {}, 10.0, std::nullopt, 10.0, false},
      {"completions alone mark it measured", counted, {}, std::nullopt, std::nullopt, 0.0, true},
      {"a round trip alone marks it measured, no estimate", rtt_only, {}, 10.0, std::nullopt, 10.0, true},
  };
  for (const auto& c : cases) {
    const auto mapped = candidate_from_observations(c.entry, "p", 100, c.policy);
    // ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(mapped.has_value()) << c.name;
    EXPECT_EQ(mapped->advertised_queue_ms, c.advertised) << c.name;
    EXPECT_EQ(mapped->measured_queue_estimate_ms, c.estimate) << c.name;
    EXPECT_EQ(mapped->effective_queue_ms, c.effective) << c.name;
    EXPECT_EQ(mapped->measured, c.measured) << c.name;
    // The candidate must carry the same value, as that is the one scoring reads.
    EXPECT_EQ(mapped->candidate.queue_ms, c.effective) << c.name;
  }
}

// Covers what the table above leaves out: the model id, the copied rates and slots, and the
// penalty.
TEST(ShadowMapping, CandidateCarriesTheShadowModelRatesAndPenalty) {
  auto e = measured("peer-1", 12.5, 300, 2.0, 0.5);
  e.observations.failure_count = 3;
  e.facts.free_slots = 7;
  const auto mapped = candidate_from_observations(e, "p", 10, {});
  ASSERT_TRUE(mapped);
  const auto& c = mapped->candidate;
  EXPECT_EQ(c.peer_id, "peer-1");
  // The candidate names the derived id, "p" being byte 70, and not the slug.
  EXPECT_EQ(c.model, "cvp:s70:x:v1");
  EXPECT_EQ(c.rtt_ms, 12.5);
  EXPECT_EQ(c.prefill_tokens_per_ms, 2.0);
  EXPECT_EQ(c.decode_tokens_per_ms, 0.5);
  // 3 failures at 50 ms each.
  EXPECT_EQ(c.failure_penalty_ms, 150.0);
  EXPECT_EQ(c.extra_latency_ms, 0.0);
  EXPECT_EQ(c.free_slots, 7u);
  EXPECT_EQ(c.penalty_tier, microswarm::PenaltyTier::none);

  // With no observations at all, the round trip and both rates must fall back to 0 rather than
  // stay unset.
  const auto bare = candidate_from_observations(entry("q"), "p", 10, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->candidate.rtt_ms, 0.0);
  EXPECT_EQ(bare->candidate.prefill_tokens_per_ms, 0.0);
  EXPECT_EQ(bare->candidate.decode_tokens_per_ms, 0.0);
}

// Reduces the rows to their ids, so one comparison checks both order and membership.
std::vector<std::string> row_ids(const ShadowDecision& d) {
  std::vector<std::string> out;
  for (const auto& row : d.ranked) out.push_back(row.peer_id);
  return out;
}

// Five of the seven entries remain, since "self" and "relayed" are dropped. With 100 prompt and 10
// output tokens at rate 1, "full" needs 0 + 100 + 10 = 110 ms, "fast" 120 and "slow" 210. Queue
// estimates are all 0 here, because ttft never exceeds the round trip.
TEST(ShadowRanking, RanksEveryOtherDirectPeerAndPicksTheFastestEligible) {
  auto full = measured("full", 0, 0, 1.0, 1.0);  // the fastest, but no free slot
  full.facts.free_slots = 0;
  auto relayed = measured("relayed", 0, 0, 1.0, 1.0);
  relayed.facts.has_direct_addr = false;
  // The order is mixed on purpose: "unmeasured-b" stands before "unmeasured-a" and "slow" before
  // "fast", so leaving the roster unsorted would fail the check.
  const std::vector<ShadowCandidateInput> roster = {
      entry("unmeasured-b"),
      measured("slow", 100, 100, 1.0, 1.0),
      measured("self", 0, 0, 1.0, 1.0),
      full,
      entry("unmeasured-a"),
      relayed,
      measured("fast", 10, 10, 1.0, 1.0),
  };
  const auto d = shadow_decision(roster, "self", "p", std::string("slow"), 100, 10, {});
  EXPECT_EQ(row_ids(d), (std::vector<std::string>{"full", "fast", "slow", "unmeasured-a", "unmeasured-b"}));
  EXPECT_EQ(d.candidate_count, 5u);
  EXPECT_EQ(d.measured_count, 3u);
  // "full" leads the ranking, but without a free slot it is not eligible, so the pick is the
  // second row.
  EXPECT_EQ(d.pick, "fast");
  EXPECT_EQ(d.production_pick, "slow");
  EXPECT_EQ(d.agree, false);
  EXPECT_FALSE(d.ranked[0].eligible);
  EXPECT_TRUE(d.ranked[1].eligible);
  EXPECT_EQ(d.ranked[1].predicted_ms, 10.0 + 100.0 + 10.0);
  // Without rates there is no finite score; the two unmeasured peers tie and are ordered by id.
  EXPECT_EQ(d.ranked[3].predicted_ms, std::nullopt);
}

// `agree` is set just when both sides name a peer, so the cases vary which of them is missing.
TEST(ShadowRanking, PickAndAgreement) {
  struct Case {
    const char* name;
    std::vector<ShadowCandidateInput> roster;
    std::optional<std::string> production;
    std::optional<std::string> pick;
    std::optional<bool> agree;
  };
  // In the third case "b" has a decode rate but a prefill rate of 0, so its score is not finite
  // and there is no pick. The production text "none" has no special meaning: it is compared like
  // any peer id and disagrees with "a", and without a shadow pick it still leaves `agree` unset.
  const std::vector<Case> cases = {
      {"same peer", {measured("a", 1, 1, 1, 1)}, "a", "a", true},
      {"no production peer", {measured("a", 1, 1, 1, 1)}, std::nullopt, "a", std::nullopt},
      {"nobody has both rates", {entry("a"), measured("b", 1, 1, 0, 1)}, "a", std::nullopt, std::nullopt},
      {"empty roster", {}, "none", std::nullopt, std::nullopt},
      {"only this node", {measured("self", 1, 1, 1, 1)}, "none", std::nullopt, std::nullopt},
      {"production text none", {measured("a", 1, 1, 1, 1)}, "none", "a", false},
  };
  for (const auto& c : cases) {
    const auto d = shadow_decision(c.roster, "self", "p", c.production, 100, 10, {});
    EXPECT_EQ(d.pick, c.pick) << c.name;
    EXPECT_EQ(d.agree, c.agree) << c.name;
    EXPECT_EQ(d.label, "shadow-no-action") << c.name;
  }
}

// Compares the whole text, so member order, number format and nulls are all fixed by it.
TEST(ShadowDecisionJson, WritesMembersInDeclaredOrder) {
  EnvPolicy env;
  env.policy = {0.5, 1.0, 120000.0};
  env.env_overrides = 1;
  // For "a" the queue is 2 - 1.5 - 8/4, below 0 and so 0, and the time is 1.5 + 8/4 + 4/2 = 5.5.
  // For "b" the advertised 250 is halved by the weight to 125. It has no rates, so it has no
  // prediction and comes second although it stands first in the roster.
  const std::vector<ShadowCandidateInput> roster = {entry("b", 250), measured("a", 1.5, 2, 4, 2, 0)};
  const auto d = shadow_decision(roster, "self", "p", std::string("b"), 8, 4, env);
  EXPECT_EQ(to_json_text(d),
            "{\"label\":\"shadow-no-action\",\"profile\":\"p\",\"prompt_tokens_estimate\":8,"
            "\"output_tokens_estimate\":4,\"candidate_count\":2,\"measured_count\":1,"
            "\"policy\":{\"advertised_weight\":0.5,\"measured_weight\":1.0,\"cap_ms\":120000.0,"
            "\"env_overrides\":1},"
            "\"ranked\":[{\"peer_id\":\"a\",\"predicted_ms\":5.5,\"advertised_queue_ms\":0.0,"
            "\"measured_queue_estimate_ms\":0.0,\"effective_queue_ms\":0.0,\"eligible\":true,"
            "\"measured\":true},"
            "{\"peer_id\":\"b\",\"predicted_ms\":null,\"advertised_queue_ms\":250.0,"
            "\"measured_queue_estimate_ms\":null,\"effective_queue_ms\":125.0,\"eligible\":true,"
            "\"measured\":false}],"
            "\"pick\":\"a\",\"production_pick\":\"b\",\"agree\":false}");
}

// Builds the decision by hand, which puts NaN and infinity straight into the fields without going
// through the mapping.
TEST(ShadowDecisionJson, NonFiniteRealsAndAbsentValuesAreNull) {
  ShadowDecision d;
  d.label = "shadow-no-action";
  d.policy = {std::nan(""), kInf, 1.0, 0};
  ShadowRankEntry row;
  row.peer_id = "x";
  // A plain double rather than an optional, so the null must come from the check for a finite
  // value.
  row.effective_queue_ms = kInf;
  d.ranked.push_back(row);
  const auto text = to_json_text(d);
  ASSERT_TRUE(text);
  // Held by value: the parse result is a temporary, and a plain reference into it would dangle
  // after this line.
  const auto parsed = boost::json::parse(*text).as_object();
  EXPECT_TRUE(parsed.at("policy").at("advertised_weight").is_null());
  EXPECT_TRUE(parsed.at("policy").at("measured_weight").is_null());
  EXPECT_TRUE(parsed.at("ranked").at(0).at("effective_queue_ms").is_null());
  EXPECT_TRUE(parsed.at("pick").is_null());
  EXPECT_TRUE(parsed.at("production_pick").is_null());
  EXPECT_TRUE(parsed.at("agree").is_null());
}

}  // namespace
}  // namespace corvane_scheduler::shadow
