#pragma once
// Serving the catalogue's cloud profile of the stored key's provider beside a hosted local
// model, on a listener and relay slot of its own.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_desktop/hosting/hosting.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_node::catalog {
struct ProfileListing;
}
namespace corvane_desktop::common {
class IdentityCache;
}

namespace corvane_desktop::hosting {

// The settings side serving reads: where the key and the identity are, which hub lists the
// catalogue, and whether the side listener may open.
struct SideServeSettings {
  std::filesystem::path data_dir;
  std::string tracker;
  bool allow_swarm_pairing = true;
};

// The catalogue's first cloud profile of the stored key's provider; none, silently, on any
// failure or when there is no key.
boost::asio::awaitable<std::optional<corvane_node::catalog::ProfileListing>> find_staged_cloud_profile(
    const SideServeSettings& settings, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    common::IdentityCache& identity);

// Serves `listing` through the cloud provider on a listener of its own until `stop` fires: the
// serving loop's task, for the caller to keep. The caller keeps the outcome and logs it.
boost::asio::awaitable<std::expected<platform::async::JoinHandle<void>, HostingError>>
start_cloud_side_serve(const SideServeSettings& settings,
                       std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                       common::IdentityCache& identity,
                       const corvane_node::catalog::ProfileListing& listing,
                       platform::async::WatchReceiver<bool> stop);

}  // namespace corvane_desktop::hosting
