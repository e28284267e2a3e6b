#pragma once
// The hosting start: everything that turns hosting on, in its one order of effects, for whoever
// holds the inputs (the desktop's hosting switch, the benches). It reads no program state: the
// inputs come as values, each step's results go to the sink as soon as they are ready, and an
// observer hears when each step starts and ends.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/catalogue/hardware.hpp"
#include "corvane_desktop/hosting/cloud_side_serving.hpp"
#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/hosting/hosting.hpp"
#include "corvane_desktop/hosting/relay_supervision.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/presence/presence.hpp"
#include "corvane_tracker_api/records.hpp"
#include "platform/async/watch.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_node::relay_ticket_cache {
class RelayTicketCache;
}
namespace corvane_desktop::common {
class IdentityCache;
}

namespace corvane_desktop::hosting {

// The steps of a start, in their order; a start runs the ones its profile and its listener call
// for (a cloud profile has no model file, a node that does not serve has no relay supervision,
// family composition or serving loop).
enum class StartStep : std::uint8_t {
  engine,      // the CPU engine program is where it should be
  profile,     // the profile, fetched afresh from the hub's catalogue
  cloud_key,   // a cloud profile: the stored key is for its provider
  model_file,  // a local profile: its manifest, the store and the model file in place
  node,        // the node on the usual gateway port, else on any free one
  node_up,     // the sink hears of the node (the desktop builds its assistant plane)
  hardware,    // the machine's facts
  channels,    // the relay ticket cache, the identity and the session's watches
  listener,    // the serving listener
  relay,       // relay supervision
  family,      // the family tier's composition
  serving,     // the serving loop
  hub_client,  // the session's hub client
  hub_task,    // hub presence
  running,     // the running node record, handed to the sink
  autostart,   // the two autostart records
  side_serve,  // a local profile: cloud side serving beside it
};
inline constexpr std::size_t kStartSteps = 17;
std::string_view step_name(StartStep step);

// Hears when each step starts and ends, on the task that runs the start; either may be empty.
struct StartObserver {
  std::function<void(StartStep)> started;
  std::function<void(StartStep)> ended;
};

// What a start reads; the caller copies it out of wherever it keeps its settings.
struct StartInputs {
  std::filesystem::path data_dir;
  std::string tracker;                      // the hub's base address
  std::optional<std::string> profile_id;    // none: the catalogue's first active profile
  std::optional<std::string> side_profile;  // handed to the hub task as its second profile
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
  std::string model_hub;  // the public model hub's origin
  catalogue::EngineDirs engines;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  common::IdentityCache* identity = nullptr;      // the installation identity's cell
  common::IdentityCache* hub_identity = nullptr;  // the session hub client's; null: `identity`
  // The machine's facts; empty: probed afresh with the engine programs of `engines`.
  std::function<boost::asio::awaitable<catalogue::HardwareInfo>()> hardware;
  std::optional<std::uint32_t> threads;  // the engine's threads; none: its own choice
  std::uint16_t gateway_port = 11435;    // tried first; when it is taken, any free port
  presence::PresencePauses pauses;       // the hub task's
  std::chrono::milliseconds relay_check_pause = kRelayCheckPause;
};

// Where a start puts each step's results as soon as they are ready. The desktop keeps them
// until `running` and then writes them into its state under one lock, so the page's status
// poll answers during the start and never sees half a session; the defaults keep nothing.
class StartSink {
 public:
  virtual ~StartSink() = default;
  // The node serves `profile_id` on the loopback gateway `gateway_addr`; `cloud` when its
  // executor is a cloud provider's API.
  virtual boost::asio::awaitable<void> node_up(const std::string& gateway_addr,
                                               const std::string& profile_id, bool cloud);
  virtual boost::asio::awaitable<void> tickets_opened(
      std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> tickets);
  // The watches the hub task writes: the relay address the hub names and this node's standing.
  virtual boost::asio::awaitable<void> channels_opened(
      platform::async::WatchReceiver<std::optional<std::string>> relay_addr,
      platform::async::WatchReceiver<std::optional<corvane_tracker_api::Standing>> standing);
  // The serving listener's advertised address.
  virtual boost::asio::awaitable<void> listening(const std::string& listener_addr);
  virtual boost::asio::awaitable<void> family_composed(const FamilyComposition& composition);
  // The family status when nothing serves.
  virtual boost::asio::awaitable<void> family_off(FamilyStatus status);
  // Hosting is on: the running node record, the profile it serves and its model file.
  virtual boost::asio::awaitable<void> running(std::shared_ptr<RunningNode> node,
                                               const std::string& profile_id,
                                               HostedModelFile model_file);
  // The hosted cloud profile's label, or none for a local profile; no side profile yet.
  virtual boost::asio::awaitable<void> serving_label(std::optional<std::string> cloud_label);
  // The settings cloud side serving reads as they stand now; none: the start's own inputs.
  virtual boost::asio::awaitable<std::optional<SideServeSettings>> side_serve_settings();
  // A cloud profile serves beside the local one.
  virtual boost::asio::awaitable<void> side_serving(const std::string& profile_id);
  // Cloud side serving is settled: started or not, no cloud label stays.
  virtual boost::asio::awaitable<void> side_serve_ended();
};

// What a start that succeeded hands back.
struct Started {
  // {"gateway_addr", "hosting": true, "installation_id", "profile_id"}
  boost::json::value result;
  // The record the sink got; it ends the node with stop_running_node.
  std::shared_ptr<RunningNode> node;
};

// Turns hosting on. A step that fails ends the start with its error; once the node is up, a
// failure first stops the node and awaits it and every task the start spawned, so nothing
// outlives a failed start. Takes no lock of the caller's.
boost::asio::awaitable<std::expected<Started, HostingError>> start_hosting(
    StartInputs inputs, StartSink& sink, StartObserver observer = {});

}  // namespace corvane_desktop::hosting
