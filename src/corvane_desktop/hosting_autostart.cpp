#include "corvane_desktop/hosting.hpp"

namespace corvane_desktop::app {

void hosting_autostart_db_set(const std::filesystem::path&, bool) {}
std::optional<bool> hosting_autostart_db_get(const std::filesystem::path&) { return std::nullopt; }
bool hosting_autostart_marker_present(const std::filesystem::path&) { return false; }
std::expected<void, std::string> hosting_autostart_marker_write(const std::filesystem::path&) {
  return std::unexpected(std::string("not built yet"));
}
void hosting_autostart_marker_remove(const std::filesystem::path&) {}
boost::asio::awaitable<void> hosting_resume_supervisor(platform::shell::AppHandle, ResumeSchedule) { co_return; }

}  // namespace corvane_desktop::app
