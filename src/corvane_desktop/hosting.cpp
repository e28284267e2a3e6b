#include "corvane_desktop/hosting.hpp"

#include "corvane_desktop/state.hpp"

namespace corvane_desktop::app {

std::string HostingError::to_string() const { return detail_; }

boost::asio::awaitable<HostingResult> set_hosting_inner(platform::shell::AppHandle, std::shared_ptr<DesktopState>, bool) {
  co_return std::unexpected(HostingError::passed("hosting switch not built yet"));
}

}  // namespace corvane_desktop::app
