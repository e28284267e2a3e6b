/*
 * Connects the chat code to the desktop's state, its window and its remote roads. The adapter
 * class answers each asynchronous call by taking the lock on the state's inner part, reading or
 * writing there, and releasing it on return, so no lock spans two calls. Values can therefore
 * change between calls, which is why finished turns carry a generation and metrics are offered
 * rather than set. Telemetry, receipts, identity and lease slots are reached without that lock.
 */
#include "corvane_desktop/chat_commands.hpp"

#include <boost/json/object.hpp>

#include "corvane_desktop/chat/chat_remote.hpp"
#include "corvane_desktop/chat/chat_texts.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/lease_slots.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_node/remote.hpp"

namespace corvane_desktop::app {

using boost::asio::awaitable;

namespace {

class DesktopChatState final : public chat::ChatState {
 public:
  explicit DesktopChatState(DesktopState& state) : state_(state), leases_(lease_slots(state)) {}

  std::shared_ptr<corvane_telemetry::Telemetry> telemetry() const override {
    return state_.telemetry;
  }
  chat::ReceiptQueue& receipts() override { return state_.receipts; }
  // Prefers the state's own cache when one is set. The result is a reference, so the chosen cache
  // must stay alive while the caller uses it.
  common::IdentityCache& identity() const override {
    return state_.identity != nullptr ? *state_.identity : common::identity_cache();
  }
  presence::LeaseSlots& leases() override { return *leases_; }

  // Fills all facts under one lock, so they belong to the same moment. `node` stays empty when no
  // node runs, and the history is left out unless asked for.
  awaitable<chat::ChatFacts> facts(bool with_history) override {
    auto inner = co_await state_.inner.lock();
    chat::ChatFacts f;
    if (inner->running_node) {
      const auto& node = inner->running_node->node;
      f.node = chat::HostedNode{node.executor, node.profile_id, node.gateway_addr.to_string(),
                                node.runtime, node.engine_backend};
    }
    f.profile_id = inner->profile_id;
    f.tracker = inner->tracker;
    f.data_dir = inner->data_dir;
    f.execution_preset = inner->execution_preset;
    f.composed_unlock = inner->composed_unlock;
    f.allow_cross_check = inner->allow_cross_check;
    f.family_engine = inner->family_engine;
    f.cloud_label = inner->cloud_label;
    if (with_history) {
      f.history = inner->history;
      f.history_generation = inner->history_generation;
    }
    co_return f;
  }

  // Adds the turn only if the history is still the one it began with: a turn from generation 3
  // that ends in generation 4 is dropped. The cloud label is returned in both cases.
  awaitable<std::optional<std::string>> keep_turn(chat::PendingTurn turn,
                                                  std::optional<std::string> answer) override {
    auto inner = co_await state_.inner.lock();
    if (turn.generation == inner->history_generation) {
      chat::add_finished_turn(inner->history, std::move(turn.user), std::move(answer));
    }
    co_return inner->cloud_label;
  }

  // The pool has one slot, so a new key replaces the previous executor. `make` runs with the lock
  // held because it uses the inner relay tickets, and so that two turns with one key do not both
  // build.
  awaitable<chat::RemoteExecutorPtr> pooled_executor(std::string key,
                                                     chat::MakeRemoteExecutor make) override {
    auto inner = co_await state_.inner.lock();
    if (inner->remote_pool && inner->remote_pool->first == key)
      co_return inner->remote_pool->second;
    auto executor = make(inner->relay_tickets);
    // A failed build returns before the slot is touched, leaving the earlier executor in place.
    if (!executor) co_return nullptr;
    inner->remote_pool.emplace(std::move(key), executor);
    co_return executor;
  }

  // The first member is null until a handle has been kept; the directory tells the caller where to
  // open the store.
  awaitable<std::pair<std::shared_ptr<corvane_node::measure::PeerMetrics>, std::filesystem::path>>
  peer_metrics() override {
    auto inner = co_await state_.inner.lock();
    co_return std::pair(inner->peer_metrics, inner->data_dir);
  }

  // Callers must go on with the returned handle, not the one they passed: if the slot was already
  // filled, theirs is dropped.
  awaitable<std::shared_ptr<corvane_node::measure::PeerMetrics>> keep_peer_metrics(
      std::shared_ptr<corvane_node::measure::PeerMetrics> opened) override {
    auto inner = co_await state_.inner.lock();
    if (!inner->peer_metrics) inner->peer_metrics = std::move(opened);
    co_return inner->peer_metrics;
  }

  awaitable<void> keep_family_engage_last(std::string word) override {
    auto inner = co_await state_.inner.lock();
    inner->family_engage_last = std::move(word);
  }

  awaitable<void> keep_family_cohort(std::uint32_t cohort) override {
    auto inner = co_await state_.inner.lock();
    inner->family_cohort = cohort;
  }

  // Puts a new object in the map instead of changing the old one, so whoever still holds the
  // earlier pointer sees no change.
  awaitable<void> keep_peer_cap(std::string peer_id, chat::FamilyPeerCap cap) override {
    auto inner = co_await state_.inner.lock();
    inner->family_peer_caps.insert_or_assign(std::move(peer_id),
                                             std::make_shared<chat::FamilyPeerCap>(std::move(cap)));
  }

  awaitable<void> keep_probe_verdict(std::string verdict) override {
    auto inner = co_await state_.inner.lock();
    inner->family_probe_verdict = std::move(verdict);
  }

 private:
  DesktopState& state_;
  std::unique_ptr<presence::LeaseSlots> leases_;
};

}  // namespace

std::unique_ptr<chat::ChatState> chat_state(DesktopState& state) {
  return std::make_unique<DesktopChatState>(state);
}

// The window is captured by value, so the emitter does not depend on the caller's reference. The
// JSON object copies the text, so `delta` need not outlive the call.
chat::DeltaEmitter page_delta_emitter(const platform::shell::Window& window) {
  return [window](std::string_view delta) {
    (void)window.emit(chat::texts::kEventNameChatDelta, boost::json::object{{"delta", delta}});
  };
}

// Begins with the local set and assigns three remote entries; whatever else local_chat_roads fills
// in is kept.
chat::ChatRoads chat_roads() {
  auto roads = chat::local_chat_roads();
  roads.swarm = chat::try_swarm_chat;
  roads.swarm_cross = chat::try_swarm_chat_cross;
  roads.cross_check = chat::try_cross_check;
  return roads;
}

}  // namespace corvane_desktop::app
