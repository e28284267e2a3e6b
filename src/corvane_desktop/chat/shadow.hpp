#pragma once
// The shadow side of a same-profile chat turn: what the scheduler would have picked, logged next
// to what the road really did. Nothing here changes the road's choice.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "corvane_scheduler/shadow.hpp"
#include "corvane_tracker_api/records.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_node::measure {
class PeerMetrics;
}

namespace corvane_desktop::chat {

class ChatState;

// Everything one turn's shadow ranking needs; owned by the road for the turn.
struct ShadowPlan {
  std::string trace;  // "shadow-" and 32 lower-case hex digits; ties the turn's lines together
  std::string local_peer_id;
  std::vector<corvane_scheduler::shadow::ShadowCandidateInput> roster;  // hub order, not this node
  corvane_scheduler::shadow::EnvPolicy policy;
  std::shared_ptr<corvane_node::measure::PeerMetrics> metrics;  // the state's shared handle
  std::uint32_t prompt_tokens_estimate = 0;
  std::uint32_t output_tokens_estimate = 0;
};

// Collects the plan: the state's peer metrics (opened from "state.sqlite" on the blocking pool
// by the first turn that needs them), one roster entry per hub peer other than this node, the
// queue policy (its warnings logged), the size estimates and a fresh trace id. Never fails.
// Holds the state's mutex only for the two short slot accesses.
boost::asio::awaitable<ShadowPlan> gather_shadow_plan(
    ChatState& state, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    std::vector<corvane_tracker_api::PeerEntry> peers, std::string local_peer_id,
    std::vector<corvane_gateway::NormalizedMessage> messages, std::optional<std::uint32_t> max_tokens);

// Ranks the plan's roster and writes one "sched.shadow.decision" line; returns the shadow pick.
// `production_peer` is the peer the road uses, or "none".
std::optional<std::string> log_shadow_decision(const corvane_telemetry::Telemetry& telemetry,
                                               const ShadowPlan& plan, std::string_view profile,
                                               std::string_view production_peer);

// One "sched.shadow.realized" line for a turn that ended before any remote peer served it.
// Without a plan the line gets a trace of its own.
void record_shadow_failure(const corvane_telemetry::Telemetry& telemetry, const ShadowPlan* plan,
                           std::string_view profile, std::string_view production_peer,
                           const std::optional<std::string>& shadow_pick, std::string_view reason,
                           std::optional<std::uint64_t> wall_ms);

// Helpers the served turn's realized line shares with these.
std::string new_shadow_trace();
// One decimal place, as in 1234.6.
std::string shadow_one_decimal(double value);

// The size estimates: (characters of all contents + 3) / 4, saturated; `max_tokens` or 256.
std::uint32_t shadow_prompt_estimate(const std::vector<corvane_gateway::NormalizedMessage>& messages);
std::uint32_t shadow_output_estimate(std::optional<std::uint32_t> max_tokens);

}  // namespace corvane_desktop::chat
