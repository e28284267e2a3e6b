// The hosting start. Its effects keep one fixed order; the caller's lock is never held here,
// and the sink takes it only to write each step's results, so the page's status poll is
// answered during a model download or an engine start of minutes.
#include "corvane_desktop/hosting/start.hpp"

#include <fmt/core.h>

#include <boost/json/object.hpp>
#include <utility>
#include <vector>

#include "corvane_desktop/catalogue/catalogue.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_desktop/hosting/serving_listener.hpp"
#include "corvane_desktop/hosting/texts.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/verifydrafts/composed.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_desktop::hosting {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace serving = corvane_node::serving;
using boost::asio::awaitable;
using common::IdentityCache;
using platform::async::watch;

namespace {

// step_name indexes this by the enum's value, so the order must follow StartStep. A name too few
// would still compile and leave an empty entry at the end.
constexpr std::string_view kStepNames[kStartSteps] = {
    "engine",     "profile",  "cloud_key", "model_file", "node",      "node_up",
    "hardware",   "channels", "listener",  "relay",      "family",    "serving",
    "hub_client", "hub_task", "running",   "autostart",  "side_serve"};

// Text with nothing but whitespace gives an empty string, so `last` is found whenever it is looked
// for. For " ab\n" `first` is 1 and `last` is 2, which keeps two characters.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A start that fails after the node came up takes down what it started: the stop signal ends
// the node's tasks and every task spawned with a receiver, and the node and those tasks are
// awaited, so no engine, task or port outlives the failed start.
awaitable<void> abandon(corvane_node::NodeHandle node, platform::async::WatchSender<bool> stop,
                        platform::async::TaskSet tasks) {
  // The signal has to go out before the waits, since it is what makes the node and the tasks
  // finish.
  stop.send(true);
  co_await std::move(node).stopped();
  co_await tasks.join_all();
}

// Tells the observer a step started, and that it ended when the scope closes.
class StepScope {
 public:
  // The observer is kept by reference and must outlive the scope; here it is the start's own
  // member. Either callback may be empty.
  StepScope(const StartObserver& observer, StartStep step) : observer_(observer), step_(step) {
    if (observer_.started) observer_.started(step_);
  }
  // Runs on an early co_return as well, so a step that fails is still reported as ended. When a
  // step takes the node down before it returns, its end is reported after that.
  ~StepScope() {
    if (observer_.ended) observer_.ended(step_);
  }
  // A copy would report the end of the same step twice.
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  const StartObserver& observer_;
  StartStep step_;
};

using Step = std::expected<void, HostingError>;

// One start: the steps in their order, over what each hands on to the next.
class StartRun {
 public:
  // The sink is held by reference, so the caller must keep it alive until the start has finished.
  StartRun(StartInputs in, StartSink& sink, StartObserver observer)
      : in_(std::move(in)), sink_(sink), observer_(std::move(observer)) {}

  awaitable<std::expected<Started, HostingError>> run();

 private:
  // The steps up to start_node fail with a plain error, as no node is left running then. Later
  // steps that can fail go through fail_after_node themselves, because run() only passes the error
  // on. A new step placed after start_node has to do the same.
  awaitable<Step> find_engine();
  awaitable<Step> resolve_profile();
  awaitable<Step> stage_cloud_key(const corvane_types::manifest::CloudProfileManifest& cloud);
  awaitable<Step> stage_model_file();
  awaitable<Step> start_node();
  // Steps that return no Step cannot fail the start.
  awaitable<void> probe_hardware();
  awaitable<Step> open_channels();
  awaitable<Step> open_listener();
  awaitable<Step> serve(ListenerBind::Bound& bound);
  awaitable<Step> start_presence();
  awaitable<Started> publish();
  awaitable<void> record_autostart();
  awaitable<void> serve_cloud_beside();
  awaitable<SideServeSettings> side_serve_settings();
  // Takes down what the start brought up, then fails it with `error`.
  awaitable<std::unexpected<HostingError>> fail_after_node(HostingError error);

  StartInputs in_;
  StartSink& sink_;
  StartObserver observer_;
  // The hub client may be given an identity cache of its own; a null one means the cache used
  // everywhere else.
  IdentityCache* hub_identity() const { return in_.hub_identity ? in_.hub_identity : in_.identity; }

  fs::path engine_;
  std::optional<corvane_node::catalog::ProfileListing> listing_;
  // Not owned: it is obtained from listing_'s manifest, so listing_ must stay in place while this
  // is in use. Null means a profile with a model file, and later steps use that as the test.
  const corvane_types::manifest::CloudProfileManifest* cloud_ = nullptr;
  corvane_node::NodeConfig config_;
  // Set by stage_model_file only; for a cloud profile it keeps its default value.
  HostedModelFile artifact_;
  // What the hub presence reports as the runtime: a text made from the model name for a cloud
  // profile, the manifest's build hash for a model file.
  std::string runtime_build_;
  // Holds a value from start_node until publish or fail_after_node moves the node out, and is
  // reset there. Later steps must use served_ and gateway_, which are copies.
  std::optional<corvane_node::NodeHandle> node_;
  std::optional<platform::async::WatchSender<bool>> stop_;
  // Stays here after the sender has moved into the running record, because cloud side serving
  // still needs a receiver then.
  std::optional<platform::async::WatchReceiver<bool>> stop_rx_;
  std::string served_;
  std::string gateway_;
  catalogue::HardwareInfo hardware_;
  // They end through the stop signal and are joined when a later step fails the start;
  // otherwise they are the running node's.
  platform::async::TaskSet session_tasks_;
  // The record handed to the sink; cloud side serving becomes one of its tasks.
  std::weak_ptr<RunningNode> running_;
  std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> tickets_;
  std::optional<corvane_identity::installation::InstallationIdentity> identity_;
  // The sending end goes to the hub presence; the receiving end is read by the relay supervisor
  // and by the sink.
  std::optional<platform::async::WatchSender<std::optional<std::string>>> relay_addr_tx_;
  std::optional<platform::async::WatchReceiver<std::optional<std::string>>> relay_addr_rx_;
  std::optional<platform::async::WatchSender<std::optional<corvane_tracker_api::Standing>>>
      standing_tx_;
  // The serving step writes the listener's address here and passes it to the relay supervisor; the
  // sender then ends up in the running record.
  std::optional<platform::async::WatchSender<std::vector<std::string>>> advertised_;
  std::optional<platform::async::WatchReceiver<std::vector<std::string>>> advertised_rx_;
  std::shared_ptr<corvane_tracker_api::TrackerClient> client_;
  presence::SharedEnrollment enrollment_;
  // Kept apart from session_tasks_, since stopping a node aborts this task by its own handle.
  platform::async::JoinHandle<void> hub_task_;
};

awaitable<std::expected<Started, HostingError>> StartRun::run() {
  // Each of the following steps runs only if the one before it succeeded, so the first error is
  // the one returned.
  auto step = co_await find_engine();
  if (step) step = co_await resolve_profile();
  if (step) {
    // Can be read only now, since resolve_profile fills listing_. It decides whether a stored key
    // or a model file is staged; one of the two runs, not both.
    cloud_ = listing_->manifest.cloud();
    if (cloud_ != nullptr) {
      step = co_await stage_cloud_key(*cloud_);
    } else {
      step = co_await stage_model_file();
    }
  }
  if (step) step = co_await start_node();
  // Nothing has to be taken down here: no node came up.
  if (!step) co_return std::unexpected(std::move(step.error()));
  {
    // The sink learns the gateway address before the remaining steps, so a failure after this
    // point follows a node that was already reported.
    const StepScope scope(observer_, StartStep::node_up);
    co_await sink_.node_up(gateway_, served_, cloud_ != nullptr);
  }
  // Must come before the listener step, which hands the hardware facts to the family composition.
  co_await probe_hardware();
  // The listener and presence steps take their senders and receivers from what this one creates,
  // so it cannot move behind them.
  step = co_await open_channels();
  if (step) step = co_await open_listener();
  if (step) step = co_await start_presence();
  // The failing step has already stopped the node and joined the tasks.
  if (!step) co_return std::unexpected(std::move(step.error()));
  // From here on the start cannot fail: the autostart record and side serving only log their
  // errors.
  auto started = co_await publish();
  co_await record_autostart();
  co_await serve_cloud_beside();
  co_return started;
}

// 1. The CPU engine program, for cloud profiles too.
awaitable<Step> StartRun::find_engine() {
  const StepScope step(observer_, StartStep::engine);
  auto engine = catalogue::engine_binary_path(in_.engines);
  if (!engine)
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::Passed>(engine.error().to_string()));
  std::error_code ec;
  // With the error code a path that is missing or cannot be examined gives false instead of
  // throwing, so both end up as EngineMissing.
  if (!fs::is_regular_file(*engine, ec)) {
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::EngineMissing>(engine->string()));
  }
  engine_ = std::move(*engine);
  co_return Step{};
}

// 2. The profile, fetched afresh.
awaitable<Step> StartRun::resolve_profile() {
  const StepScope step(observer_, StartStep::profile);
  auto resolving = catalogue::resolve_profile(in_.tracker, in_.data_dir, in_.telemetry,
                                              *in_.identity, in_.profile_id);
  auto listing = co_await std::move(resolving);
  if (!listing)
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::Catalog>(listing.error().to_string()));
  listing_ = std::move(*listing);
  // The engine, model and cloud fields start empty, and the staging step fills either the cloud
  // settings or the engine paths. A cloud profile therefore runs without an engine in its config,
  // although find_engine insisted on one.
  config_ = corvane_node::NodeConfig{
      .tracker = in_.tracker,
      .data_dir = in_.data_dir,
      .profile_id = listing_->profile_id,
      .engine_binary = std::nullopt,
      .engine_gpu_binary = std::nullopt,
      .engine_model = std::nullopt,
      .cloud = std::nullopt,
      .threads = in_.threads,
      .gateway_port = in_.gateway_port,
      .mock = false,
  };
  co_return Step{};
}

// 3. The stored key must be for this profile's provider.
awaitable<Step> StartRun::stage_cloud_key(
    const corvane_types::manifest::CloudProfileManifest& cloud) {
  const StepScope step(observer_, StartStep::cloud_key);
  const std::string provider(corvane_types::manifest::to_string(cloud.provider));
  // Reading the key file is blocking work, so it is handed to `blocking` and kept off the
  // coroutine's own thread. Capturing by reference is sound because the call is awaited while
  // `this` is alive.
  auto read_key = [&] { return common::read_cloud_key(in_.data_dir); };
  auto key = co_await platform::async::blocking(std::move(read_key));
  // A missing key and a key for another provider give the same error, which names the provider the
  // profile needs.
  if (!key || key->provider != provider)
    co_return std::unexpected(HostingError::make<HostingError::Kind::CloudKey>(provider));
  config_.cloud = corvane_node::cloud_executor::CloudApiConfig{
      .provider = cloud.provider,
      .model = cloud.model,
      .api_key = key->api_key,
      .base_url = std::nullopt,
      .timeout = std::chrono::seconds(120),
  };
  runtime_build_ = fmt::format(texts::kCloudRuntime, cloud.model);
  co_return Step{};
}

// 4. and 5. The manifest, the artifact manager and the store; the model file, verified in place
// or downloaded, with no progress events.
awaitable<Step> StartRun::stage_model_file() {
  const StepScope step(observer_, StartStep::model_file);
  auto manifest = catalogue::local_manifest_of(*listing_);
  if (!manifest)
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::Passed>(manifest.error().to_string()));
  corvane_node::artifact::ArtifactManager manager(
      in_.data_dir, corvane_node::artifact::ArtifactOptions{in_.model_hub});
  // Captures the finished path by value, so the work done elsewhere does not reach back into this
  // object.
  auto open = [path = in_.data_dir / texts::kStoreFile] {
    return corvane_store::Store::open(path);
  };
  auto opened = co_await platform::async::blocking(std::move(open));
  if (!opened)
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::Passed>(opened.error().to_string()));
  // The store is local to this step and is gone before the node is started on the same data
  // directory.
  corvane_node::artifact::LockedStore store(std::move(*opened));
  auto ensure = manager.ensure_artifact(*manifest, store, {});
  auto path = co_await std::move(ensure);
  if (!path)
    co_return std::unexpected(
        HostingError::make<HostingError::Kind::Artifact>(path.error().to_string()));
  std::error_code ec;
  // On failure file_size returns the largest value of its type, so `ec` has to be checked before
  // `bytes` is used.
  const std::uint64_t bytes = fs::file_size(*path, ec);
  if (ec) {
    co_return std::unexpected(HostingError::make<HostingError::Kind::Artifact>(
        corvane_node::artifact::ArtifactError::make<
            corvane_node::artifact::ArtifactError::Kind::Io>(ec.message())
            .to_string()));
  }
  // The path and size together are what the family composition and the sink get later; the config
  // takes the path alone.
  artifact_ = std::pair(*path, bytes);
  // The engine found in the first step enters the config only here, on the model file branch.
  config_.engine_binary = engine_;
  config_.engine_gpu_binary = catalogue::engine_gpu_binary_path(in_.engines);
  config_.engine_model = *path;
  runtime_build_ = manifest->runtime().build_hash.str();
  co_return Step{};
}

// 6. The node, on the usual gateway port and then on any free one.
awaitable<Step> StartRun::start_node() {
  const StepScope step(observer_, StartStep::node);
  auto [stop, stop_rx] = watch(false);
  // Any failure leads to the second attempt, not just a port in use, and the first error is not
  // reported.
  auto first = co_await corvane_node::Node::start(config_, stop_rx);
  if (first) {
    node_.emplace(std::move(*first));
  } else {
    // The second attempt gets a fresh stop pair, so it shares no signal with the attempt that
    // failed.
    auto [again_stop, again_rx] = watch(false);
    stop = std::move(again_stop);
    stop_rx = std::move(again_rx);
    // Port 0 lets the system choose a free port.
    config_.gateway_port = 0;
    auto second = co_await corvane_node::Node::start(config_, stop_rx);
    if (!second)
      co_return std::unexpected(
          HostingError::make<HostingError::Kind::Passed>(second.error().to_string()));
    node_.emplace(std::move(*second));
  }
  // Filled only once a node is up, so stop_ and node_ hold values together and fail_after_node can
  // rely on both.
  stop_.emplace(std::move(stop));
  stop_rx_.emplace(std::move(stop_rx));
  // The node's own idea of its profile comes first; the listing's id fills in when it has none.
  served_ = node_->profile_id.value_or(listing_->profile_id);
  // Taken from the node and not from the config, whose port is 0 after a second attempt.
  gateway_ = node_->gateway_addr.to_string();
  co_return Step{};
}

// 8. The machine's facts.
awaitable<void> StartRun::probe_hardware() {
  const StepScope step(observer_, StartStep::hardware);
  // A supplied function replaces the detection completely. Without one, the probe runs as blocking
  // work with its own copy of the directories.
  if (in_.hardware) {
    hardware_ = co_await in_.hardware();
    co_return;
  }
  auto probe = [dirs = in_.engines] {
    return catalogue::detect_hardware(catalogue::default_probe(dirs));
  };
  hardware_ = co_await platform::async::blocking(std::move(probe));
}

// Arguments are named values: GCC 12 mishandles a temporary built inside a co_await expression.
awaitable<std::unexpected<HostingError>> StartRun::fail_after_node(HostingError error) {
  // Moving out of the optionals does not empty them, hence the reset of node_ afterwards. This may
  // be called once only, and only while the node has not been handed on.
  co_await abandon(std::move(*node_), std::move(*stop_), std::move(session_tasks_));
  node_.reset();
  co_return std::unexpected(std::move(error));
}

// 9. The channels this hosting session shares.
awaitable<Step> StartRun::open_channels() {
  const StepScope step(observer_, StartStep::channels);
  // Replaces the default set with one that logs task failures. It has to happen before the first
  // task is adopted, as the old set is dropped.
  session_tasks_ = platform::async::TaskSet(corvane_telemetry::task_failure_log(in_.telemetry));
  tickets_ = corvane_node::relay_ticket_cache::RelayTicketCache::create();
  // The sink, the relay supervisor and the hub presence all get this one cache.
  co_await sink_.tickets_opened(tickets_);
  auto identity = in_.identity->get(in_.data_dir, *in_.telemetry);
  // The first failure possible with a node already running, so it takes the node down before
  // returning.
  if (!identity) {
    auto error = HostingError::make<HostingError::Kind::Passed>(identity.error().to_string());
    co_return co_await fail_after_node(std::move(error));
  }
  identity_.emplace(std::move(*identity));
  // All three watches start with "nothing yet": no relay address, no standing, no advertised
  // address.
  auto [relay_addr_tx, relay_addr_rx] = watch(std::optional<std::string>());
  auto [standing_tx, standing_rx] = watch(std::optional<corvane_tracker_api::Standing>());
  auto [advertised, advertised_rx] = watch(std::vector<std::string>());
  relay_addr_tx_.emplace(std::move(relay_addr_tx));
  // A copy, because the sink takes the original at the end of this step and the relay supervisor
  // needs a receiver of its own.
  relay_addr_rx_.emplace(relay_addr_rx);
  standing_tx_.emplace(std::move(standing_tx));
  advertised_.emplace(std::move(advertised));
  advertised_rx_.emplace(std::move(advertised_rx));
  co_await sink_.channels_opened(std::move(relay_addr_rx), std::move(standing_rx));
  co_return Step{};
}

// 10. The serving listener; 12. the family status when nothing serves (an unusable listener
// closes as `bind` goes).
awaitable<Step> StartRun::open_listener() {
  // Remains empty when the listener did open; the choice of status below relies on that.
  std::optional<std::pair<std::string, std::string>> off_reason;
  bool serving_started = false;
  std::optional<ListenerBind> bind;
  {
    // The block closes the listener step before serve() opens the relay step, so the observer sees
    // them one after the other.
    const StepScope step(observer_, StartStep::listener);
    bind = co_await bind_serving_listener(in_.data_dir, in_.telemetry, in_.allow_swarm_pairing,
                                          *in_.identity);
  }
  if (std::holds_alternative<ListenerBind::PairingOff>(bind->value)) {
    off_reason = std::pair(std::string(texts::kReasonPairing), std::string(texts::kDetailPairing));
  } else if (auto* failed = std::get_if<ListenerBind::Failed>(&bind->value)) {
    off_reason = std::pair(std::string(texts::kReasonBind), failed->error);
  } else if (auto* bound = std::get_if<ListenerBind::Bound>(&bind->value);
             bound != nullptr && node_->executor && node_->profile_id) {
    // serve() has already taken the node down when it returns an error, so the error is only
    // passed on.
    if (auto served = co_await serve(*bound); !served) co_return std::unexpected(served.error());
    serving_started = true;
  }
  // Three cases get here: pairing off, a failed bind, and a bound listener on a node without an
  // executor or a profile id. The last has no off_reason and is reported with the bridge texts.
  if (!serving_started) {
    auto status = off_reason ? FamilyStatus::off(off_reason->first, off_reason->second)
                             : FamilyStatus::off(std::string(texts::kReasonBridge),
                                                 std::string(texts::kDetailBridge));
    co_await sink_.family_off(std::move(status));
  }
  co_return Step{};
}

// 11. Serving: the advertised address, relay supervision, family or plain serving.
awaitable<Step> StartRun::serve(ListenerBind::Bound& bound) {
  co_await sink_.listening(bound.addr);
  // Published before the supervisor starts, so the listener's address is already in the list when
  // a circuit address is added.
  advertised_->send({bound.addr});
  // One slot is given to both the relay supervisor and the serving loop, which is how the two are
  // connected; separate slots would cut the relay off from serving.
  auto slot = serving::RelaySlot::empty();
  {
    const StepScope step(observer_, StartStep::relay);
    RelayConfigInputs relay{
        .reservation =
            RelayReservationInputs{
                .data_dir = in_.data_dir,
                .listener_addr = bound.addr,
                .slot = slot,
                .advertised = *advertised_,
                .relay_tickets = tickets_,
                .stop = *stop_rx_,
                .telemetry = in_.telemetry,
                .pause = in_.relay_check_pause,
                .identity = in_.identity,
            },
        .relay_addr = *relay_addr_rx_,
    };
    // Adopted into the session's tasks, so a failure further down in this step joins the
    // supervisor too.
    session_tasks_.adopt(texts::kTaskRelaySupervisor,
                         spawn_relay_config_supervisor(std::move(relay)));
  }
  std::optional<FamilyComposition> composed;
  {
    const StepScope step(observer_, StartStep::family);
    composed = co_await compose_family_serving(in_.data_dir, served_, artifact_, in_.engines,
                                               hardware_, *node_, in_.telemetry,
                                               in_.allow_content_carriage, *in_.identity);
    co_await sink_.family_composed(*composed);
  }
  // The key text is trimmed so that a line break around it does not spoil the hex parsing.
  auto policy = serving::LeasePolicy::from_hex(trimmed(corvane_tracker_api::pinned_hub_key()));
  if (!policy) {
    auto error = HostingError::make<HostingError::Kind::Passed>(policy.error().to_string());
    // The relay supervisor is already running by now, so the teardown has to wait for it as well
    // as for the node.
    co_return co_await fail_after_node(std::move(error));
  }
  const StepScope step(observer_, StartStep::serving);
  // The listener is moved out in exactly one of the two branches: into an inbox for composed
  // serving, or straight into the plain serving loop. Both get the same slot, identity, executor
  // and lease policy, and both end on the stop signal.
  if (composed->serving) {
    auto inbox = serving::ServingInbox::create(std::move(bound.listener), slot);
    session_tasks_.spawn(texts::kTaskServing,
                         corvane_node::verifydrafts::serve_sessions_composed(
                             *composed->serving, served_, std::move(inbox), *identity_,
                             node_->executor, in_.telemetry, *stop_rx_, std::move(*policy)));
  } else {
    serving::ServingContext context{served_, *identity_, node_->executor, in_.telemetry,
                                    std::move(*policy)};
    session_tasks_.spawn(texts::kTaskServing,
                         serving::serve_sessions_relayed(
                             std::move(context), std::move(bound.listener), slot, *stop_rx_));
  }
  co_return Step{};
}

// 13. The hub client; 14. the hub task.
awaitable<Step> StartRun::start_presence() {
  {
    const StepScope step(observer_, StartStep::hub_client);
    // Uses the hub's identity cache, which may differ from the one the listener was opened with.
    auto client =
        co_await common::tracker_client(in_.tracker, in_.data_dir, in_.telemetry, *hub_identity());
    if (!client) {
      auto error = HostingError::make<HostingError::Kind::Passed>(client.error().to_string());
      co_return co_await fail_after_node(std::move(error));
    }
    client_ = std::move(*client);
  }
  const StepScope step(observer_, StartStep::hub_task);
  // One view for two users: the hub task gets a copy here, and the running record takes the
  // original.
  enrollment_ = presence::make_enrollment_view();
  // Gives away the client, the advertised receiver and both senders, so no later step may use
  // them. The stop receiver is copied, since side serving needs it again. The advertised list may
  // have been set before this task exists; a watch keeps its latest value, so it is not missed. As
  // no later step can fail the start, fail_after_node has no hub task to deal with.
  hub_task_ = presence::spawn_hub_presence(presence::HubPresenceInputs{
      .runtime_build = runtime_build_,
      .data_dir = in_.data_dir,
      .served_profile_id = served_,
      .extra_profile_id = in_.side_profile,
      .client = std::move(client_),
      .advertised = std::move(*advertised_rx_),
      .stop = *stop_rx_,
      .enrollment = enrollment_,
      .telemetry = in_.telemetry,
      .relay_tickets = tickets_,
      .standing = std::move(*standing_tx_),
      .relay_addr = std::move(*relay_addr_tx_),
      .pauses = in_.pauses,
  });
  co_return Step{};
}

// 15. The result and the running record.
awaitable<Started> StartRun::publish() {
  const StepScope step(observer_, StartStep::running);
  // Built before the record, because the installation id is read from the node, which is moved
  // away next.
  json::value result = json::object{{"gateway_addr", gateway_},
                                    {"hosting", true},
                                    {"installation_id", node_->installation_id},
                                    {"profile_id", served_}};
  // From here the record owns the node, the stop sender, the hub task and the session's tasks;
  // what is left in this object must not be used to stop them.
  auto running = std::make_shared<RunningNode>(
      RunningNode{std::move(*node_), std::move(*stop_), std::move(hub_task_),
                  std::move(enrollment_), std::move(*advertised_), std::move(session_tasks_)});
  // The node was moved out, and the reset makes sure that no later step takes the empty shell for
  // a node.
  node_.reset();
  running_ = running;
  // The sink gets its own reference to the record before the caller receives the result.
  co_await sink_.running(running, served_, artifact_);
  co_return Started{std::move(result), std::move(running)};
}

// 16. The autostart records.
awaitable<void> StartRun::record_autostart() {
  const StepScope step(observer_, StartStep::autostart);
  // The database flag is set even when the marker could not be written, and only the marker's
  // result is returned. Both are blocking writes, so they go together in one call.
  auto persist = [this] {
    auto written = hosting_autostart_marker_write(in_.data_dir);
    hosting_autostart_db_set(in_.data_dir, true);
    return written;
  };
  auto marker = co_await platform::async::blocking(std::move(persist));
  // A failed marker is a warning: the node is up, and the start still succeeds.
  if (!marker) {
    const std::pair<std::string, std::string> fields[] = {
        {"phase", std::string(texts::kPhasePersist)}, {"error", marker.error().to_string()}};
    common::log_event(*in_.telemetry, "warn", texts::kEventAutostart, fields);
  }
}

// The settings side serving reads now: the sink's, else this start's own.
awaitable<SideServeSettings> StartRun::side_serve_settings() {
  // Asked anew on each call and not stored, so a setting changed during the start is picked up.
  auto current = co_await sink_.side_serve_settings();
  if (current) co_return std::move(*current);
  co_return SideServeSettings{in_.data_dir, in_.tracker, in_.allow_swarm_pairing};
}

// 17. Cloud side serving, or the hosted cloud profile's label. Its outcome is only logged.
awaitable<void> StartRun::serve_cloud_beside() {
  std::optional<std::string> label;
  if (cloud_ != nullptr) {
    label = fmt::format(texts::kCloudLabel, corvane_types::manifest::to_string(cloud_->provider),
                        cloud_->model);
  }
  // Called for every profile; without a cloud profile the label is empty.
  co_await sink_.serving_label(std::move(label));
  // A hosted cloud profile needs nothing beside it. This returns before the scope opens, so the
  // observer sees no side_serve step and the sink gets no side_serve_ended.
  if (cloud_ != nullptr) co_return;
  const StepScope step(observer_, StartStep::side_serve);
  const auto& telemetry = in_.telemetry;
  // The settings are read once for the search and again before serving, because they may have
  // changed while the search was waiting.
  const auto looking = co_await side_serve_settings();
  // Finding no profile is not an error: nothing is logged, and only the end is reported.
  auto found = co_await find_staged_cloud_profile(looking, telemetry, *in_.identity);
  if (found) {
    const auto serving = co_await side_serve_settings();
    auto started =
        co_await start_cloud_side_serve(serving, telemetry, *in_.identity, *found, *stop_rx_);
    if (started) {
      // The side-serving loop is a task of the running node, or ends now with a node gone.
      if (auto running = running_.lock()) {
        running->tasks.adopt(texts::kTaskSideServing, std::move(*started));
      } else {
        // No record is left to own the loop, so it is ended here instead of running on without an
        // owner.
        started->abort();
      }
      co_await sink_.side_serving(found->profile_id);
      const std::pair<std::string, std::string> fields[] = {{"local", served_},
                                                            {"cloud", found->profile_id}};
      common::log_event(*telemetry, "info", texts::kEventMixed, fields);
    } else {
      // A side serve that cannot start is logged and goes no further; the main profile keeps
      // running.
      const std::pair<std::string, std::string> fields[] = {
          {"phase", std::string(texts::kPhaseSideServe)}, {"error", started.error().to_string()}};
      common::log_event(*telemetry, "warn", texts::kEventMixed, fields);
    }
  }
  // Reached whether nothing was found, serving started or it failed, so a sink can clear its
  // waiting state here.
  co_await sink_.side_serve_ended();
}

}  // namespace

std::string_view step_name(StartStep step) {
  // The cast is not range-checked; it relies on the enumerators counting up from 0 in the order of
  // the table.
  return kStepNames[static_cast<std::size_t>(step)];
}

// The sink's defaults do nothing, so an implementation needs to handle only the events it cares
// about.
awaitable<void> StartSink::node_up(const std::string&, const std::string&, bool) {
  co_return;
}
awaitable<void> StartSink::tickets_opened(
    std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache>) {
  co_return;
}
awaitable<void> StartSink::channels_opened(
    platform::async::WatchReceiver<std::optional<std::string>>,
    platform::async::WatchReceiver<std::optional<corvane_tracker_api::Standing>>) {
  co_return;
}
awaitable<void> StartSink::listening(const std::string&) {
  co_return;
}
awaitable<void> StartSink::family_composed(const FamilyComposition&) {
  co_return;
}
awaitable<void> StartSink::family_off(FamilyStatus) {
  co_return;
}
// This default lets its reference to the record go; the start's result still carries the record to
// the caller.
awaitable<void> StartSink::running(std::shared_ptr<RunningNode>, const std::string&,
                                   HostedModelFile) {
  co_return;
}
awaitable<void> StartSink::serving_label(std::optional<std::string>) {
  co_return;
}
// No value means that side serving falls back on the inputs this start was given.
awaitable<std::optional<SideServeSettings>> StartSink::side_serve_settings() {
  co_return std::nullopt;
}
awaitable<void> StartSink::side_serving(const std::string&) {
  co_return;
}
awaitable<void> StartSink::side_serve_ended() {
  co_return;
}

awaitable<std::expected<Started, HostingError>> start_hosting(StartInputs inputs, StartSink& sink,
                                                              StartObserver observer) {
  // The run lives in this coroutine's frame and is awaited to its end, so the references its steps
  // hold into it stay valid throughout.
  StartRun run(std::move(inputs), sink, std::move(observer));
  co_return co_await run.run();
}

}  // namespace corvane_desktop::hosting
