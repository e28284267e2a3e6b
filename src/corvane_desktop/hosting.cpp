// The hosting switch. The start sequence keeps one fixed order of effects; the state's mutex is
// taken only to read the inputs and to write each step's results, while a switch lock of its own
// keeps two switches from interleaving. So the page's status poll is answered during a model
// download or an engine start of minutes.
#include "corvane_desktop/hosting.hpp"

#include <fmt/core.h>

#include <boost/json/object.hpp>

#include "corvane_desktop/catalogue_commands.hpp"
#include "corvane_desktop/family_serving.hpp"
#include "corvane_desktop/hardware.hpp"
#include "corvane_desktop/hosting_texts.hpp"
#include "corvane_desktop/identity.hpp"
#include "corvane_desktop/presence.hpp"
#include "corvane_desktop/relay_supervision.hpp"
#include "corvane_desktop/running_node.hpp"
#include "corvane_desktop/serving_listener.hpp"
#include "corvane_desktop/settings_files.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/verifydrafts/composed.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_desktop::app {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ht = hosting_texts;
namespace serving = corvane_node::serving;
using boost::asio::awaitable;
using platform::async::watch;

// The templates go through fmt::runtime, which skips the compile-time check; a template whose
// placeholders do not fit the single detail argument throws when the error is printed.
std::string HostingError::to_string() const {
  switch (kind_) {
    case Kind::NoConsent:
      return std::string(ht::kNoConsent);
    case Kind::EngineMissing:
      return fmt::format(fmt::runtime(ht::kEngineMissing), detail_);
    case Kind::Catalog:
      return fmt::format(fmt::runtime(ht::kCatalog), detail_);
    case Kind::CloudKey:
      return fmt::format(fmt::runtime(ht::kCloudKey), detail_);
    case Kind::Artifact:
      return fmt::format(fmt::runtime(ht::kArtifact), detail_);
    case Kind::NotCloudProfile:
      return std::string(ht::kNotCloudProfile);
    case Kind::NoCloudKey:
      return std::string(ht::kNoCloudKey);
    case Kind::CloudClient:
      return fmt::format(fmt::runtime(ht::kCloudClient), detail_);
    case Kind::SideListener:
      return std::string(ht::kSideListener);
    // A passed error carries a finished message from a lower layer, returned below without added
    // wording.
    case Kind::Passed:
      break;
  }
  return detail_;
}

namespace {

// What the start reads of Inner before it begins.
struct StartInputs {
  fs::path data_dir;
  std::string tracker;
  // May be empty, in which case resolve_profile decides; the id that ends up served is written
  // back to the state in step 15.
  std::optional<std::string> profile_id;
  std::optional<std::string> side_profile;  // handed to the hub task as its second profile
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
};

json::value hosting_word(bool on) { return json::object{{"hosting", on}}; }

// Used on the pinned hub key, where surrounding whitespace such as a final newline would not be
// hex.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A start that fails after the node came up takes down what it started: the stop signal ends
// the node's tasks and every task spawned with a receiver, and the node and those tasks are
// awaited, so no engine, task or port outlives the failed switch.
awaitable<void> abandon(corvane_node::NodeHandle node, platform::async::WatchSender<bool> stop,
                        platform::async::TaskSet tasks) {
  // The signal must go out before the two awaits, since they wait for work that ends because of
  // it.
  stop.send(true);
  co_await std::move(node).stopped();
  co_await tasks.join_all();
}

// Takes the node out of the state, stops it, clears the autostart records and then resets the
// session's fields. It runs through even when nothing is hosted, so switching off twice still
// clears the autostart. The selected profile is left in place for the next start.
awaitable<HostingResult> stop_hosting(DesktopState& state) {
  std::shared_ptr<RunningNode> running;
  fs::path data_dir;
  {
    auto inner = co_await state.inner.lock();
    // Moving the pointer out leaves the state without a running node at once, and the lock is
    // released before the wait for the node to stop.
    running = std::move(inner->running_node);
    data_dir = inner->data_dir;
  }
  if (running) co_await stop_running_node(std::move(running));
  auto forget = [&] {
    // Autostart is recorded twice, as a marker file and in the database, so both are cleared
    // together.
    hosting_autostart_marker_remove(data_dir);
    hosting_autostart_db_set(data_dir, false);
  };
  co_await platform::async::blocking(std::move(forget));
  // The mutex is taken again once the node is down; these fields describe the ended session and
  // would otherwise outlive it.
  auto inner = co_await state.inner.lock();
  inner->cloud_label.reset();
  inner->cloud_side_profile.reset();
  inner->listen_addr.reset();
  inner->family_status.reset();
  inner->relay_tickets.reset();
  inner->relay_addr_rx.reset();
  inner->standing_rx.reset();
  inner->remote_pool.reset();
  inner->assistant.reset();
  inner->assistant_gap = std::string(texts::kGapNotHosting);
  inner->family_engine.reset();
  co_return hosting_word(false);
}

// Cloud side-serving for a hosted local profile; its outcome is only logged.
awaitable<void> side_serve(DesktopState& state, const std::string& hosted,
                           const platform::async::WatchReceiver<bool>& stop) {
  // Finding no staged cloud profile is a normal outcome and logs nothing here.
  auto found = co_await find_staged_cloud_profile(state, state.telemetry);
  if (found) {
    auto started = co_await start_cloud_side_serve(state, state.telemetry, *found, stop);
    if (started) {
      // The side-serving loop is a task of the running node, or ends now with a node gone.
      auto inner = co_await state.inner.lock();
      if (inner->running_node) {
        // Once adopted, the loop belongs to the running node's task set and is joined with its
        // other tasks.
        inner->running_node->tasks.adopt(ht::kTaskSideServing, std::move(*started));
      } else {
        started->abort();
      }
    }
    // The task may have been moved out above, but the expected still holds a value, so this test
    // still tells success from failure.
    if (started) {
      const std::pair<std::string, std::string> fields[] = {{"local", hosted}, {"cloud", found->profile_id}};
      log_event(*state.telemetry, "info", ht::kEventMixed, fields);
    } else {
      const std::pair<std::string, std::string> fields[] = {{"phase", std::string(ht::kPhaseSideServe)},
                                                            {"error", started.error().to_string()}};
      log_event(*state.telemetry, "warn", ht::kEventMixed, fields);
    }
  }
  auto inner = co_await state.inner.lock();
  // Runs on every path through this function, so a label left by an earlier hosted cloud profile
  // does not stay beside a local one.
  inner->cloud_label.reset();
}

// Runs the numbered steps in order. Failures before the node is up simply return; after that, a
// failing step goes through abandon first. The hub client in step 13 is the last step that can
// fail the start, and later problems are only logged. The places reference must outlive the
// coroutine, which the caller ensures by awaiting it.
awaitable<HostingResult> start_hosting(platform::shell::AppHandle app, std::shared_ptr<DesktopState> state,
                                       StartInputs in, const HostingPlaces& places) {
  const auto telemetry = state->telemetry;
  IdentityCache& identities = *state->identity;
  const EngineDirs dirs = places.engines ? *places.engines : engine_dirs(app);

  // 1. The CPU engine program, for cloud profiles too.
  auto engine = engine_binary_path(dirs);
  if (!engine) co_return std::unexpected(HostingError::passed(engine.error().to_string()));
  {
    std::error_code ec;
    // The error_code overload reports an unreadable path as false instead of throwing, so it ends
    // as a missing engine.
    if (!fs::is_regular_file(*engine, ec)) {
      co_return std::unexpected(HostingError::engine_missing(engine->string()));
    }
  }

  // 2. The profile, fetched afresh.
  auto resolving = resolve_profile(in.tracker, in.data_dir, telemetry, identities, in.profile_id);
  auto listing = co_await std::move(resolving);
  if (!listing) co_return std::unexpected(HostingError::catalog(listing.error().to_string()));

  // The cloud and engine fields start empty and one branch below fills its own group: cloud for a
  // cloud profile, the engine paths and model for a local one.
  corvane_node::NodeConfig config{
      .tracker = in.tracker,
      .data_dir = in.data_dir,
      .profile_id = listing->profile_id,
      .engine_binary = std::nullopt,
      .engine_gpu_binary = std::nullopt,
      .engine_model = std::nullopt,
      .cloud = std::nullopt,
      .threads = std::nullopt,
      .gateway_port = 11435,
      .mock = false,
  };
  // Stays empty for a cloud profile, and is later passed to the family composition and stored in
  // the state in that form.
  std::optional<std::pair<fs::path, std::uint64_t>> artifact;
  std::string runtime_build;
  // Points into listing, which therefore has to stay alive and unmoved until the last use in step
  // 17.
  const auto* cloud = listing->manifest.cloud();
  if (cloud != nullptr) {
    // 3. The stored key must be for this profile's provider.
    const std::string provider(corvane_types::manifest::to_string(cloud->provider));
    auto read_key = [&] { return read_cloud_key(in.data_dir); };
    auto key = co_await platform::async::blocking(std::move(read_key));
    // A missing key and a key for another provider give the same error, naming the provider this
    // profile needs.
    if (!key || key->provider != provider) co_return std::unexpected(HostingError::cloud_key(provider));
    config.cloud = corvane_node::cloud_executor::CloudApiConfig{
        .provider = cloud->provider,
        .model = cloud->model,
        .api_key = key->api_key,
        .base_url = std::nullopt,
        .timeout = std::chrono::seconds(120),
    };
    runtime_build = fmt::format(fmt::runtime(ht::kCloudRuntime), cloud->model);
  } else {
    // 4. The manifest, the artifact manager and the store.
    auto manifest = local_manifest_of(*listing);
    if (!manifest) co_return std::unexpected(HostingError::passed(manifest.error().to_string()));
    corvane_node::artifact::ArtifactManager manager(
        in.data_dir, corvane_node::artifact::ArtifactOptions{state->model_hub});
    // The path is captured by value, so the job does not depend on this frame for it.
    auto open = [path = in.data_dir / texts::kStoreFile] { return corvane_store::Store::open(path); };
    auto opened = co_await platform::async::blocking(std::move(open));
    if (!opened) co_return std::unexpected(HostingError::passed(opened.error().to_string()));
    // The store belongs to this branch and is closed before the node starts.
    corvane_node::artifact::LockedStore store(std::move(*opened));
    // 5. The model file, verified in place or downloaded; no progress events here.
    auto ensure = manager.ensure_artifact(*manifest, store, {});
    auto path = co_await std::move(ensure);
    if (!path) co_return std::unexpected(HostingError::artifact(path.error().to_string()));
    std::error_code ec;
    const std::uint64_t bytes = fs::file_size(*path, ec);
    // On failure file_size returns the largest possible value, so the error has to be checked
    // before the size is used.
    if (ec) {
      co_return std::unexpected(
          HostingError::artifact(corvane_node::artifact::ArtifactError::io(ec.message()).to_string()));
    }
    artifact = std::pair(*path, bytes);
    config.engine_binary = *engine;
    // Unlike the CPU engine, the GPU program is not checked here for being a regular file.
    config.engine_gpu_binary = engine_gpu_binary_path(dirs);
    config.engine_model = *path;
    runtime_build = manifest->runtime().build_hash.str();
  }

  // 6. The node, on the usual gateway port and then on any free one.
  auto [stop, stop_rx] = watch(false);
  auto first = co_await corvane_node::Node::start(config, stop_rx);
  std::optional<corvane_node::NodeHandle> started;
  if (first) {
    started = std::move(*first);
  } else {
    // The retry gets a new signal pair, and both halves are replaced together. Keeping an old half
    // would leave later tasks listening to a different signal from the node's.
    auto [again_stop, again_rx] = watch(false);
    stop = std::move(again_stop);
    stop_rx = std::move(again_rx);
    // Port 0 lets the system pick a free port; the real one is read from gateway_addr below. The
    // retry follows any failure of the first start, not just a taken port, and if it fails too,
    // the second error is the one reported.
    config.gateway_port = 0;
    auto second = co_await corvane_node::Node::start(config, stop_rx);
    if (!second) co_return std::unexpected(HostingError::passed(second.error().to_string()));
    started = std::move(*second);
  }
  corvane_node::NodeHandle node = std::move(*started);
  // The node's own profile id takes precedence over the listing's. Both strings are copies, so
  // they stay usable after the node has moved into the running record.
  const std::string served = node.profile_id.value_or(listing->profile_id);
  const std::string gateway = node.gateway_addr.to_string();

  // 7. The assistant plane for the hosted model.
  {
    auto spawned = corvane_node::advisory::Plane::spawn(
        in.data_dir, corvane_node::advisory::LocalGateway{gateway, served});
    auto inner = co_await state->inner.lock();
    // The plane and the gap text are written under one lock, so a reader cannot see one without
    // the other.
    inner->assistant = std::move(spawned.plane);
    inner->assistant_gap = std::move(spawned.gap);
  }

  // 8. The machine's facts.
  const HardwareInfo hardware = co_await hardware_of(app, *state);

  // 9. The channels this hosting session shares. The tasks spawned below end through the stop
  // signal and are joined when a later step fails the start; otherwise they are the running
  // node's.
  platform::async::TaskSet session_tasks(corvane_telemetry::task_failure_log(telemetry));
  // The state, the relay supervisor and the hub task all receive this same cache.
  auto tickets = corvane_node::relay_ticket_cache::RelayTicketCache::create();
  {
    auto inner = co_await state->inner.lock();
    inner->relay_tickets = tickets;
  }
  // The serving task in step 11 signs on with this identity, so a failure is caught before any
  // listener is bound.
  auto identity = identities.get(in.data_dir, *telemetry);
  if (!identity) {
    co_await abandon(std::move(node), std::move(stop), std::move(session_tasks));
    co_return std::unexpected(HostingError::passed(identity.error().to_string()));
  }
  // The hub task holds the sending end, while the relay supervisor and the state read from it. The
  // supervisor starts first and sees an empty value until the hub task sends one.
  auto [relay_addr_tx, relay_addr_rx] = watch(std::optional<std::string>());
  auto [standing_tx, standing_rx] = watch(std::optional<corvane_tracker_api::Standing>());
  // Carries the addresses peers can be told about: this start and the relay reservation can send,
  // and the hub task receives.
  auto [advertised, advertised_rx] = watch(std::vector<std::string>());
  {
    auto inner = co_await state->inner.lock();
    // Copied because the relay supervisor needs a receiver as well; the standing receiver has no
    // further use here and is moved.
    inner->relay_addr_rx = relay_addr_rx;
    inner->standing_rx = std::move(standing_rx);
    inner->remote_pool.reset();
  }

  // 10. The serving listener.
  std::optional<std::pair<std::string, std::string>> off_reason;
  bool serving_started = false;
  auto bind = co_await bind_serving_listener(in.data_dir, telemetry, in.allow_swarm_pairing, identities);
  if (std::holds_alternative<ListenerBind::PairingOff>(bind.value)) {
    // Disabled pairing and a failed bind do not fail the start. The node and its gateway stay up,
    // and the reason goes into the family status.
    off_reason = std::pair(std::string(ht::kReasonPairing), std::string(ht::kDetailPairing));
  } else if (auto* failed = std::get_if<ListenerBind::Failed>(&bind.value)) {
    off_reason = std::pair(std::string(ht::kReasonBind), failed->error);
  } else if (auto* bound = std::get_if<ListenerBind::Bound>(&bind.value);
             bound != nullptr && node.executor && node.profile_id) {
    // 11. Serving: the advertised address, relay supervision, family or plain serving.
    {
      auto inner = co_await state->inner.lock();
      inner->listen_addr = bound->addr;
    }
    // Sent before the hub task is spawned in step 14, so the address is already in the channel
    // when that task begins.
    advertised.send({bound->addr});
    // Shared by the relay reservation and the serving loop; the two must receive the same slot to
    // work together.
    auto slot = serving::RelaySlot::empty();
    RelayConfigInputs relay{
        .reservation =
            RelayReservationInputs{
                .data_dir = in.data_dir,
                .listener_addr = bound->addr,
                .slot = slot,
                .advertised = advertised,
                .relay_tickets = tickets,
                .stop = stop_rx,
                .telemetry = telemetry,
                .pause = kRelayCheckPause,
                .identity = &identities,
            },
        .relay_addr = relay_addr_rx,
    };
    session_tasks.adopt(ht::kTaskRelaySupervisor, spawn_relay_config_supervisor(std::move(relay)));

    HostedModelFile model_file = artifact;
    auto composed = co_await compose_family_serving(in.data_dir, served, model_file, dirs, hardware, node,
                                                    telemetry, in.allow_content_carriage, identities);
    {
      auto inner = co_await state->inner.lock();
      // Recorded whether the composition is on or off, so the status can show the reason in both
      // cases.
      inner->governor_label = composed.status.governor_label;
      inner->family_status = std::make_shared<FamilyStatus>(composed.status);
      inner->family_engine = composed.engine;
    }
    auto policy = serving::LeasePolicy::from_hex(trimmed(corvane_tracker_api::pinned_hub_key()));
    // An unusable hub key fails the whole start, since neither serving path runs without a lease
    // policy.
    if (!policy) {
      co_await abandon(std::move(node), std::move(stop), std::move(session_tasks));
      co_return std::unexpected(HostingError::passed(policy.error().to_string()));
    }
    // With a composition, sessions arrive through an inbox made from the listener and slot;
    // without one, the plain loop takes both directly. Either way the listener is moved, so it has
    // a single owner.
    if (composed.serving) {
      auto inbox = serving::ServingInbox::create(std::move(bound->listener), slot);
      session_tasks.spawn(ht::kTaskServing,
                          corvane_node::verifydrafts::serve_sessions_composed(
                              *composed.serving, served, std::move(inbox), *identity, node.executor,
                              telemetry, stop_rx, std::move(*policy)));
    } else {
      serving::ServingContext context{served, *identity, node.executor, telemetry, std::move(*policy)};
      session_tasks.spawn(ht::kTaskServing,
                          serving::serve_sessions_relayed(
                              std::move(context), std::move(bound->listener), slot, stop_rx));
    }
    serving_started = true;
  }
  // 12. The family status when nothing serves (an unusable listener closes as `bind` goes).
  if (!serving_started) {
    // An off reason found in step 10 wins; the bridge reason is the fallback.
    auto status = off_reason ? FamilyStatus::off(off_reason->first, off_reason->second)
                             : FamilyStatus::off(std::string(ht::kReasonBridge), std::string(ht::kDetailBridge));
    auto inner = co_await state->inner.lock();
    inner->family_status = std::make_shared<FamilyStatus>(std::move(status));
  }

  // 13. The hub client.
  auto client = co_await tracker_client(in.tracker, in.data_dir, telemetry,
                                        places.hub_identity ? *places.hub_identity : identities);
  if (!client) {
    co_await abandon(std::move(node), std::move(stop), std::move(session_tasks));
    co_return std::unexpected(HostingError::passed(client.error().to_string()));
  }

  // 14. The hub task.
  auto enrollment = make_enrollment_view();
  auto hub_task = spawn_hub_presence(HubPresenceInputs{
      .runtime_build = runtime_build,
      .data_dir = in.data_dir,
      .served_profile_id = served,
      .extra_profile_id = in.side_profile,
      .client = std::move(*client),
      .advertised = std::move(advertised_rx),
      .stop = stop_rx,
      .enrollment = enrollment,
      .telemetry = telemetry,
      .relay_tickets = tickets,
      .standing = std::move(standing_tx),
      .relay_addr = std::move(relay_addr_tx),
      .pauses = {},
  });

  // 15. The result and the running record.
  json::value result = json::object{{"gateway_addr", gateway},
                                    {"hosting", true},
                                    {"installation_id", node.installation_id},
                                    {"profile_id", served}};
  // A receiver for step 17, so the side-serving loop ends on the same signal as the node.
  auto side_stop = stop_rx;
  {
    auto inner = co_await state->inner.lock();
    // The profile actually served becomes the selected one, and the next start resolves it again.
    inner->profile_id = served;
    inner->artifact = artifact;
    // Ownership of the node, the stop signal and all tasks passes to the record here. The locals
    // are empty afterwards, which is why the result was built above.
    inner->running_node = std::make_shared<RunningNode>(
        RunningNode{std::move(node), std::move(stop), std::move(hub_task), std::move(enrollment),
                    std::move(advertised), std::move(session_tasks)});
  }

  // 16. The autostart records.
  auto persist = [&] {
    auto written = hosting_autostart_marker_write(in.data_dir);
    hosting_autostart_db_set(in.data_dir, true);
    return written;
  };
  auto marker = co_await platform::async::blocking(std::move(persist));
  // A failed marker write is logged as a warning and hosting stays on.
  if (!marker) {
    const std::pair<std::string, std::string> fields[] = {{"phase", std::string(ht::kPhasePersist)},
                                                          {"error", marker.error().to_string()}};
    log_event(*telemetry, "warn", ht::kEventAutostart, fields);
  }

  // 17. Cloud side-serving, or the hosted cloud profile's label.
  {
    auto inner = co_await state->inner.lock();
    // The hub task already has its copy of the side profile from the start inputs, so clearing the
    // field does not take it away.
    inner->cloud_side_profile.reset();
    if (cloud != nullptr) {
      inner->cloud_label = fmt::format(fmt::runtime(ht::kCloudLabel),
                                       corvane_types::manifest::to_string(cloud->provider), cloud->model);
    }
  }
  // A hosted cloud profile gets no side-serving. For a local one the switch answers after
  // side-serving has been set up or has failed.
  if (cloud == nullptr) co_await side_serve(*state, served, side_stop);
  co_return result;
}

}  // namespace

// The entry point for both directions of the switch.
awaitable<HostingResult> set_hosting_inner(platform::shell::AppHandle app, std::shared_ptr<DesktopState> state,
                                           bool on, HostingPlaces places) {
  // Held until the coroutine ends, so a second switch waits for the whole start or stop and then
  // sees its final state.
  auto switching = co_await state->hosting_switch.lock();
  // Switching off comes before the consent check, so hosting can be stopped without consent.
  if (!on) co_return co_await stop_hosting(*state);
  StartInputs in;
  {
    auto inner = co_await state->inner.lock();
    if (!inner->privacy_accepted) co_return std::unexpected(HostingError::no_consent());
    // Switching on twice is harmless: the answer is the short hosting word, without the gateway or
    // profile fields of a real start.
    if (inner->hosting()) co_return hosting_word(true);
    // The inputs are copied under the lock, so settings changed during a long start do not affect
    // it.
    in.data_dir = inner->data_dir;
    in.tracker = inner->tracker;
    in.profile_id = inner->profile_id;
    in.side_profile = inner->cloud_side_profile;
    in.allow_swarm_pairing = inner->allow_swarm_pairing;
    in.allow_content_carriage = inner->allow_content_carriage;
  }
  co_return co_await start_hosting(std::move(app), std::move(state), std::move(in), places);
}

}  // namespace corvane_desktop::app
