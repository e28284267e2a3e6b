// Serving the catalogue's cloud profile of the stored key's provider beside a hosted local
// model, on a listener and relay slot of its own.
#include "corvane_desktop/hosting/cloud_side_serving.hpp"

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/hosting/serving_listener.hpp"
#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/cloud_executor.hpp"
#include "corvane_node/serving.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;

namespace serving = corvane_node::serving;
using boost::asio::awaitable;

// Each step needs the one before it: without a key there is no provider to match, so the hub is
// not contacted at all. The references in the parameters are used across several suspensions, so
// the caller must keep settings and identity alive until the result is there.
awaitable<std::optional<corvane_node::catalog::ProfileListing>> find_staged_cloud_profile(
    const SideServeSettings& settings, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    IdentityCache& identity) {
  const auto& data_dir = settings.data_dir;
  const auto& tracker = settings.tracker;
  auto read_key = [&] { return read_cloud_key(data_dir); };
  auto key = co_await platform::async::blocking(std::move(read_key));
  if (!key) co_return std::nullopt;
  auto client = co_await tracker_client(tracker, data_dir, std::move(telemetry), identity);
  if (!client) co_return std::nullopt;
  auto listings = co_await corvane_node::catalog::active_profiles(**client);
  if (!listings) co_return std::nullopt;
  for (auto& listing : *listings) {
    const auto* cloud = listing.manifest.cloud();
    // cloud() is null for a profile that is not served from a cloud, so it is tested first. If two
    // profiles match, the catalogue's order decides.
    if (cloud != nullptr && corvane_types::manifest::to_string(cloud->provider) == key->provider) {
      co_return std::move(listing);
    }
  }
  co_return std::nullopt;
}

// Everything that can fail is done before the loop is spawned, so an error means that no serving
// task was started. The listing's provider should match the stored key, as
// find_staged_cloud_profile picks it.
awaitable<std::expected<platform::async::JoinHandle<void>, HostingError>> start_cloud_side_serve(
    const SideServeSettings& settings, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    IdentityCache& identity, const corvane_node::catalog::ProfileListing& listing,
    platform::async::WatchReceiver<bool> stop) {
  const auto* cloud = listing.manifest.cloud();
  if (cloud == nullptr)
    co_return std::unexpected(HostingError::make<HostingError::Kind::NotCloudProfile>());
  const auto& data_dir = settings.data_dir;
  const bool pairing = settings.allow_swarm_pairing;
  auto read_key = [&] { return read_cloud_key(data_dir); };
  auto key = co_await platform::async::blocking(std::move(read_key));
  // The key is read afresh here, so one deleted since the profile was found ends the start with
  // NoCloudKey.
  if (!key) co_return std::unexpected(HostingError::make<HostingError::Kind::NoCloudKey>());
  auto executor = corvane_node::cloud_executor::CloudApiExecutor::create({
      .provider = cloud->provider,
      .model = cloud->model,
      .api_key = key->api_key,
      .base_url = std::nullopt,
      .timeout = std::chrono::seconds(120),
  });
  // The client is checked before the listener is bound, so a refused client opens no listener.
  if (!executor) {
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::CloudClient>(executor.error().to_string()));
  }
  auto bind = co_await bind_serving_listener(data_dir, telemetry, pairing, identity);
  auto* bound = std::get_if<ListenerBind::Bound>(&bind.value);
  // Any outcome other than Bound becomes the same SideListener error, which carries no detail.
  if (bound == nullptr)
    co_return std::unexpected(HostingError::make<HostingError::Kind::SideListener>());
  auto loaded = identity.get(data_dir, *telemetry);
  if (!loaded)
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::Passed>(loaded.error().to_string()));
  serving::ServingContext context{listing.profile_id, *loaded, *executor, telemetry,
                                  serving::LeasePolicy::production()};
  // The loop takes over the context, the listener and the stop receiver, so it does not depend on
  // this coroutine's frame after the return.
  auto loop = platform::async::spawn(
      serving::serve_sessions_relayed(std::move(context), std::move(bound->listener),
                                      serving::RelaySlot::empty(), std::move(stop)));
  co_return loop;
}

}  // namespace corvane_desktop::hosting
