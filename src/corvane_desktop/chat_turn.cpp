/*
 * Runs one chat turn from the page's request to the reply object. A gate worked out from the
 * preset, the clamped temperature and the engine source decides whether the composed road may run
 * and which label a reply carries. send_chat then copies what it needs from the locked state,
 * tries the remote roads, the composed road and the local gateway in that order, and lets the
 * optional cross check add to the answer. The lock is released before a road is awaited. Replies
 * leave with their members sorted.
 */
#include "corvane_desktop/chat_turn.hpp"

#include <algorithm>

#include "corvane_desktop/chat_texts.hpp"
#include "corvane_desktop/lease_slots.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/state.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace tc = texts::chat;
using boost::asio::awaitable;

namespace {

std::uint64_t unix_ms_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The preset gate: the label a local reply carries, and whether the composed road is armed.
struct Gate {
  std::optional<EngageLabel> preset_label;
  std::optional<EngageLabel> remote_label;
  bool composed = false;
};

// The checks run in a fixed order and the first one that fails names the reason: at temperature
// 0.7 without an engine source the label speaks of the temperature. An armed gate has no preset
// label yet; send_chat fills it in if the composed road gives no answer.
Gate gate_of(preset::ExecutionPreset preset, float temperature, bool engine_source, bool composed_unlock) {
  Gate gate;
  if (preset == preset::ExecutionPreset::fast) return gate;
  gate.remote_label = turn_not_local_label();
  // An exact comparison works because turn_temperature turns a missing or negative value into
  // exactly 0.
  if (temperature != 0.0F) {
    gate.preset_label = not_engaged(tc::kTemperatureNotGreedy);
  } else if (!engine_source) {
    gate.preset_label = not_engaged(tc::kCapiSeamUnavailable);
  } else if (!composed_unlock) {
    gate.preset_label = not_engaged(tc::kPredictionInsufficientEvidence);
  } else {
    gate.composed = true;
  }
  return gate;
}

// Writes a finished turn's history copy back, with the answer when it is a non-empty text.
awaitable<void> write_back(DesktopState& state, std::vector<ChatTurn> history, const json::object& reply) {
  const auto* content = reply.if_contains("content");
  auto inner = co_await state.inner.lock();
  inner->history = std::move(history);
  // An empty content, or one that is not a text, adds no assistant turn; the user turn is already
  // the last entry of `history`.
  if (content != nullptr && content->is_string() && !content->get_string().empty()) {
    inner->history.push_back({std::string(tc::kRoleAssistant), std::string(content->get_string())});
  }
}

}  // namespace

// A missing value counts as 0. Examples: 5.0 becomes 2.0, -1.0 becomes 0.0, and 0.7 passes
// through, narrowed to float.
float turn_temperature(std::optional<double> temperature) {
  return static_cast<float>(std::min(std::max(temperature.value_or(0.0), 0.0), 2.0));
}

// Leaves the two remote roads and the cross check empty; send_chat tests each of those before
// calling it and skips an empty one.
ChatRoads local_chat_roads() {
  ChatRoads roads;
  roads.earn_lease = [](DesktopState& state, std::string hub, std::filesystem::path data_dir,
                        std::string gateway_addr, std::string profile_id,
                        std::uint64_t now_ms) -> awaitable<std::optional<std::string>> {
    return earn_lease(state, std::move(hub), std::move(data_dir), std::move(gateway_addr), std::move(profile_id),
                      now_ms);
  };
  roads.composed = [](DesktopState& state, std::string profile_id, Messages messages,
                      std::optional<std::uint32_t> max_tokens, DeltaEmitter delta) {
    return try_composed_chat(state, std::move(profile_id), std::move(messages), max_tokens, std::move(delta));
  };
  roads.local = [](DesktopState& state, LocalTurn turn) { return local_gateway_chat(state, std::move(turn)); };
  return roads;
}

awaitable<std::expected<json::value, std::string>> send_chat(DesktopState& state, const ChatRoads& roads,
                                                             DeltaEmitter delta, ChatRequest request) {
  const float temperature = turn_temperature(request.temperature);

  Gate gate;
  preset::ExecutionPreset preset = preset::ExecutionPreset::fast;
  {
    auto inner = co_await state.inner.lock();
    preset = inner->execution_preset;
    gate = gate_of(preset, temperature, inner->family_engine != nullptr, inner->composed_unlock);
  }

  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  std::optional<std::string> served_profile;  // the profile the node's executor serves
  std::string gateway_addr;
  std::string profile_id;
  std::vector<ChatTurn> history;
  {
    auto inner = co_await state.inner.lock();
    if (!inner->running_node) co_return std::unexpected(std::string(tc::kHostingOff));
    const auto& node = inner->running_node->node;
    executor = node.executor;
    // Set only when there is an executor. Without one the remote roads are skipped, and after a
    // local answer the cross check is told of no local profile.
    if (executor) served_profile = node.profile_id;
    gateway_addr = node.gateway_addr.to_string();
    if (!inner->profile_id) co_return std::unexpected(std::string(tc::kNoProfileSelected));
    profile_id = *inner->profile_id;
    history = inner->history;
  }

  // The user turn goes into the turn's copy, so a return with an error below leaves the stored
  // history without it.
  append_user_turn(history, std::move(request.message));
  const auto messages = chat_request_log(history);

  json::object reply;
  std::optional<std::string> check_local;  // the local profile the cross check compares against
  std::string answered;

  bool remote_answered = false;
  if (executor && served_profile && *served_profile == profile_id) {
    std::string hub;
    std::filesystem::path data_dir;
    {
      auto inner = co_await state.inner.lock();
      hub = inner->tracker;
      data_dir = inner->data_dir;
    }
    std::optional<std::string> lease;
    if (roads.earn_lease) lease = co_await roads.earn_lease(state, hub, data_dir, gateway_addr, profile_id, unix_ms_now());
    std::optional<json::object> remote;
    if (roads.swarm) {
      remote = co_await roads.swarm(state, std::move(lease), request.max_tokens, hub, data_dir, profile_id, executor,
                                    messages, delta, temperature, preset);
    }
    if (!remote && roads.swarm_cross) {
      remote = co_await roads.swarm_cross(state, request.max_tokens, hub, data_dir, profile_id, messages, delta,
                                          temperature);
    }
    if (remote) {
      remote_answered = true;
      reply = std::move(*remote);
      co_await write_back(state, history, reply);
      // Replaces whatever the road itself put there, so the page sees one value for both remote
      // roads.
      reply["served_by"] = tc::kServedBySwarm;
      if (gate.remote_label) reply["spec_engage"] = gate.remote_label->to_json();
      check_local = profile_id;
      // The road over other profiles can name the model that answered; without that name the
      // selected profile is taken as the one that did.
      const auto* by = reply.if_contains("served_profile");
      answered = by != nullptr && by->is_string() ? std::string(by->get_string()) : profile_id;
    }
  }

  if (!remote_answered) {
    std::optional<ChatReply> composed;
    if (gate.composed && roads.composed) {
      composed = co_await roads.composed(state, profile_id, messages, request.max_tokens, delta);
      if (!composed) gate.preset_label = spec_engage_fallback_label();
    }
    if (composed) {
      reply = composed->to_object();
      // A composed answer is kept in the history like the other roads' answers.
      co_await write_back(state, history, reply);
      auto inner = co_await state.inner.lock();
      // Hosting may have been switched off while the answer was being made, so the record is
      // looked up again and may be gone.
      if (inner->running_node) check_local = inner->running_node->node.profile_id;
      answered = profile_id;
    } else {
      // The history goes along because no write_back follows on this path; storing the turn is
      // left to the local road.
      LocalTurn turn{gateway_addr, profile_id, messages, history, request.max_tokens, temperature, delta};
      std::expected<LocalReply, std::string> local;
      if (roads.local) {
        local = co_await roads.local(state, std::move(turn));
      } else {
        local = co_await local_gateway_chat(state, std::move(turn));
      }
      if (!local) co_return std::unexpected(std::move(local.error()));
      // An error reply goes straight back, with neither an engage label nor a cross check, as
      // there is no answer to judge.
      if (local->gateway_error) co_return json::value(sorted_members(local->reply));
      reply = std::move(local->reply);
      if (gate.preset_label) reply["spec_engage"] = gate.preset_label->to_json();
      check_local = served_profile;
      answered = profile_id;
    }
  }

  if (roads.cross_check) {
    bool allowed = false;
    std::string hub;
    std::filesystem::path data_dir;
    {
      auto inner = co_await state.inner.lock();
      allowed = inner->allow_cross_check;
      hub = inner->tracker;
      data_dir = inner->data_dir;
    }
    if (allowed) {
      co_await roads.cross_check(state, check_local, std::move(hub), std::move(data_dir), answered, gateway_addr,
                                 messages, reply);
    }
  }
  // Sorting comes last because the cross check may still have added members through the reference.
  co_return json::value(sorted_members(reply));
}

}  // namespace corvane_desktop::app
