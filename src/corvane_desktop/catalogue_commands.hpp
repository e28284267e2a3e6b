#pragma once
// The model picker's questions to the hub and the model hub: the model list with fit,
// recommendations and census order, resolving a catalogue profile, downloading its model file
// with progress, the network census and the peer roster of the selected profile.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_desktop/commands.hpp"
#include "corvane_node/catalog.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::app {

class IdentityCache;

// Why no catalogue profile was resolved.
class CatalogueError {
 public:
  enum class Kind : std::uint8_t {
    Hub,           // the hub client's or the catalogue fetch's own text
    Empty,
    NotInCatalog,  // the profile id asked for
  };

  static CatalogueError hub(std::string text) { return {Kind::Hub, std::move(text)}; }
  static CatalogueError empty() { return {Kind::Empty, {}}; }
  static CatalogueError not_in_catalog(std::string profile_id) {
    return {Kind::NotInCatalog, std::move(profile_id)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;
  friend bool operator==(const CatalogueError&, const CatalogueError&) = default;

 private:
  CatalogueError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// One active catalogue profile: `profile_id`'s, or the first without one. Fetched afresh.
boost::asio::awaitable<std::expected<corvane_node::catalog::ProfileListing, CatalogueError>>
resolve_profile(std::string tracker, std::filesystem::path data_dir,
                std::shared_ptr<corvane_telemetry::Telemetry> telemetry, IdentityCache& identity,
                std::optional<std::string> profile_id);

// Which progress reports become page events: the first, the last, and in between at most one
// per quarter second, when the whole percent moved or a second passed.
class DownloadThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadThrottle(std::function<Clock::time_point()> now = &Clock::now)
      : now_(std::move(now)) {}
  bool pass(std::uint64_t done, std::optional<std::uint64_t> total);

 private:
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;
  std::uint64_t last_percent_ = 0;
};

// The "download" page events of one model file download through `window`, throttled as above.
// `window` must outlive the download.
std::function<void(std::uint64_t, std::optional<std::uint64_t>)> download_events(
    const platform::shell::Window& window);

// "census n/a", "first peer", "1 peer", "{} peers"
std::string census_chip(std::optional<std::uint64_t> peers);

boost::asio::awaitable<CommandResult> list_models(const platform::shell::AppHandle& app,
                                                  DesktopState& state);
boost::asio::awaitable<CommandResult> download_model(DesktopState& state,
                                                     const platform::shell::Window& window);
boost::asio::awaitable<CommandResult> census(DesktopState& state);
boost::asio::awaitable<CommandResult> lookup_peers(DesktopState& state);

}  // namespace corvane_desktop::app
