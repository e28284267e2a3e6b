#pragma once
// The hub task of a hosting session: it enrolls the installation while its client has no
// session, registers the node's addresses, profiles and runtime, then sends a heartbeat every
// 30 s, handing each reply's relay ticket, standing and relay address on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/presence/enrollment.hpp"
#include "corvane_tracker_api/records.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"

namespace corvane_node::relay_ticket_cache {
class RelayTicketCache;
}

namespace corvane_desktop::presence {

// The pauses between cycles: the long one normally, the short one right after a device code
// arrived. Tests shorten them; the program keeps these.
struct PresencePauses {
  std::chrono::milliseconds regular{30'000};
  std::chrono::milliseconds quick{1'000};
};

// What the hosting switch hands the task; the task owns it until it ends.
struct HubPresenceInputs {
  // The runtime's build: the profile's engine build hash, or "openai-chat-v1:" and the cloud
  // model's name.
  std::string runtime_build;
  std::filesystem::path data_dir;
  std::string served_profile_id;
  std::optional<std::string> extra_profile_id;
  std::shared_ptr<corvane_tracker_api::TrackerClient> client;
  platform::async::WatchReceiver<std::vector<std::string>> advertised;
  platform::async::WatchReceiver<bool> stop;
  SharedEnrollment enrollment;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> relay_tickets;
  platform::async::WatchSender<std::optional<corvane_tracker_api::Standing>> standing;
  platform::async::WatchSender<std::optional<std::string>> relay_addr;
  PresencePauses pauses;
};

// Runs until the stop signal turns true or its sender goes away; no hub failure ends it.
boost::asio::awaitable<void> hub_presence_task(HubPresenceInputs inputs);

// The task on the shared run time; the hosting switch sends the stop signal and then aborts it.
platform::async::JoinHandle<void> spawn_hub_presence(HubPresenceInputs inputs);

// A relay address as the hub sent it, trimmed; none unless it starts with "/" and holds no
// white space.
std::optional<std::string> accepted_relay_addr(std::string_view text);

}  // namespace corvane_desktop::presence
