/*
 * Checks the scoring formula, the filter, the ranking and the comparison of doubles beneath it.
 * Most cases start from one baseline peer and change only the fields under test, so a failure
 * points at a single rule. Requests use 100 prompt and 10 output tokens throughout, which makes
 * the expected scores easy to work out by hand.
 */
#include "corvane_scheduler/microswarm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane_scheduler::microswarm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A peer that serves "m" with measured rates: score = rtt + 100/1 + 10/1 = rtt + 110 at the
// default sizes below.
Candidate peer(std::string id, double rtt = 0) {
  Candidate c;
  c.peer_id = std::move(id);
  c.model = "m";
  c.rtt_ms = rtt;
  c.prefill_tokens_per_ms = 1.0;
  c.decode_tokens_per_ms = 1.0;
  c.free_slots = 1;
  return c;
}

// Takes the candidate by value and returns the changed copy, so a case can be written as one
// expression inside a table.
template <class F>
Candidate with(Candidate c, F f) {
  f(c);
  return c;
}

// Reduces the picked pointers to their ids in order, so that a mismatch prints readable names.
std::vector<std::string> ids(const std::vector<const Candidate*>& picked) {
  std::vector<std::string> out;
  for (const auto* c : picked) out.push_back(c->peer_id);
  return out;
}

TEST(MicroswarmScore, SumsEveryTermAndTreatsMissingRatesAsInfinite) {
  struct Case {
    const char* name;
    Candidate candidate;
    double expected;
  };
  // The first row gives every term a nonzero value, so dropping any one of them changes the total
  // of 135. The low tier adds 10 to the baseline 110.
  const std::vector<Case> cases = {
      {"all terms", with(peer("a", 5), [](Candidate& c) {
         c.queue_ms = 7;
         c.prefill_tokens_per_ms = 4;  // 100 / 4 = 25
         c.decode_tokens_per_ms = 2;   // 10 / 2 = 5
         c.failure_penalty_ms = 50;
         c.extra_latency_ms = 3;
         c.penalty_tier = PenaltyTier::high;
       }), 5 + 7 + 25 + 5 + 50 + 3 + 40},
      {"tier 1", with(peer("a"), [](Candidate& c) { c.penalty_tier = PenaltyTier::low; }), 120},
      {"prefill rate 0", with(peer("a"), [](Candidate& c) { c.prefill_tokens_per_ms = 0; }), kInf},
      {"decode rate 0", with(peer("a"), [](Candidate& c) { c.decode_tokens_per_ms = 0; }), kInf},
      {"negative rate", with(peer("a"), [](Candidate& c) { c.decode_tokens_per_ms = -2; }), kInf},
  };
  // Exact equality works here because the finite terms are small whole numbers, and infinity
  // equals itself.
  for (const auto& c : cases)
    EXPECT_EQ(score(c.candidate, 100, 10), c.expected) << c.name;
}

TEST(MicroswarmSelection, KeepsOnlyCandidatesThatCanServeTheModelNow) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::size_t max;
    std::vector<std::string> expected;
  };
  // The near-miss models, one with a trailing space and one with a trailing zero byte, show that
  // the match covers the full length. In the unmeasured row x scores 900 + 110 = 1010, while y and
  // z are both infinite and fall back to their ids.
  const std::vector<Case> cases = {
      {"empty list", {}, 3, {}},
      {"no candidate serves the model",
       {with(peer("a"), [](Candidate& c) { c.model = "other"; }),
        with(peer("b"), [](Candidate& c) { c.model = "m "; }),
        with(peer("c"), [](Candidate& c) { c.model = std::string("m\0", 2); })},
       3, {}},
      {"no free slot, however fast",
       {with(peer("fast", 0), [](Candidate& c) { c.free_slots = 0; }), peer("slow", 500)}, 3, {"slow"}},
      {"extra latency bound is inclusive",
       {with(peer("at"), [](Candidate& c) { c.extra_latency_ms = 1000.0; }),
        with(peer("over"), [](Candidate& c) { c.extra_latency_ms = 1000.5; }),
        with(peer("nan"), [](Candidate& c) { c.extra_latency_ms = kNaN; })},
       3, {"at"}},
      {"max 0", {peer("a")}, 0, {}},
      {"best first, cut at max", {peer("c", 30), peer("a", 10), peer("b", 20)}, 2, {"a", "b"}},
      {"unmeasured peers last, in id order",
       {with(peer("z"), [](Candidate& c) { c.decode_tokens_per_ms = 0; }),
        with(peer("y"), [](Candidate& c) { c.prefill_tokens_per_ms = 0; }), peer("x", 900)},
       3, {"x", "y", "z"}},
      {"equal scores by id bytes, the prefix first",
       {peer("ab"), peer("abc"), peer("a"), peer("B")}, 8, {"B", "a", "ab", "abc"}},
      {"ids compare as unsigned bytes", {peer("\xC3\xA9"), peer("z")}, 8, {"z", "\xC3\xA9"}},
      {"-inf first, NaN last",
       {with(peer("nan"), [](Candidate& c) { c.rtt_ms = kNaN; }), peer("finite"),
        with(peer("ninf"), [](Candidate& c) { c.rtt_ms = -kInf; })},
       8, {"ninf", "finite", "nan"}},
  };
  // The requested model is "m" in each case, which is what the baseline peer serves.
  for (const auto& c : cases) EXPECT_EQ(ids(select_microswarm(c.candidates, "m", 100, 10, c.max)), c.expected) << c.name;
}

TEST(MicroswarmSelection, ReturnsAtMostEightAndPointsIntoTheInput) {
  std::vector<Candidate> candidates;
  // Delays rise from 0 to 11, so the input is already in score order. From the second peer on the
  // ids fall, p99, p98 and so on, so ranking by id would give a different result.
  for (int i = 0; i < 12; ++i) candidates.push_back(peer("p" + std::to_string(100 - i), i));
  // A max of 20 exceeds both the 12 candidates and the fixed limit, so the limit of 8 decides.
  const auto picked = select_microswarm(candidates, "m", 100, 10, 20);
  ASSERT_EQ(picked.size(), 8u);
  // Comparing addresses, not ids, proves that no candidate was copied.
  for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(picked[i], &candidates[i]);
}

TEST(MicroswarmSelection, EqualCandidatesKeepTheirInputOrder) {
  // Score and id both tie, so only the stability of the sort fixes the order; the addresses tell
  // the three apart.
  const std::vector<Candidate> candidates = {peer("same"), peer("same"), peer("same")};
  const auto picked = select_microswarm(candidates, "m", 100, 10, 3);
  ASSERT_EQ(picked.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(picked[i], &candidates[i]);
}

TEST(MicroswarmTotalOrder, RanksEveryKindOfDouble) {
  // Negation sets the sign bit, which is what moves a NaN from the top of the order to the bottom.
  const double negative_nan = -std::nan("");
  // 5e-324 is the smallest positive double, so it checks the step right above zero.
  const std::vector<double> ascending = {negative_nan, -kInf, -1.0, -0.0, 0.0, 5e-324, 1.0, kInf, kNaN};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    // Each value must equal itself, NaN included, which the == operator would deny. The inner loop
    // then tests each pair in both directions, so the comparison is shown to be antisymmetric.
    EXPECT_EQ(total_order_compare(ascending[i], ascending[i]), 0) << i;
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_LT(total_order_compare(ascending[i], ascending[j]), 0) << i << " " << j;
      EXPECT_GT(total_order_compare(ascending[j], ascending[i]), 0) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace corvane_scheduler::microswarm
