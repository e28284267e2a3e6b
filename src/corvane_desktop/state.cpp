/*
 * Builds the desktop state at start-up and turns its live settings back into the stored record.
 * The steps of create depend on each other: the data directory comes first, the settings read from
 * it give the hub address, and the consent lookups need an identity from the cache that the hub
 * client was given too. Inner is filled as a local value and moved in under its mutex at the end.
 * A persisted setting has to be copied both in create and in settings, or it is lost on one of the
 * two ways.
 */
#include "corvane_desktop/state.hpp"

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

using corvane_telemetry::Telemetry;

PersistedConfig Inner::settings() const {
  PersistedConfig c;
  // The address in force, not the text read: where start-up fell back to the built-in hub, the
  // record carries that address.
  c.tracker = tracker;
  c.profile_id = profile_id;
  c.allow_swarm_pairing = allow_swarm_pairing;
  c.allow_content_carriage = allow_content_carriage;
  c.allow_cross_check = allow_cross_check;
  c.execution_preset = execution_preset;
  c.composed_unlock = composed_unlock;
  c.assistant_acknowledged = assistant_acknowledged;
  c.assistant_enabled = assistant_enabled;
  return c;
}

std::expected<void, CommandError> persist_config(const Inner& inner) {
  return write_config(inner.data_dir, inner.settings());
}

namespace {

// Whether the store holds the consent `key` of this installation.
bool consent_recorded(const std::filesystem::path& data_dir, const InstallationIdentity& identity,
                      std::string_view key) {
  // Consent is filed under an id derived from the public key, so a new identity starts without the
  // consents of the old one.
  const auto id = corvane_identity::installation::installation_id_for(identity.public_key());
  auto store = corvane_store::Store::open(data_dir / texts::kStoreFile);
  // A store that cannot be opened and a lookup that fails both count as no consent.
  if (!store) return false;
  auto has = store->has_license(id, key);
  return has && *has;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<DesktopState>> DesktopState::create(DesktopStateOptions options) {
  auto* cache = options.identity != nullptr ? options.identity : &identity_cache();
  // C.1: the data directory; a failure shows later as files that cannot be opened.
  auto data_dir = options.data_dir.empty() ? corvane_node::default_data_dir() : options.data_dir;
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
  }
  // C.2, C.3: settings and the hub base address.
  auto config = co_await platform::async::blocking([&] { return read_config(data_dir); });
  const auto hub = hub_base_of(config);
  // C.4 to C.7: the identity through a hub client on a start-up telemetry, then the consent.
  bool privacy_accepted = false;
  // Both flags turn true only after the client, the identity and the store lookup have all
  // succeeded.
  bool assistant_cloud_allowed = false;
  {
    // The block lets go of this telemetry and the client before a second telemetry is opened on
    // the same directory.
    auto startup = open_node_telemetry(data_dir);
    auto client = co_await tracker_client(hub, data_dir, startup, *cache);
    if (client) {
      auto identity = cache->get(data_dir, *startup);
      // Capturing locals by reference works because the coroutine waits here, which keeps its
      // frame alive until the lambda is done.
      co_await platform::async::blocking([&] {
        if (!identity) return;
        privacy_accepted = consent_recorded(data_dir, *identity, texts::kPrivacyGateKey);
        assistant_cloud_allowed = consent_recorded(data_dir, *identity, texts::kAssistantCloudKey);
      });
    }
  }
  // C.8, C.9
  auto telemetry = open_node_telemetry(data_dir);
  auto spawned = corvane_node::advisory::Plane::spawn(data_dir, std::nullopt);

  // C.10
  Inner inner;
  inner.data_dir = data_dir;
  inner.tracker = hub;
  inner.profile_id = config.profile_id;
  inner.privacy_accepted = privacy_accepted;
  inner.assistant_cloud_allowed = assistant_cloud_allowed;
  inner.allow_swarm_pairing = config.allow_swarm_pairing;
  inner.allow_content_carriage = config.allow_content_carriage;
  inner.allow_cross_check = config.allow_cross_check;
  inner.composed_unlock = config.composed_unlock;
  inner.assistant_acknowledged = config.assistant_acknowledged;
  inner.assistant_enabled = config.assistant_enabled;
  inner.execution_preset = config.execution_preset;
  inner.assistant = std::move(spawned.plane);
  inner.assistant_gap = std::move(spawned.gap);
  auto state = std::make_shared<DesktopState>();
  state->telemetry = std::move(telemetry);
  // The failure log takes the state's telemetry, so that member has to be set first.
  state->tasks = platform::async::TaskSet(corvane_telemetry::task_failure_log(state->telemetry));
  state->identity = cache;
  if (options.model_hub.empty()) {
    auto read_setting = [&] {
      return model_hub_setting(data_dir, corvane_node::artifact::default_hub_base_url());
    };
    auto setting = co_await platform::async::blocking(std::move(read_setting));
    // Logged only now, since this goes through the telemetry already moved into the state.
    for (const auto& value : setting.passed_over) {
      state->telemetry->log(corvane_telemetry::Level::Warn, texts::kEventModelHubPassedOver,
                            {{texts::kFieldValue, value}});
    }
    state->model_hub = std::move(setting.origin);
  } else {
    state->model_hub = std::move(options.model_hub);
  }
  {
    // Inner is reachable only through its mutex, even though nothing else holds the state yet.
    auto guard = co_await state->inner.lock();
    *guard = std::move(inner);
  }
  co_return state;
}

}  // namespace corvane_desktop::app
