#pragma once
// The installation identity, loaded or created once per process, and the hub client built on it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane_desktop/common/error.hpp"
#include "corvane_identity/installation.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_tracker_api {
class TrackerClient;
}

namespace corvane_desktop::common {

using corvane_identity::installation::InstallationIdentity;

// One cell, filled at most once: the identity, or the text of the error that kept it from
// loading. Concurrent first callers wait for the one that loads it; a failure is kept too, so
// every user sees the same text until the process restarts.
class IdentityCache {
 public:
  std::expected<InstallationIdentity, CommandError> get(const std::filesystem::path& data_dir,
                                                        const corvane_telemetry::Telemetry& telemetry);

 private:
  std::once_flag once_;
  std::optional<std::expected<InstallationIdentity, CommandError>> value_;
};

// The process-wide cell.
IdentityCache& identity_cache();

// The process-wide identity; `data_dir` and `telemetry` count only on the first call.
std::expected<InstallationIdentity, CommandError> cached_identity(
    const std::filesystem::path& data_dir, const corvane_telemetry::Telemetry& telemetry);

// A hub client for `base` on the cached identity, with the session token of session.token when
// the file holds one. No network call is made.
boost::asio::awaitable<std::expected<std::shared_ptr<corvane_tracker_api::TrackerClient>, CommandError>>
tracker_client(std::string base, std::filesystem::path data_dir,
               std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
               IdentityCache& cache = identity_cache());

}  // namespace corvane_desktop::common
