/*
 * Ranks candidate peers by predicted finishing time and returns the best few. Selection first
 * filters by model and admissibility, then sorts by score with the peer id as tie-break, and
 * finally cuts the list. Nothing is kept between calls, and the result points into the caller's
 * vector.
 */
#include "corvane_scheduler/microswarm.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace corvane_scheduler::microswarm {
namespace {

// Indexed by the enum's numeric value, so the entries must stay in the order none, low, high.
constexpr std::array<double, 3> kTierPenaltyMs = {0.0, 10.0, 40.0};

// Maps a double's bits to a signed integer whose order is the IEEE 754 total order.
std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative doubles grow in magnitude as their bits grow, so all bits but the sign are flipped to
  // reverse them. Thus -0.0 becomes -1, just below +0.0 at 0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

double tier_penalty_ms(PenaltyTier tier) noexcept {
  return kTierPenaltyMs[static_cast<std::size_t>(tier)];
}

double score(const Candidate& c, std::uint32_t prompt_tokens, std::uint32_t output_tokens) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The comparison is also false for a NaN rate, which therefore counts as unmeasured. Zero tokens
  // at a missing rate still give infinity.
  const double prefill =
      c.prefill_tokens_per_ms > 0 ? static_cast<double>(prompt_tokens) / c.prefill_tokens_per_ms
                                  : kInf;
  const double decode =
      c.decode_tokens_per_ms > 0 ? static_cast<double>(output_tokens) / c.decode_tokens_per_ms
                                 : kInf;
  return c.rtt_ms + c.queue_ms + prefill + decode + c.failure_penalty_ms + c.extra_latency_ms +
         tier_penalty_ms(c.penalty_tier);
}

bool admissible(const Candidate& c) noexcept {
  return c.free_slots != 0 && c.extra_latency_ms <= kMaxExtraLatencyMs;
}

int total_order_compare(double a, double b) noexcept {
  const auto ka = total_order_key(a);
  const auto kb = total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

std::vector<const Candidate*> select_microswarm(const std::vector<Candidate>& candidates,
                                                std::string_view model,
                                                std::uint32_t prompt_tokens,
                                                std::uint32_t output_tokens, std::size_t max) {
  std::vector<const Candidate*> kept;
  if (max == 0) return kept;
  // Iterating by reference matters: the stored address must be that of the caller's element, not
  // of a loop copy.
  for (const auto& c : candidates)
    if (c.model == model && admissible(c)) kept.push_back(&c);
  // Scores are recomputed per comparison: the order sees exactly the formula's value.
  std::stable_sort(kept.begin(), kept.end(), [&](const Candidate* a, const Candidate* b) {
    // A plain < on doubles is not a valid sort order once a NaN score appears; the total order is.
    const int by_score = total_order_compare(score(*a, prompt_tokens, output_tokens),
                                             score(*b, prompt_tokens, output_tokens));
    if (by_score != 0) return by_score < 0;
    return a->peer_id < b->peer_id;
  });
  // The smallest of the three bounds wins, so resize only ever shrinks: 12 kept with max 20 leaves
  // 8.
  kept.resize(std::min({kept.size(), max, kMaxSelected}));
  return kept;
}

}  // namespace corvane_scheduler::microswarm
