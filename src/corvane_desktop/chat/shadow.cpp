/*
 * Ranks the hub's peers for a chat turn and writes the result to telemetry. gather_shadow_plan
 * comes first and is the only step here that callers await: it obtains the metrics handle shared
 * through ChatState, turns peers into roster entries and draws a trace id. log_shadow_decision
 * then ranks that plan synchronously, and record_shadow_failure reports a failed turn under the
 * same trace. The plan serves one turn, while the metrics behind it outlive the turn in the
 * state's slot.
 */
#include "corvane_desktop/chat/shadow.hpp"

#include <fmt/core.h>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "corvane_desktop/chat/shadow_texts.hpp"
#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_node/measure.hpp"
#include "corvane_scheduler/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/blocking.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_desktop::chat {
namespace {

namespace texts = shadow_texts;
namespace sched = corvane_scheduler::shadow;
using corvane_node::measure::PeerMetrics;
using corvane_telemetry::Level;

// Must agree with kDefaultMaxTokens in remote_texts.hpp; the estimates test also pins 256.
constexpr std::uint32_t kDefaultOutputTokens = 256;

// The state's shared metrics; the first turn to find the slot empty opens them from the state
// store on the blocking pool, with the state's mutex free meanwhile.
boost::asio::awaitable<std::shared_ptr<PeerMetrics>> shared_metrics(
    ChatState& state, const std::shared_ptr<corvane_telemetry::Telemetry>& telemetry) {
  // Copied out of the state so that the work on the pool thread needs no access to it.
  std::filesystem::path store_path;
  {
    auto looked = co_await state.peer_metrics();
    if (looked.first) co_return looked.first;
    store_path = looked.second / texts::kStateFile;
  }
  // Logs "net.metrics.store_unavailable" and stays in memory when the store does not open.
  auto open = [telemetry, store_path] { return PeerMetrics::with_store(telemetry, store_path); };
  // A named awaitable: GCC 12 mishandles a temporary lambda inside a co_await expression.
  auto opening = platform::async::blocking(std::move(open));
  // Stays null when the open throws, which selects the memory-only metrics below.
  std::shared_ptr<PeerMetrics> opened;
  // The handler only logs and lets the turn go on; co_await is not allowed inside a catch block,
  // so the fallback and the storing happen after it.
  try {
    opened = co_await std::move(opening);
  } catch (const std::exception& failure) {
    telemetry->log(Level::Warn, texts::kEventSwarmError,
                   {{"phase", texts::kPhaseMetricsOpen}, {"error", failure.what()}});
  }
  // This handle is offered to the state's slot too. While it sits there, later turns reuse it and
  // do not try the store again.
  if (!opened) opened = PeerMetrics::memory(telemetry);
  // Two turns may open the store together: the first handle stored wins.
  co_return co_await state.keep_peer_metrics(std::move(opened));
}

// One direct address is enough; an empty list gives false.
bool has_direct_addr(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses)
    if (sched::is_direct_addr(address)) return true;
  return false;
}

}  // namespace

// Sixteen random bytes become 32 hex digits, so ids from separate processes need no shared counter
// to stay distinct.
std::string new_shadow_trace() {
  const auto bytes = platform::codec::random_array<16>();
  return std::string(texts::kTracePrefix) + platform::codec::hex_encode(bytes);
}

// Rounds rather than truncates: 1234.56 gives "1234.6" and 0.04 gives "0.0".
std::string shadow_one_decimal(double value) { return fmt::format("{:.1f}", value); }

// Adding 3 before the integer division rounds up: 9 characters give 12 / 4 = 3, and none give 3 /
// 4 = 0. The sum is kept in 64 bits so that it reaches the clamp without wrapping at the 32-bit
// limit.
std::uint32_t shadow_prompt_estimate(const std::vector<corvane_gateway::NormalizedMessage>& messages) {
  std::uint64_t chars = 0;
  for (const auto& message : messages) chars += platform::codec::utf8::count_chars(message.content);
  const std::uint64_t estimate = (chars + 3) / 4;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(estimate > kMax ? kMax : estimate);
}

// Only an absent limit takes the default; an explicit 0 stays 0.
std::uint32_t shadow_output_estimate(std::optional<std::uint32_t> max_tokens) {
  return max_tokens.value_or(kDefaultOutputTokens);
}

// Everything but `state` is taken by value, so the coroutine frame owns it across the suspension
// below. `state` is a reference and must outlive the coroutine.
boost::asio::awaitable<ShadowPlan> gather_shadow_plan(
    ChatState& state, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    std::vector<corvane_tracker_api::PeerEntry> peers, std::string local_peer_id,
    std::vector<corvane_gateway::NormalizedMessage> messages, std::optional<std::uint32_t> max_tokens) {
  ShadowPlan plan;
  plan.metrics = co_await shared_metrics(state, telemetry);

  for (auto& peer : peers) {
    if (peer.peer_id == local_peer_id) continue;
    sched::ShadowCandidateInput entry;
    entry.facts.advertised_queue_ms = peer.queue_ms;
    entry.facts.free_slots = peer.free_slots;
    entry.facts.has_direct_addr = has_direct_addr(peer.addresses);
    // Must run before the next statement, which moves the peer's id away.
    entry.observations = plan.metrics->observe(peer.peer_id);
    entry.facts.peer_id = std::move(peer.peer_id);
    plan.roster.push_back(std::move(entry));
  }

  plan.policy = sched::QueueDiscountPolicy::from_env();
  for (const auto& warning : plan.policy.warnings)
    telemetry->log(Level::Warn, texts::kEventPolicy, {{"warning", warning}});

  plan.prompt_tokens_estimate = shadow_prompt_estimate(messages);
  plan.output_tokens_estimate = shadow_output_estimate(max_tokens);
  plan.trace = new_shadow_trace();
  // Moved only now because the loop above compares each peer with it.
  plan.local_peer_id = std::move(local_peer_id);
  co_return plan;
}

std::optional<std::string> log_shadow_decision(const corvane_telemetry::Telemetry& telemetry,
                                               const ShadowPlan& plan, std::string_view profile,
                                               std::string_view production_peer) {
  auto decision = sched::shadow_decision(plan.roster, plan.local_peer_id, profile,
                                         std::string(production_peer), plan.prompt_tokens_estimate,
                                         plan.output_tokens_estimate, plan.policy);
  // Read from the first ranked entry, not looked up by the pick's id. An empty ranking and a first
  // entry without a prediction both give "unmeasured".
  const std::string pick_predicted =
      !decision.ranked.empty() && decision.ranked.front().predicted_ms
          ? shadow_one_decimal(*decision.ranked.front().predicted_ms)
          : std::string(texts::kUnmeasured);
  // Three outcomes: a decision that carries no comparison is logged as "unknown", not as
  // disagreement.
  const std::string_view agree =
      decision.agree ? (*decision.agree ? "true" : "false") : texts::kUnknown;
  const auto candidates = std::to_string(decision.candidate_count);
  const auto measured = std::to_string(decision.measured_count);
  const auto json = sched::to_json_text(decision);
  telemetry.log(Level::Info, texts::kEventDecision,
                {{"label", decision.label},
                 {"trace", plan.trace},
                 {"profile", profile},
                 {"pick", decision.pick ? std::string_view(*decision.pick) : texts::kNone},
                 {"pick_predicted_ms", pick_predicted},
                 {"production_pick", production_peer},
                 {"agree", agree},
                 {"candidates", candidates},
                 {"measured", measured},
                 {"decision", json ? std::string_view(*json) : texts::kEmptyJson}});
  // The move waits until the log call is over, since its "pick" field views this same string.
  return std::move(decision.pick);
}

// `plan` is borrowed for the call and may be null; its trace is what joins this line to the turn's
// decision line.
void record_shadow_failure(const corvane_telemetry::Telemetry& telemetry, const ShadowPlan* plan,
                           std::string_view profile, std::string_view production_peer,
                           const std::optional<std::string>& shadow_pick, std::string_view reason,
                           std::optional<std::uint64_t> wall_ms) {
  const std::string trace = plan ? plan->trace : new_shadow_trace();
  // A missing time becomes "unknown", because a 0 would read as a measurement.
  const std::string wall = wall_ms ? std::to_string(*wall_ms) : std::string(texts::kUnknown);
  telemetry.log(Level::Info, texts::kEventRealized,
                {{"label", corvane_scheduler::texts::kShadowLabel},
                 {"trace", trace},
                 {"profile", profile},
                 {"production_peer", production_peer},
                 {"shadow_pick", shadow_pick ? std::string_view(*shadow_pick) : texts::kNone},
                 {"served_by", texts::kFailed},
                 {"reason", reason},
                 {"wall_ms", wall}});
}

}  // namespace corvane_desktop::chat
