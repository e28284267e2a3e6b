/*
 * Models the updater's position as a variant with one struct per state, each carrying just the
 * data its state needs. Idle is the first alternative, so a default-constructed status is Idle.
 */
#pragma once
// Where the self-updater stands; one value per process, in Inner.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane_desktop::updater {

namespace updater_state {
struct Disabled {};
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  std::string version;
};
struct Downloading {
  std::string version;
  std::uint64_t downloaded = 0;
  // Empty when no size was announced, which is distinct from an announced 0.
  std::optional<std::uint64_t> total;
};
struct Ready {
  std::string version;
};
struct CheckFailed {
  std::string reason;
};
struct InstallFailed {
  std::string reason;
};
}  // namespace updater_state

using UpdaterStatus =
    std::variant<updater_state::Idle, updater_state::Disabled, updater_state::Checking,
                 updater_state::UpToDate, updater_state::Available, updater_state::Downloading,
                 updater_state::Ready, updater_state::CheckFailed, updater_state::InstallFailed>;

}  // namespace corvane_desktop::updater
