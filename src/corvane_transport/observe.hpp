// Observation records of remote requests and peer round trips, shared by the requesting side
// and the chat side's ranking of candidate peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane_transport::observe {

// How one remote request ended: success with the finish reason ("stop", "length",
// "cancelled"), or failure with a code ("transport", "connection_closed", a peer's refusal).
struct CompletionOutcome {
  bool success = false;
  std::string text;

  static CompletionOutcome ok(std::string reason) { return {true, std::move(reason)}; }
  static CompletionOutcome failed(std::string code) { return {false, std::move(code)}; }
  friend bool operator==(const CompletionOutcome&, const CompletionOutcome&) = default;
};

struct CompletionUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  double prefill_ms = 0;
  double decode_ms = 0;
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};

// One finished remote request.
struct CompletionObservation {
  CompletionOutcome outcome;
  std::optional<CompletionUsage> usage;
  std::optional<std::uint64_t> advertised_queue_ms;
  std::string peer_id;
  std::string profile_id;
  double ttft_ms = 0;
  double total_ms = 0;
  double itl_mean_ms = 0;
  double itl_max_ms = 0;
  std::uint32_t token_deltas = 0;
};

struct ProfileObservations {
  std::optional<double> ttft_ms;
  std::optional<double> itl_mean_ms;
  std::optional<double> total_ms;
  std::optional<double> prefill_tokens_per_ms;
  std::optional<double> decode_tokens_per_ms;
  std::optional<std::uint64_t> advertised_queue_ms;
  std::optional<std::uint64_t> last_completion_unix_ms;
  std::string profile_id;
  std::uint64_t completion_count = 0;
  friend bool operator==(const ProfileObservations&, const ProfileObservations&) = default;
};

// One peer's snapshot; profiles in no particular order.
struct PeerObservations {
  std::optional<double> rtt_p50_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> rtt_jitter_ms;
  std::optional<std::uint64_t> last_rtt_unix_ms;
  std::string peer_id;
  std::vector<ProfileObservations> profiles;
  std::uint64_t rtt_samples = 0;
  std::uint64_t failure_count = 0;
  friend bool operator==(const PeerObservations&, const PeerObservations&) = default;
};

}  // namespace corvane_transport::observe
