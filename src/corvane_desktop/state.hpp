#pragma once
// The one state the window shell keeps for the program. Its mutable part, Inner, sits behind one
// fair async mutex: commands and supervisors take it to read or change the settings, the running
// node and the caches the chat, hosting, model, assistant and updater code share.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/catalogue/catalogue.hpp"
#include "corvane_desktop/catalogue/hardware.hpp"
#include "corvane_desktop/catalogue/panel_monitor.hpp"
#include "corvane_desktop/chat/remote_receipt.hpp"
#include "corvane_desktop/common/error.hpp"
#include "corvane_desktop/common/preset.hpp"
#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_desktop/presence/lease_earning.hpp"
#include "corvane_desktop/updater/updater_status.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_tracker_api/records.hpp"
#include "platform/async/once.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/watch.hpp"

namespace corvane_telemetry {
class Telemetry;
}
// Held types of the subsystems that fill these slots; each slot starts empty.
namespace corvane_node::relay_ticket_cache {
class RelayTicketCache;
}
namespace corvane_node::remote {
class RemoteExecutor;
}
namespace corvane_node::measure {
class PeerMetrics;
}
namespace corvane_node::verifydrafts {
class FamilyEngineSource;
}
namespace corvane_node::advisory {
class Plane;
}

namespace corvane_desktop::common {
class IdentityCache;
}
namespace corvane_desktop::hosting {
struct RunningNode;  // running_node.hpp
class FamilyStatus;
}  // namespace corvane_desktop::hosting

namespace corvane_desktop::chat {
class FamilyPeerCap;
}

namespace corvane_desktop::app {

struct Inner {
  std::filesystem::path data_dir;
  std::string tracker;  // hub base address in force
  std::optional<std::string> profile_id;
  catalogue::SizeCache size_cache;  // model file sizes by profile id
  boost::json::array last_models;   // the last model list that succeeded
  std::shared_ptr<const catalogue::CensusCounts> census_cache;
  std::optional<presence::CachedLease> lease_cache;
  std::optional<std::pair<std::string, std::shared_ptr<corvane_node::remote::RemoteExecutor>>>
      remote_pool;
  std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> relay_tickets;
  std::optional<platform::async::WatchReceiver<std::optional<std::string>>> relay_addr_rx;
  std::optional<platform::async::WatchReceiver<std::optional<corvane_tracker_api::Standing>>>
      standing_rx;
  std::shared_ptr<corvane_node::measure::PeerMetrics> peer_metrics;
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> artifact;
  std::optional<std::string> cloud_label;  // "cloud — {provider} {model} (API)" while one is hosted
  std::optional<std::string> cloud_side_profile;  // the cloud profile served beside a local one
  std::shared_ptr<hosting::RunningNode> running_node;       // filled exactly while hosting is on
  std::vector<corvane_gateway::NormalizedMessage> history;  // the chat's turns
  std::uint64_t history_generation = 0;                     // one more after every clear_chat
  std::map<std::string, std::shared_ptr<chat::FamilyPeerCap>> family_peer_caps;
  std::shared_ptr<corvane_node::verifydrafts::FamilyEngineSource> family_engine;
  std::optional<std::string> relay_circuit_addr;
  std::optional<std::string> listen_addr;     // the serving listener's address while it serves
  std::optional<std::string> governor_label;  // the family status's governor label, kept on stop
  std::shared_ptr<hosting::FamilyStatus> family_status;
  corvane_desktop::updater::UpdaterStatus updater;
  std::shared_ptr<corvane_node::advisory::Plane> assistant;
  std::string assistant_gap;
  std::vector<boost::json::value> assistant_notes;
  std::optional<std::string> family_engage_last;
  std::optional<std::string> family_governor_verdict;
  std::optional<std::string> family_probe_verdict;
  std::optional<std::string> capacity_class;
  std::optional<std::uint32_t> family_cohort;
  bool privacy_accepted = false;
  // The store's consent to let the assistant ask a hosted cloud profile; off until allowed.
  bool assistant_cloud_allowed = false;
  // The settings mirror of config.json.
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
  bool allow_cross_check = true;
  bool composed_unlock = false;
  bool assistant_acknowledged = false;
  bool assistant_enabled = true;
  common::preset::ExecutionPreset execution_preset = common::preset::ExecutionPreset::fast;

  bool hosting() const { return running_node != nullptr; }
  // The settings as config.json holds them.
  common::PersistedConfig settings() const;
};

struct DesktopStateOptions {
  std::filesystem::path data_dir;             // empty: corvane_node::default_data_dir()
  std::string model_hub = {};                 // the public model hub's origin; empty: the build's
  common::IdentityCache* identity = nullptr;  // null: the process-wide cell
};

class DesktopState {
 public:
  // Builds the state as start-up does; never fails (each step has its fallback).
  static boost::asio::awaitable<std::shared_ptr<DesktopState>> create(
      DesktopStateOptions options = {});

  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<catalogue::PanelSlot> panel_monitor = std::make_shared<catalogue::PanelSlot>();
  platform::async::Mutex<Inner> inner;
  platform::async::OnceCell<catalogue::HardwareInfo> hardware;
  common::IdentityCache* identity = nullptr;  // the cell this state's users read
  // The public model hub's origin, no trailing "/": searches, listings, size probes, downloads.
  std::string model_hub;
  // Held for the whole of one hosting switch, so two switches never interleave while the state's
  // mutex is free for the page across downloads and engine starts.
  platform::async::Mutex<> hosting_switch;
  // The page commands, the supervisors and the job receipts; a failed one is logged. Last, so
  // the tasks are aborted before the rest of the state goes.
  platform::async::TaskSet tasks;
  // Job receipts on their way to the hub, posted on tasks of `tasks`.
  chat::ReceiptQueue receipts{tasks};
};

// Rewrites config.json from the held Inner; the caller holds the state's mutex.
std::expected<void, common::CommandError> persist_config(const Inner& inner);

}  // namespace corvane_desktop::app
