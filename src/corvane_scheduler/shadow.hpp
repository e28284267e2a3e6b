#pragma once
// The shadow ranking of one chat turn's candidate peers: which peer the scheduler would pick
// from the hub's advertised queues and this node's own measurements, and how it ranks them all.
// Observation only: nothing here acts on a request.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_scheduler/microswarm.hpp"
#include "corvane_transport/observe.hpp"

namespace corvane_scheduler::shadow {

struct EnvPolicy;

// How far the two queue estimates count, and the bound of every queue estimate.
struct QueueDiscountPolicy {
  double advertised_weight = 1.0;
  double measured_weight = 1.0;
  double cap_ms = 120000.0;

  // A variable's text, or none when it is absent or not valid text.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
  // The defaults with the CVP_SHADOW_QUEUE_* overrides that `lookup` yields; never fails.
  static EnvPolicy from_lookup(const Lookup& lookup);
  static EnvPolicy from_env();

  friend bool operator==(const QueueDiscountPolicy&, const QueueDiscountPolicy&) = default;
};

struct EnvPolicy {
  std::vector<std::string> warnings;  // in the order they arose; the caller logs them
  QueueDiscountPolicy policy;
  std::uint32_t env_overrides = 0;  // variables whose value was applied (a clamped one counts)
};

// What the hub says about one peer.
struct RosterFacts {
  std::optional<std::uint64_t> advertised_queue_ms;
  std::string peer_id;
  std::uint32_t free_slots = 0;
  bool has_direct_addr = false;
};

// One roster entry: the hub's facts and this node's snapshot of the peer.
struct ShadowCandidateInput {
  RosterFacts facts;
  corvane_transport::observe::PeerObservations observations;
};

struct MappedCandidate {
  std::optional<double> advertised_queue_ms;
  std::optional<double> measured_queue_estimate_ms;
  double effective_queue_ms = 0;
  microswarm::Candidate candidate;
  bool measured = false;
};

struct ShadowRankEntry {
  std::string peer_id;
  std::optional<double> predicted_ms;
  std::optional<double> advertised_queue_ms;
  std::optional<double> measured_queue_estimate_ms;
  double effective_queue_ms = 0;
  bool eligible = false;
  bool measured = false;
};

struct ShadowPolicyRecord {
  double advertised_weight = 0;
  double measured_weight = 0;
  double cap_ms = 0;
  std::uint32_t env_overrides = 0;
};

// Members in the order the JSON form writes them.
struct ShadowDecision {
  std::string label;  // always "shadow-no-action"
  std::string profile;
  std::uint32_t prompt_tokens_estimate = 0;
  std::uint32_t output_tokens_estimate = 0;
  std::uint32_t candidate_count = 0;
  std::uint32_t measured_count = 0;
  ShadowPolicyRecord policy;
  std::vector<ShadowRankEntry> ranked;  // in rank order
  std::optional<std::string> pick;
  std::optional<std::string> production_pick;
  std::optional<bool> agree;
};

// The compact JSON text of a decision, members in declared order, non-finite reals as null;
// none when the writer refuses it.
std::optional<std::string> to_json_text(const ShadowDecision& decision);

// `text` itself when it already is a shadow profile id ("cvp:<slug>:<slug>:v<digits>"),
// else "cvp:s<hex of its bytes>:x:v1".
std::optional<std::string> shadow_profile_id(std::string_view text);

// True when `address` is at least 7 bytes, ends in "quic-v1" and does not contain "0.0.0.0".
bool is_direct_addr(std::string_view address) noexcept;

std::optional<MappedCandidate> candidate_from_observations(const ShadowCandidateInput& entry,
                                                           std::string_view slug,
                                                           std::uint32_t prompt_tokens,
                                                           const QueueDiscountPolicy& policy);

// Ranks `roster` for `slug`; reads nothing else and changes nothing.
ShadowDecision shadow_decision(const std::vector<ShadowCandidateInput>& roster,
                               std::string_view local_peer_id, std::string_view slug,
                               const std::optional<std::string>& production_pick,
                               std::uint32_t prompt_tokens, std::uint32_t output_tokens,
                               const EnvPolicy& env);

}  // namespace corvane_scheduler::shadow
