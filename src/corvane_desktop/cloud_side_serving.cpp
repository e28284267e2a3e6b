/*
 * Gives fixed answers for serving a cloud profile: the lookup finds no staged profile, and the
 * start fails with an error text. Both coroutines ignore their parameters and finish without
 * waiting on anything.
 */
#include "corvane_desktop/hosting.hpp"

#include "corvane_desktop/state.hpp"
#include "corvane_node/catalog.hpp"

namespace corvane_desktop::app {

boost::asio::awaitable<std::optional<corvane_node::catalog::ProfileListing>> find_staged_cloud_profile(
    DesktopState&, std::shared_ptr<corvane_telemetry::Telemetry>) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::expected<void, std::string>> start_cloud_side_serve(
    DesktopState&, std::shared_ptr<corvane_telemetry::Telemetry>, const corvane_node::catalog::ProfileListing&,
    platform::async::WatchReceiver<bool>) {
  co_return std::unexpected(std::string("not built yet"));
}

}  // namespace corvane_desktop::app
