// The two records that make hosting come back at the next launch, and the supervisor that reads
// them once the program is up.
#include <fmt/core.h>

#include <cstring>
#include <fstream>

#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/hosting.hpp"
#include "corvane_desktop/hosting_texts.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_store/store.hpp"
#include "corvane_store/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace fs = std::filesystem;
namespace ht = hosting_texts;

namespace {

// The store and this installation's id; none when either cannot be had. The identity is read
// with a telemetry that keeps its lines in memory, so nothing reaches the event log.
struct FlagStore {
  corvane_store::Store store;
  std::string installation_id;
};
// Opens the store anew on every call, so nothing is kept open between calls. The store comes
// first: when it does not open, the identity is neither loaded nor created.
std::optional<FlagStore> open_flag_store(const fs::path& data_dir) {
  auto store = corvane_store::Store::open(data_dir / corvane_store::kStateFileName);
  if (!store) return std::nullopt;
  auto quiet = corvane_telemetry::Telemetry::memory().first;
  auto identity = corvane_node::load_or_create_identity(data_dir, *quiet);
  if (!identity) return std::nullopt;
  auto id = corvane_identity::installation::installation_id_for(identity->public_key());
  return FlagStore{std::move(*store), std::move(id)};
}

}  // namespace

// The flag is an entry under this installation's id and the autostart key: recording it means on,
// deleting it means off. A failure is not reported, so callers get no sign whether the flag
// changed.
void hosting_autostart_db_set(const fs::path& data_dir, bool on) {
  auto flags = open_flag_store(data_dir);
  if (!flags) return;
  if (on) {
    (void)flags->store.record_license(flags->installation_id, corvane_store::kHostingAutostartKey);
  } else {
    (void)flags->store.delete_license(flags->installation_id, corvane_store::kHostingAutostartKey);
  }
}

// None means that the store, the identity or the lookup failed; false means that the store was
// read and holds no flag.
std::optional<bool> hosting_autostart_db_get(const fs::path& data_dir) {
  auto flags = open_flag_store(data_dir);
  if (!flags) return std::nullopt;
  auto has = flags->store.has_license(flags->installation_id, corvane_store::kHostingAutostartKey);
  if (!has) return std::nullopt;
  return *has;
}

// The error code overload keeps a file system error from throwing; a missing file, a failed check
// and a directory of that name all give false.
bool hosting_autostart_marker_present(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / ht::kMarkerFile, ec);
}

// The file's existence is the whole record: it is created empty, and one already there is cut to
// zero length, so writing twice is harmless.
std::expected<void, HostingError> hosting_autostart_marker_write(const fs::path& data_dir) {
  const auto path = data_dir / ht::kMarkerFile;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::error_code ec;
    // Say why in the system's words where the file system gives them.
    if (fs::is_directory(path, ec)) {
      return std::unexpected(
          HostingError::passed(std::make_error_code(std::errc::is_a_directory).message()));
    }
    return std::unexpected(HostingError::passed(std::strerror(errno)));
  }
  // Closed by hand, since the destructor would swallow a failed close; here it sets the stream's
  // fail state, which the next check turns into an error.
  out.close();
  if (!out) return std::unexpected(HostingError::passed(std::strerror(errno)));
  return {};
}

// Removing a marker that is already gone is no error; any other failure ends in the unread code.
void hosting_autostart_marker_remove(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / ht::kMarkerFile, ec);
}

boost::asio::awaitable<void> hosting_resume_supervisor(platform::shell::AppHandle app,
                                                       ResumeSchedule schedule,
                                                       HostingPlaces places) {
  const std::size_t tries = schedule.delays.size();
  for (std::size_t n = 1; n <= tries; ++n) {
    // Counting starts at 1, so try n first waits delays[n - 1]: with the default schedule try 1
    // comes after 5 seconds and try 2 comes 30 seconds after try 1 failed.
    co_await platform::async::sleep_for(schedule.delays[n - 1]);
    auto state = app ? app->state<DesktopState>() : nullptr;
    if (!state) co_return;
    fs::path data_dir;
    {
      // The guard's block ends before the switch is called: set_hosting_inner takes this same
      // mutex and would wait forever on a guard still held here.
      auto inner = co_await state->inner.lock();
      if (inner->hosting()) co_return;
      data_dir = inner->data_dir;
    }
    if (!hosting_autostart_marker_present(data_dir)) {
      auto read_flag = [&] { return hosting_autostart_db_get(data_dir); };
      auto flag = co_await platform::async::blocking(std::move(read_flag));
      if (!flag || !*flag) co_return;
    }
    auto result = co_await set_hosting_inner(app, state, true, places);
    const auto& telemetry = *state->telemetry;
    if (result) {
      const std::pair<std::string, std::string> fields[] = {{"outcome", std::string(ht::kResumed)},
                                                            {"attempt", std::to_string(n)}};
      log_event(telemetry, "info", ht::kEventAutostart, fields);
      co_return;
    }
    const bool last = n == tries;
    const std::pair<std::string, std::string> fields[] = {
        {"outcome", std::string(last ? ht::kGaveUp : ht::kRetryScheduled)},
        {"error", result.error().to_string()}};
    log_event(telemetry, last ? "warn" : "info", ht::kEventAutostart, fields);
  }
}

}  // namespace corvane_desktop::app
