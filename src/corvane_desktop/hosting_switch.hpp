#pragma once
// The hosting switch of the desktop: hosting on and off over the desktop state, and the
// supervisor that resumes hosting at launch. The start itself is the hosting target's; the
// switch copies its inputs out of the state, writes the start's results back under the state's
// lock once the node runs, and keeps two switches from interleaving.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/hosting/hosting.hpp"
#include "corvane_desktop/hosting/start.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_desktop::common {
class IdentityCache;
}

namespace corvane_desktop::app {

class DesktopState;
struct Inner;

using HostingResult = std::expected<boost::json::value, hosting::HostingError>;

// Where a switch looks for the engine programs: the application's own places unless given.
struct HostingPlaces {
  std::optional<catalogue::EngineDirs> engines;
  // The identity cell the session's hub client is built on; null: the state's own. Tests hand
  // in a cell whose load failed to make the start fail after the node is up.
  common::IdentityCache* hub_identity = nullptr;
  // Hears each step of a start begin and end; tests look at the state in between.
  hosting::StartObserver observer{};
  // The engine's threads; none: its own choice. Tests that run several engines side by side
  // give each one thread, so spinning engine threads do not starve each other.
  std::optional<std::uint32_t> engine_threads;
  // The gateway port tried first; none: the usual one. Tests that start nodes side by side give
  // 0, so no test's node takes the usual port the moment another test's node lets it go.
  std::optional<std::uint16_t> gateway_port;
};

// Turns hosting on or off. On: {"gateway_addr", "hosting": true, "installation_id",
// "profile_id"}, or {"hosting": true} when a node already runs. Off: {"hosting": false}, also
// when nothing ran. Two switches never interleave; the state's mutex is held only to read the
// inputs and to write the results, so the page's status poll answers while hosting starts and
// sees the hosting fields only once the node runs.
boost::asio::awaitable<HostingResult> set_hosting_inner(platform::shell::AppHandle app,
                                                        std::shared_ptr<DesktopState> state, bool on,
                                                        HostingPlaces places = {});

// Empties the hosting fields a stopped node leaves in Inner (plane, ticket cache, the hub's
// watches, listener address, family status and engine, cloud label), so no part of it stays
// loaded or shown; the selection, its model file and the side profile the next start reads stay.
void forget_session(Inner& inner);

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

}  // namespace corvane_desktop::app
