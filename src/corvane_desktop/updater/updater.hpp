#pragma once
// The self-updater: a supervisor that runs an update cycle at start and every six hours, the
// cycle over the self-update plug-in (check, download under a cap and a deadline with progress,
// install, restart), and the status with the view the status command shows. The program around
// it is an UpdaterHost: it keeps the status, registers the plug-in and restarts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane_desktop/updater/self_update.hpp"
#include "corvane_desktop/updater/updater_status.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::updater {

inline constexpr std::chrono::seconds kCheckPeriod{21600};
inline constexpr std::uint64_t kSizeCap = 536870912;  // 512 MiB
inline constexpr std::chrono::seconds kDownloadDeadline{600};
inline constexpr std::size_t kShortReasonMax = 160;  // Unicode scalar values
inline constexpr std::uint64_t kProgressStep = 8388608;  // without a usable announced size

namespace event {
struct CheckStarted {};
struct CheckFailed {
  std::string reason;
};
struct UpToDate {};
struct Available {
  std::string version;
};
struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Ready {};
struct InstallFailed {
  std::string reason;
};
}  // namespace event

using UpdaterEvent = std::variant<event::CheckStarted, event::CheckFailed, event::UpToDate,
                                  event::Available, event::Progress, event::Ready,
                                  event::InstallFailed>;

// The status after `event`; an event the current state does not accept leaves it as it is.
UpdaterStatus fold(const UpdaterStatus& current, const UpdaterEvent& event);

std::string_view phase(const UpdaterStatus& status);
std::string line(const UpdaterStatus& status);
// {"line", "phase", "progress", "reason", "version"}, each a text or null.
boost::json::object view(const UpdaterStatus& status);

// Why a download failed; the detail is Failed's short reason, and CapExceeded keeps the bytes
// received as its cause.
struct DownloadFailureSpec {
  enum class Kind : std::uint8_t { Failed, Timeout, CapExceeded };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Failed, texts::kUpdDownloadFailed},
      {Kind::Timeout, texts::kUpdDownloadTimeout},
      {Kind::CapExceeded, texts::kUpdCapExceeded},  // the cap in MiB
  };
  static constexpr Kind detail_kinds[] = {Kind::Failed};
  using Causes = platform::error::Causes<std::uint64_t>;
};
using DownloadFailure = platform::error::Error<DownloadFailureSpec>;

DownloadFailure cap_exceeded(std::uint64_t received);

// A display text cut to its first 160 characters (a multi-byte character counts once).
std::string short_reason(std::string_view display);
inline std::string short_reason(const self_update::PluginError& e) { return short_reason(e.to_string()); }

// Whether the value of CVP_NO_AUTOUPDATE (null: not set) switches updates off.
bool switched_off(const char* value);

// What the chunk callback does with each piece: counts it against the cap and decides when a
// progress message is due (once per whole percent of the announced size, else per 8 MiB).
class ProgressGate {
 public:
  struct Outcome {
    std::uint64_t count = 0;
    bool over_cap = false;
    std::optional<event::Progress> progress;
  };
  explicit ProgressGate(std::uint64_t cap = kSizeCap) : cap_(cap) {}
  // `count` is the byte count including this piece.
  Outcome on_piece(std::uint64_t count, std::optional<std::uint64_t> announced);

 private:
  std::uint64_t cap_;
  std::optional<std::uint64_t> last_step_;
};

// The bounds of one download; tests shrink them.
struct DownloadLimits {
  std::uint64_t cap = kSizeCap;
  std::chrono::steady_clock::duration deadline = kDownloadDeadline;
};

using DownloadResult = std::expected<self_update::Package, DownloadFailure>;

// What the updater needs of the program around it. The desktop keeps the status in its state,
// behind the state's lock; each call takes that lock for its own read or write only.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  // False once the program's state is gone; the cycle and the status calls then do nothing.
  virtual bool attached() const = 0;
  // Where the cycle logs; none: it logs nothing.
  virtual std::shared_ptr<corvane_telemetry::Telemetry> telemetry() const = 0;
  // The registered self-update plug-in, or none.
  virtual std::shared_ptr<const self_update::Plugin> plugin() const = 0;
  // The status after `event` (see fold), written under the state's lock.
  virtual boost::asio::awaitable<void> apply(UpdaterEvent event) = 0;
  virtual boost::asio::awaitable<void> set(UpdaterStatus status) = 0;
  // The status as it stands; none when detached.
  virtual boost::asio::awaitable<std::optional<UpdaterStatus>> status() = 0;
  // How the application re-executes a program file in place of this process.
  virtual void exec_program(const std::filesystem::path& program) const = 0;
};
using HostPtr = std::shared_ptr<UpdaterHost>;

// Starts the supervisor as a task of `tasks` (the program's): it runs until the process ends or
// the set goes.
void spawn_supervisor(HostPtr host, platform::async::TaskSet& tasks);
// The supervisor's body; ends when switched off or after a cycle that left the status Ready.
boost::asio::awaitable<void> supervise(HostPtr host, DownloadLimits limits = {});
boost::asio::awaitable<void> run_cycle(HostPtr host, DownloadLimits limits = {});
// The status after `event`, through the host.
boost::asio::awaitable<void> apply_event(HostPtr host, UpdaterEvent event);
boost::asio::awaitable<void> set_status(HostPtr host, UpdaterStatus status);
boost::asio::awaitable<DownloadResult> download_with_progress(HostPtr host,
                                                              const self_update::Update& update,
                                                              DownloadLimits limits = {});
// The download raced against the cap signal: the first to finish decides.
boost::asio::awaitable<DownloadResult> drive_bounded_download(
    boost::asio::awaitable<std::expected<self_update::Package, self_update::PluginError>> download,
    platform::async::OneshotReceiver<std::uint64_t> cap_signal);

}  // namespace corvane_desktop::updater
