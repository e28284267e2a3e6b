#include "corvane_desktop/chat/chat_turn.hpp"

#include <algorithm>

#include "corvane_desktop/chat/chat_remote.hpp"
#include "corvane_desktop/chat/chat_texts.hpp"
#include "corvane_desktop/presence/lease_earning.hpp"
#include "platform/async/race.hpp"

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace tc = texts;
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

Gate gate_of(preset::ExecutionPreset preset, float temperature, bool engine_source, bool composed_unlock) {
  Gate gate;
  if (preset == preset::ExecutionPreset::fast) return gate;
  gate.remote_label = turn_not_local_label();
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

// Adds a finished turn to the stored history, with the answer when it is a non-empty text.
awaitable<void> write_back(ChatState& state, PendingTurn pending, const json::object& reply) {
  std::optional<std::string> answer;
  const auto* content = reply.if_contains("content");
  if (content != nullptr && content->is_string() && !content->get_string().empty()) {
    answer = std::string(content->get_string());
  }
  (void)co_await state.keep_turn(std::move(pending), std::move(answer));
}

}  // namespace

float turn_temperature(std::optional<double> temperature) {
  return static_cast<float>(std::min(std::max(temperature.value_or(0.0), 0.0), 2.0));
}

ChatRoads local_chat_roads() {
  ChatRoads roads;
  roads.earn_lease = [](ChatState& state, std::string hub, std::filesystem::path data_dir,
                        std::string gateway_addr, std::string profile_id,
                        std::uint64_t now_ms) -> awaitable<std::optional<std::string>> {
    const presence::LeaseContext context{state.telemetry(), &state.identity(), &state.leases()};
    return presence::earn_lease(context, std::move(hub), std::move(data_dir), std::move(gateway_addr),
                                std::move(profile_id), now_ms);
  };
  roads.composed = [](ChatState& state, std::string profile_id, Messages messages,
                      std::optional<std::uint32_t> max_tokens, DeltaEmitter delta) {
    return try_composed_chat(state, std::move(profile_id), std::move(messages), max_tokens, std::move(delta));
  };
  roads.local = [](ChatState& state, LocalTurn turn) { return local_gateway_chat(state, std::move(turn)); };
  return roads;
}

namespace {

// One turn as the roads see it: what it read of the state before it ran, and what the roads
// answered.
struct Turn {
  float temperature = 0;
  std::optional<std::uint32_t> max_tokens;
  DeltaEmitter delta;
  Gate gate;
  preset::ExecutionPreset preset = preset::ExecutionPreset::fast;
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  std::optional<std::string> served_profile;  // the profile the node's executor serves
  std::string gateway_addr;
  std::string profile_id;
  std::vector<ChatTurn> history;  // the turn's copy, user turn included
  std::shared_ptr<TurnCatalogue> catalogue = std::make_shared<TurnCatalogue>();
  PendingTurn pending;            // what the write-back adds to the stored history
  Messages messages;

  json::object reply;
  std::optional<std::string> check_local;  // the local profile the cross check compares against
  std::string answered;
};

// The node, the selected profile and the history the turn starts from, or the refusal.
awaitable<std::expected<void, TurnError>> read_turn(ChatState& state, Turn& turn) {
  auto facts = co_await state.facts(true);
  if (!facts.node) co_return std::unexpected(TurnError::make<TurnError::Kind::HostingOff>());
  const auto& node = *facts.node;
  turn.executor = node.executor;
  if (turn.executor) turn.served_profile = node.profile_id;
  turn.gateway_addr = node.gateway_addr;
  if (!facts.profile_id)
    co_return std::unexpected(TurnError::make<TurnError::Kind::NoProfileSelected>());
  turn.profile_id = *facts.profile_id;
  turn.history = std::move(facts.history);
  turn.pending.generation = facts.history_generation;
  co_return std::expected<void, TurnError>{};
}

// The remote roads, when this node hosts the selected profile: a lease, then the same-profile
// road, then the other-profile road. True when one answered.
awaitable<bool> remote_roads(ChatState& state, const ChatRoads& roads, Turn& turn) {
  if (!turn.executor || !turn.served_profile || *turn.served_profile != turn.profile_id) co_return false;
  std::string hub;
  std::filesystem::path data_dir;
  {
    auto facts = co_await state.facts();
    hub = std::move(facts.tracker);
    data_dir = std::move(facts.data_dir);
  }
  const auto& profile_id = turn.profile_id;
  std::optional<std::string> lease;
  if (roads.earn_lease)
    lease = co_await roads.earn_lease(state, hub, data_dir, turn.gateway_addr, profile_id, unix_ms_now());
  std::optional<json::object> remote;
  if (roads.swarm) {
    remote = co_await roads.swarm(state, std::move(lease), turn.max_tokens, hub, data_dir, profile_id,
                                  turn.executor, turn.messages, turn.delta, turn.temperature, turn.preset);
  }
  if (!remote && roads.swarm_cross) {
    remote =
        co_await roads.swarm_cross(state, turn.max_tokens, hub, data_dir, profile_id, turn.messages,
                                   turn.delta, turn.temperature, turn.catalogue);
  }
  if (!remote) co_return false;
  turn.reply = std::move(*remote);
  co_await write_back(state, turn.pending, turn.reply);
  turn.reply["served_by"] = tc::kServedBySwarm;
  if (turn.gate.remote_label) turn.reply["spec_engage"] = turn.gate.remote_label->to_json();
  turn.check_local = profile_id;
  const auto* by = turn.reply.if_contains("served_profile");
  turn.answered = by != nullptr && by->is_string() ? std::string(by->get_string()) : profile_id;
  co_return true;
}

// This node's own roads: the composed one when armed, else the local gateway. A reply that is
// the turn's answer as it stands (a gateway error) or the error ends the turn.
awaitable<std::expected<std::optional<json::value>, TurnError>> own_roads(ChatState& state,
                                                                          const ChatRoads& roads,
                                                                          Turn& turn) {
  std::optional<ChatReply> composed;
  if (turn.gate.composed && roads.composed) {
    composed = co_await roads.composed(state, turn.profile_id, turn.messages, turn.max_tokens, turn.delta);
    if (!composed) turn.gate.preset_label = spec_engage_fallback_label();
  }
  if (composed) {
    turn.reply = composed->to_object();
    // A composed answer is kept in the history like the other roads' answers.
    co_await write_back(state, turn.pending, turn.reply);
    const auto facts = co_await state.facts();
    if (facts.node) turn.check_local = facts.node->profile_id;
    turn.answered = turn.profile_id;
    co_return std::nullopt;
  }
  LocalTurn local_turn{turn.gateway_addr, turn.profile_id,  turn.messages, turn.pending,
                       turn.max_tokens,   turn.temperature, turn.delta};
  std::expected<LocalReply, TurnError> local;
  if (roads.local) {
    local = co_await roads.local(state, std::move(local_turn));
  } else {
    local = co_await local_gateway_chat(state, std::move(local_turn));
  }
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (local->gateway_error) co_return json::value(sorted_members(local->reply));
  turn.reply = std::move(local->reply);
  if (turn.gate.preset_label) turn.reply["spec_engage"] = turn.gate.preset_label->to_json();
  turn.check_local = turn.served_profile;
  turn.answered = turn.profile_id;
  co_return std::nullopt;
}

// The cross check of the answer, when the settings allow it.
awaitable<void> cross_check(ChatState& state, const ChatRoads& roads, Turn& turn) {
  if (!roads.cross_check) co_return;
  bool allowed = false;
  std::string hub;
  std::filesystem::path data_dir;
  {
    auto facts = co_await state.facts();
    allowed = facts.allow_cross_check;
    hub = std::move(facts.tracker);
    data_dir = std::move(facts.data_dir);
  }
  if (!allowed) co_return;
  // The check judges a copy, so one cut off at the bound leaves nothing half-written.
  json::object judged = turn.reply;
  auto check =
      roads.cross_check(state, turn.check_local, std::move(hub), std::move(data_dir), turn.answered,
                        turn.gateway_addr, turn.messages, judged, turn.catalogue);
  auto bound = platform::async::sleep_for(roads.cross_check_bound);
  // The bound decides once it has passed, even when the cut-off check still wrote a label.
  const auto raced = co_await platform::async::race(std::move(check), std::move(bound));
  if (raced.second) {
    turn.reply["cross_check"] = not_engaged(tc::kCheckTimedOut).to_json();
  } else {
    turn.reply = std::move(judged);
  }
}

}  // namespace

awaitable<std::expected<json::value, TurnError>> send_chat(ChatState& state, const ChatRoads& roads,
                                                           DeltaEmitter delta,
                                                           ChatRequest request) {
  Turn turn;
  turn.temperature = turn_temperature(request.temperature);
  turn.max_tokens = request.max_tokens;
  turn.delta = std::move(delta);
  {
    const auto facts = co_await state.facts();
    turn.preset = facts.execution_preset;
    turn.gate = gate_of(turn.preset, turn.temperature, facts.family_engine != nullptr, facts.composed_unlock);
  }
  auto read = co_await read_turn(state, turn);
  if (!read) co_return std::unexpected(std::move(read.error()));

  turn.pending.user = ChatTurn{std::string(tc::kRoleUser), request.message};
  append_user_turn(turn.history, std::move(request.message));
  turn.messages = chat_request_log(turn.history);

  const bool remote_answered = co_await remote_roads(state, roads, turn);
  if (!remote_answered) {
    auto own = co_await own_roads(state, roads, turn);
    if (!own) co_return std::unexpected(std::move(own.error()));
    if (*own) co_return std::move(**own);
  }
  co_await cross_check(state, roads, turn);
  co_return json::value(sorted_members(turn.reply));
}

}  // namespace corvane_desktop::chat
