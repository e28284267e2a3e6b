// Why a hosting start failed, and the two records that make hosting come back at the next
// launch.
#include "corvane_desktop/hosting/hosting.hpp"

#include <fmt/core.h>

#include <cstring>
#include <fstream>

#include "corvane_desktop/hosting/texts.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_store/store.hpp"
#include "corvane_store/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"

namespace corvane_desktop::hosting {

namespace fs = std::filesystem;

namespace {

// The store and this installation's id; none when either cannot be had. The identity is read
// with a telemetry that keeps its lines in memory, so nothing reaches the event log.
struct FlagStore {
  corvane_store::Store store;
  std::string installation_id;
};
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

void hosting_autostart_db_set(const fs::path& data_dir, bool on) {
  auto flags = open_flag_store(data_dir);
  if (!flags) return;
  if (on) {
    (void)flags->store.record_license(flags->installation_id, corvane_store::kHostingAutostartKey);
  } else {
    (void)flags->store.delete_license(flags->installation_id, corvane_store::kHostingAutostartKey);
  }
}

std::optional<bool> hosting_autostart_db_get(const fs::path& data_dir) {
  auto flags = open_flag_store(data_dir);
  if (!flags) return std::nullopt;
  auto has = flags->store.has_license(flags->installation_id, corvane_store::kHostingAutostartKey);
  if (!has) return std::nullopt;
  return *has;
}

bool hosting_autostart_marker_present(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / texts::kMarkerFile, ec);
}

std::expected<void, HostingError> hosting_autostart_marker_write(const fs::path& data_dir) {
  const auto path = data_dir / texts::kMarkerFile;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::error_code ec;
    // Say why in the system's words where the file system gives them.
    if (fs::is_directory(path, ec)) {
      return std::unexpected(HostingError::make<HostingError::Kind::Passed>(
          std::make_error_code(std::errc::is_a_directory).message()));
    }
    return std::unexpected(HostingError::make<HostingError::Kind::Passed>(std::strerror(errno)));
  }
  out.close();
  if (!out)
    return std::unexpected(HostingError::make<HostingError::Kind::Passed>(std::strerror(errno)));
  return {};
}

void hosting_autostart_marker_remove(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / texts::kMarkerFile, ec);
}

}  // namespace corvane_desktop::hosting
