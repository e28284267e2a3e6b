#pragma once
// What the chat code reads of the program's state and writes back into it. The desktop keeps
// all of it behind its state's lock: each call below takes that lock once, for its own short
// copy or write, and never across a request, so a chat turn holds no lock while it waits.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/chat/chat_history.hpp"
#include "corvane_desktop/chat/remote_receipt.hpp"
#include "corvane_desktop/common/preset.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_node/runtime_select.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_node::measure {
class PeerMetrics;
}
namespace corvane_node::relay_ticket_cache {
class RelayTicketCache;
}
namespace corvane_node::remote {
class RemoteExecutor;
}
namespace corvane_node::verifydrafts {
class FamilyEngineSource;
}
namespace corvane_desktop::common {
class IdentityCache;
}
namespace corvane_desktop::presence {
class LeaseSlots;
}

namespace corvane_desktop::chat {

// The hosting node as a chat turn sees it.
struct HostedNode {
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;  // none: nothing serves through it
  std::optional<std::string> profile_id;                         // the profile the node runs
  std::string gateway_addr;                                      // its loopback gateway
  corvane_node::RuntimePtr runtime;
  std::optional<std::string> engine_backend;
};

// One look at the state.
struct ChatFacts {
  std::optional<HostedNode> node;         // none while hosting is off
  std::optional<std::string> profile_id;  // the selected profile
  std::string tracker;                    // the hub's base address
  std::filesystem::path data_dir;
  common::preset::ExecutionPreset execution_preset = common::preset::ExecutionPreset::fast;
  bool composed_unlock = false;
  bool allow_cross_check = true;
  std::shared_ptr<corvane_node::verifydrafts::FamilyEngineSource> family_engine;
  std::optional<std::string> cloud_label;  // "cloud — {provider} {model} (API)" while one is hosted
  std::vector<ChatTurn> history;           // only when asked for
  std::uint64_t history_generation = 0;    // which clear the history is of; read with it
};

// What a probed peer's engine disclosed, kept per peer id.
class FamilyPeerCap {
 public:
  std::string backend;  // "cpu" or "vulkan"
  std::uint64_t observed_at_ms = 0;
  std::uint32_t batch_window_max = 0;
  bool batch_verify = false;
  friend bool operator==(const FamilyPeerCap&, const FamilyPeerCap&) = default;
};

using RemoteExecutorPtr = std::shared_ptr<corvane_node::remote::RemoteExecutor>;
// Builds a remote executor with the session's relay ticket cache (none outside hosting); none
// when it cannot be built.
using MakeRemoteExecutor = std::function<RemoteExecutorPtr(
    const std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache>& tickets)>;

class ChatState {
 public:
  virtual ~ChatState() = default;

  // Shared handles, read without the lock.
  virtual std::shared_ptr<corvane_telemetry::Telemetry> telemetry() const = 0;
  virtual common::IdentityCache& identity() const = 0;
  // Where earned leases are kept.
  virtual presence::LeaseSlots& leases() = 0;
  // Where leased answers' job receipts wait for the hub, on tasks that outlive the turn.
  virtual ReceiptQueue& receipts() = 0;

  // A copy of what the state holds; the history only when asked for.
  virtual boost::asio::awaitable<ChatFacts> facts(bool with_history = false) = 0;
  // Adds a finished turn to the stored history (add_finished_turn) unless the history was cleared
  // since the turn copied it; answers the hosted cloud profile's label, if one is hosted.
  virtual boost::asio::awaitable<std::optional<std::string>> keep_turn(
      PendingTurn turn, std::optional<std::string> answer) = 0;
  // The pooled remote executor when it is `key`'s, else `make`'s (called under the lock) in its
  // place; none, and the pool unchanged, when `make` gives none.
  virtual boost::asio::awaitable<RemoteExecutorPtr> pooled_executor(std::string key,
                                                                    MakeRemoteExecutor make) = 0;
  // The shared peer metrics, or none and the data directory their store is in.
  virtual boost::asio::awaitable<
      std::pair<std::shared_ptr<corvane_node::measure::PeerMetrics>, std::filesystem::path>>
  peer_metrics() = 0;
  // Keeps `opened` unless a handle is there already; answers the handle that is kept.
  virtual boost::asio::awaitable<std::shared_ptr<corvane_node::measure::PeerMetrics>>
  keep_peer_metrics(std::shared_ptr<corvane_node::measure::PeerMetrics> opened) = 0;
  virtual boost::asio::awaitable<void> keep_family_engage_last(std::string word) = 0;
  virtual boost::asio::awaitable<void> keep_family_cohort(std::uint32_t cohort) = 0;
  virtual boost::asio::awaitable<void> keep_peer_cap(std::string peer_id, FamilyPeerCap cap) = 0;
  virtual boost::asio::awaitable<void> keep_probe_verdict(std::string verdict) = 0;
};

}  // namespace corvane_desktop::chat
