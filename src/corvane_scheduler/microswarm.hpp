#pragma once
// Picking the few peers predicted to finish one request soonest. A pure function: nothing is
// changed, logged, timed or drawn at random.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_scheduler::microswarm {

// Selects a fixed extra delay from the tier table (0, 10 and 40 ms).
enum class PenaltyTier : std::uint8_t { none = 0, low = 1, high = 2 };

// One peer as the scheduler sees it; times in milliseconds, rates in tokens per millisecond.
struct Candidate {
  std::string peer_id;  // also the last tie-break
  std::string model;    // must equal the requested model byte for byte
  double rtt_ms = 0;
  double queue_ms = 0;
  double prefill_tokens_per_ms = 0;  // 0 or less: no measured rate
  double decode_tokens_per_ms = 0;   // 0 or less: no measured rate
  double failure_penalty_ms = 0;
  double extra_latency_ms = 0;  // also bounds eligibility (at most 1000)
  std::uint32_t free_slots = 0;
  PenaltyTier penalty_tier = PenaltyTier::none;
};

inline constexpr std::size_t kMaxSelected = 8;
inline constexpr double kMaxExtraLatencyMs = 1000.0;

double tier_penalty_ms(PenaltyTier tier) noexcept;

// Predicted time to a finished answer; +infinity without both measured rates.
double score(const Candidate& candidate, std::uint32_t prompt_tokens,
             std::uint32_t output_tokens) noexcept;

// Free slots and an extra latency of at most 1000 ms (NaN fails); the model is not looked at.
bool admissible(const Candidate& candidate) noexcept;

// The eligible candidates for `model`, best first, at most min(`max`, 8); they point into
// `candidates`, which must outlive the result.
std::vector<const Candidate*> select_microswarm(const std::vector<Candidate>& candidates,
                                                std::string_view model,
                                                std::uint32_t prompt_tokens,
                                                std::uint32_t output_tokens, std::size_t max);

// The IEEE 754 total order of two doubles: -NaN < -inf < finite < +inf < +NaN, -0.0 < +0.0.
int total_order_compare(double a, double b) noexcept;

}  // namespace corvane_scheduler::microswarm
