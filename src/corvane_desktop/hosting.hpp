#pragma once
// Hosting on and off end to end: the switch with its start and stop sequences, the two records
// that make hosting come back at the next launch, the supervisor that resumes it, and serving a
// cloud profile beside a hosted local one.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_desktop/engine_paths.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_node::catalog {
struct ProfileListing;
}

namespace corvane_desktop::app {

class DesktopState;
class IdentityCache;

// Why a hosting switch did not turn hosting on (the display text goes to the page unchanged), or
// why the cloud side-serving beside it did not start (the text is logged).
class HostingError {
 public:
  enum class Kind : std::uint8_t {
    NoConsent,
    EngineMissing,  // the expected engine program path
    Catalog,        // the profile resolution's text
    CloudKey,       // the profile's provider word
    Artifact,       // the artifact error's text
    Passed,         // a service's own text: store, node start, identity, hub client, file system
    NotCloudProfile,
    NoCloudKey,
    CloudClient,  // the cloud executor's text
    SideListener,
  };

  static HostingError no_consent() { return {Kind::NoConsent, {}}; }
  static HostingError refused(Kind kind) { return {kind, {}}; }  // the kinds without payload
  static HostingError engine_missing(std::string path) { return {Kind::EngineMissing, std::move(path)}; }
  static HostingError catalog(std::string text) { return {Kind::Catalog, std::move(text)}; }
  static HostingError cloud_key(std::string provider) { return {Kind::CloudKey, std::move(provider)}; }
  static HostingError artifact(std::string text) { return {Kind::Artifact, std::move(text)}; }
  static HostingError passed(std::string text) { return {Kind::Passed, std::move(text)}; }
  static HostingError cloud_client(std::string text) {
    return {Kind::CloudClient, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;
  friend bool operator==(const HostingError&, const HostingError&) = default;

 private:
  HostingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

using HostingResult = std::expected<boost::json::value, HostingError>;

// Where a switch looks for the engine programs: the application's own places unless given.
struct HostingPlaces {
  std::optional<EngineDirs> engines;
  // The identity cell the session's hub client is built on; null: the state's own. Tests hand
  // in a cell whose load failed to make the start fail after the node is up.
  IdentityCache* hub_identity = nullptr;
};

// Turns hosting on or off. On: {"gateway_addr", "hosting": true, "installation_id",
// "profile_id"}, or {"hosting": true} when a node already runs. Off: {"hosting": false}, also
// when nothing ran. Two switches never interleave; the state's mutex is held only to read the
// inputs and to write the results, so the page's status poll answers while hosting starts.
boost::asio::awaitable<HostingResult> set_hosting_inner(platform::shell::AppHandle app,
                                                        std::shared_ptr<DesktopState> state, bool on,
                                                        HostingPlaces places = {});

// ---- autostart records

// Records (true) or deletes (false) the store's autostart flag of this installation. Every
// failure is ignored: the marker file still carries the decision.
void hosting_autostart_db_set(const std::filesystem::path& data_dir, bool on);
// Whether the store holds the autostart flag; none when the store or the identity cannot be read.
std::optional<bool> hosting_autostart_db_get(const std::filesystem::path& data_dir);
// The marker file "hosting.autostart": only a regular file counts.
bool hosting_autostart_marker_present(const std::filesystem::path& data_dir);
// The error is the file system's own text.
std::expected<void, HostingError> hosting_autostart_marker_write(
    const std::filesystem::path& data_dir);
void hosting_autostart_marker_remove(const std::filesystem::path& data_dir);

// ---- resume at launch

// The pauses before each of the five tries. Tests shorten them; the program keeps these.
struct ResumeSchedule {
  std::array<std::chrono::milliseconds, 5> delays{std::chrono::seconds(5), std::chrono::seconds(30),
                                                  std::chrono::seconds(120), std::chrono::seconds(600),
                                                  std::chrono::seconds(1800)};
};

// Turns hosting back on when either autostart record is present and no node runs; at most five
// tries, then it ends by itself.
boost::asio::awaitable<void> hosting_resume_supervisor(platform::shell::AppHandle app,
                                                       ResumeSchedule schedule = {},
                                                       HostingPlaces places = {});

// ---- cloud side-serving

// The catalogue's first cloud profile of the stored key's provider; none, silently, on any
// failure or when there is no key.
boost::asio::awaitable<std::optional<corvane_node::catalog::ProfileListing>> find_staged_cloud_profile(
    DesktopState& state, std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

// Serves `listing` through the cloud provider on a listener of its own until `stop` fires: the
// serving loop's task, for the caller to keep. Writes `cloud_side_profile` on success; the
// caller logs the outcome.
boost::asio::awaitable<std::expected<platform::async::JoinHandle<void>, HostingError>>
start_cloud_side_serve(DesktopState& state, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                       const corvane_node::catalog::ProfileListing& listing,
                       platform::async::WatchReceiver<bool> stop);

}  // namespace corvane_desktop::app
