/*
 * Brings a node up in one coroutine and waits for its end in another. Start goes from the
 * directory and log through the listener, store, identity, engine, runtime, hub client and
 * executor to the gateway task, and the first step that fails returns its error. What was built by
 * then sits in locals, so leaving the coroutine releases it. The gateway and the engine supervisor
 * each get the same stop signal, and their tasks move into the returned handle, which joins them
 * in stopped().
 */
#include "corvane_node/node.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "corvane_gateway/http.hpp"
#include "corvane_node/cloud_executor.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane_gateway::http::Gateway;
using corvane_gateway::http::GatewayState;
using corvane_identity::installation::InstallationIdentity;
using corvane_telemetry::Level;
using corvane_telemetry::Telemetry;

// Open requests may take up to their longest deadline; the engine goes down with the same
// signal, so runs on it end well before this.
constexpr std::chrono::milliseconds kDrainGrace{120'000};

// Wraps the error so that a co_return can turn it into whichever expected type the coroutine gives
// back.
std::unexpected<NodeError> fail(NodeError error) {
  return std::unexpected(std::move(error));
}

// Both results are literals, so the view stays valid however long a log field holds it.
std::string_view flag(bool value) {
  return value ? "true" : "false";
}

// Ends the engine of a start that fails after the engine came up.
class EngineGuard {
 public:
  // Keeps a reference to the optional, not a copy of the handle, so a guard made while it is still
  // empty sees an engine assigned later.
  explicit EngineGuard(const std::optional<engine::EngineHandle>& engine) : engine_(engine) {}
  EngineGuard(const EngineGuard&) = delete;
  EngineGuard& operator=(const EngineGuard&) = delete;
  // Runs on each early co_return of the start. With no engine there is nothing to stop, and after
  // release() the engine is left to its new owner.
  ~EngineGuard() {
    if (armed_ && engine_) engine_->stop();
  }
  void release() { armed_ = false; }

 private:
  const std::optional<engine::EngineHandle>& engine_;
  bool armed_ = true;
};

// Begins with the defaults and sets what differs per start. The GPU and CPU attempts share this
// function and differ in binary, variant and the seconds allowed to become ready.
engine::EngineSpec engine_spec(const fs::path& binary, const fs::path& model,
                               std::string_view variant, std::optional<std::uint32_t> threads,
                               std::uint32_t ready_seconds) {
  auto spec = engine::EngineSpec::defaults();
  spec.binary = binary;
  spec.model = model;
  spec.variant = std::string(variant);
  spec.threads = threads;
  spec.gpu_layers = std::nullopt;
  spec.ready_timeout = std::chrono::seconds(ready_seconds);
  spec.ctx_size = texts::kEngineContext;
  return spec;
}

// Serves until the stop signal is true or its sender is gone, then drains.
asio::awaitable<void> serve_gateway(Gateway gateway, GatewayState state, StopSignal shutdown) {
  // Parameters are taken by value, so the coroutine frame owns the gateway and its state for as
  // long as the task runs.
  gateway.serve(std::move(state));
  for (;;) {
    // An empty result means the sender is gone. A sent false wakes the loop but does not end it,
    // as get() is checked again.
    auto changed = co_await shutdown.changed();
    if (!changed || shutdown.get()) break;
  }
  // Awaited here so that the task ends after the drain; whoever joins the task thereby waits for
  // the open requests too.
  co_await gateway.shutdown(kDrainGrace);
}

// The node is taken by value and lives in this coroutine's frame until both waits are over, so its
// tasks are not dropped, and so aborted, in between.
asio::awaitable<void> wait_stopped(NodeHandle node) {
  // A handle built without a gateway task has nothing to join. The result is dropped on purpose,
  // since the engine must be waited for however the gateway ended.
  if (node.gateway_task.valid()) (void)co_await node.gateway_task.join();
  // The engine supervisor ends on the same signal, its engine killed and collected.
  co_await node.tasks.join_all();
}

}  // namespace

std::string SocketAddr::to_string() const {
  return fmt::format("{}:{}", ip, port);
}

asio::awaitable<void> NodeHandle::stopped() && {
  // Not a coroutine itself: the node moves into wait_stopped's parameter at the call, so the
  // awaitable owns it and does not depend on the caller's emptied handle.
  return wait_stopped(std::move(*this));
}

std::optional<std::uint16_t> NodeHandle::serving_engine_port() const {
  // Without a health receiver there is no state to ask, and the stored port, which may itself be
  // empty, is returned as it is.
  if (engine_health && engine_health->get() == engine::EngineState::Gone) return std::nullopt;
  return engine_port;
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, BridgeError>> NodeHandle::engine_tokenize(
    std::string text) const {
  return runtime_tokenize(runtime, std::move(text));
}

asio::awaitable<std::expected<NodeHandle, NodeError>> Node::start(NodeConfig config,
                                                                  StopSignal shutdown) {
  // Directories and the log.
  {
    std::error_code ec;
    fs::create_directories(config.data_dir, ec);
    // The error code is tested rather than the returned bool, because that is also false when the
    // directory already exists, which is no failure.
    if (ec) {
      co_return fail(NodeError::make<NodeError::Kind::Io>(io_at_path(ec, config.data_dir)));
    }
  }
  // Opened before the other steps because they log through it; a failure up to this point can be
  // seen in the returned error alone.
  auto sink = corvane_telemetry::FileSink::open_node_log(config.data_dir);
  if (!sink) {
    co_return fail(NodeError::make<NodeError::Kind::Io>(
        io_from_errno(sink.error().cause<std::error_code>()->value(), sink.error().detail())));
  }
  std::shared_ptr<Telemetry> telemetry = Telemetry::with_sink(std::move(*sink));

  // The gateway's listener; nothing is answered before the gateway task serves it.
  auto listener = Gateway::listen(platform::async::Runtime::shared().executor(),
                                  texts::kGatewayHost, config.gateway_port);
  // The port is bound before the store opens, so a port in use fails the start without leaving a
  // store or an identity behind.
  if (!listener) {
    const auto& error = listener.error();
    // An Io error hands on just its detail and other kinds their full text, since both are wrapped
    // in the node's own Io error.
    const bool io = error.kind() == corvane_gateway::http::GatewayError::Kind::Io;
    co_return fail(
        NodeError::make<NodeError::Kind::Io>(io_failed(io ? error.detail() : error.to_string())));
  }
  std::optional<Gateway> gateway(std::move(*listener));
  // Read back from the listener, since a configured port of 0 gets its real number at the bind. It
  // must be read before the gateway is moved into its task.
  const SocketAddr gateway_addr{std::string(texts::kGatewayHost), gateway->port()};

  // Store.
  auto open_store = [path = config.data_dir / texts::kStoreFile] {
    return corvane_store::Store::open(path);
  };
  // Opening the store is blocking file work, so it is handed to the blocking helper and awaited.
  auto opened = co_await platform::async::blocking(std::move(open_store));
  if (!opened) co_return fail(NodeError::make<NodeError::Kind::Store>(opened.error()));
  // The store stays a local: the handle does not take it, so it is gone when the start returns,
  // whether or not that succeeds.
  std::optional<corvane_store::Store> store(std::move(*opened));
  telemetry->log(Level::Info, texts::kEventStoreOpened, {{texts::kFieldFile, texts::kStoreFile}});

  // Identity and the installation row.
  auto load_identity = [dir = config.data_dir, telemetry] {
    return load_or_create_identity(dir, *telemetry);
  };
  auto loaded = co_await platform::async::blocking(std::move(load_identity));
  // This error is already a NodeError and is passed on unwrapped.
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  std::optional<InstallationIdentity> identity(std::move(*loaded));
  // Derived from the public key, so a start that loads the same identity gets the same id and
  // updates its row instead of adding one.
  const std::string installation_id =
      corvane_identity::installation::installation_id_for(identity->public_key());
  // Captures two locals by reference, which requires the call to be awaited in this coroutine, as
  // it is just below.
  auto upsert = [&store, &installation_id, key = identity->public_key()] {
    return store->upsert_installation(installation_id, key);
  };
  auto recorded = co_await platform::async::blocking(std::move(upsert));
  if (!recorded) co_return fail(NodeError::make<NodeError::Kind::Store>(recorded.error()));
  telemetry->log(
      Level::Info, texts::kEventIdentityReady,
      {{texts::kFieldInstallationId, installation_id}, {texts::kFieldKey, texts::kKeyEd25519}});

  // The node's background tasks: the engine supervisor and the gateway. A start that fails
  // drops them, which aborts them.
  platform::async::TaskSet tasks(corvane_telemetry::task_failure_log(telemetry));

  // Engine: the GPU build first when there is one, else or then the CPU build.
  std::optional<engine::EngineHandle> engine;
  // Declared after the engine so that it is destroyed first, while the optional it refers to still
  // exists.
  EngineGuard engine_guard(engine);
  // True when exactly one of the two paths is set. A GPU binary is not part of the pair: without
  // the other two it is ignored.
  if (config.engine_binary.has_value() != config.engine_model.has_value()) {
    co_return fail(sidecar_misconfigured(std::string(texts::kEnginePathsTogether)));
  }
  if (config.engine_binary && config.engine_model) {
    std::error_code ec;
    // With the error code argument a missing path does not throw. A missing file or a directory
    // skips the GPU attempt, and no fallback event is logged.
    if (config.engine_gpu_binary && fs::is_regular_file(*config.engine_gpu_binary, ec)) {
      auto gpu = engine::start_engine(
          engine_spec(*config.engine_gpu_binary, *config.engine_model, texts::kVariantVulkan,
                      config.threads, texts::kGpuReadySeconds),
          shutdown, telemetry);
      auto started = co_await std::move(gpu);
      if (started) {
        engine = std::move(*started);
      } else {
        // A failed GPU start is a warning, not the end: the engine stays empty, which leads into
        // the CPU attempt below.
        const std::string reason = started.error().to_string();
        telemetry->log(
            Level::Warn, texts::kEventGpuFallback,
            {{texts::kFieldVariant, texts::kVariantVulkan}, {texts::kFieldReason, reason}});
      }
    }
    if (!engine) {
      auto cpu = engine::start_engine(
          engine_spec(*config.engine_binary, *config.engine_model, texts::kVariantCpu,
                      config.threads, texts::kCpuReadySeconds),
          shutdown, telemetry);
      auto started = co_await std::move(cpu);
      // There is no further build to try, so this failure ends the start.
      if (!started) co_return fail(NodeError::make<NodeError::Kind::Engine>(started.error()));
      engine = std::move(*started);
    }
    tasks.adopt(texts::kTaskEngineSupervisor, engine->supervisor);
    const std::string port = std::to_string(engine->port);
    telemetry->log(Level::Info, texts::kEventEngineStarted,
                   {{texts::kFieldPort, port},
                    {texts::kFieldVersion, engine->pinned_tag},
                    {texts::kFieldBuildHash, engine->build_hash},
                    {texts::kFieldBackend, engine->variant}});
  }

  // Runtime.
  auto selected = select_runtime(config.mock, engine, process_env);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::shared_ptr<corvane_runtime::InferenceRuntime> runtime = std::move(*selected);
  if (runtime) {
    const auto id = runtime->id();
    telemetry->log(Level::Info, texts::kEventRuntimeSelected,
                   {{texts::kFieldName, id.engine},
                    {texts::kFieldVersion, id.version},
                    {texts::kFieldBuildHash, id.build_hash}});
  } else {
    telemetry->log(Level::Info, texts::kEventRuntimeUnavailable,
                   {{texts::kFieldReason, texts::kRuntimeUnavailableReason}});
  }

  // Hub client.
  std::shared_ptr<corvane_tracker_api::TrackerClient> tracker;
  if (config.tracker) {
    auto made = corvane_tracker_api::TrackerClient::create(*config.tracker, *identity);
    // Fails only without a usable TLS trust store.
    if (!made)
      co_return fail(NodeError::make<NodeError::Kind::Io>(io_failed(made.error().to_string())));
    tracker = std::move(*made);
    telemetry->log(Level::Info, texts::kEventTrackerConfigured,
                   {{texts::kFieldBase, *config.tracker}});
  }

  // Executor.
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  // Without a cloud configuration the local executor is used even when the runtime is null.
  if (!config.cloud) {
    executor = std::make_shared<executor::SingleLocalExecutor>(
        config.profile_id, runtime, telemetry,
        engine ? engine->health : std::optional<engine::EngineHealth>());
  } else if (config.engine_binary) {
    co_return fail(
        NodeError::make<NodeError::Kind::CloudExecutor>(std::string(texts::kCloudWithEngine)));
  } else {
    auto cloud = cloud_executor::CloudApiExecutor::create(*config.cloud);
    if (!cloud) {
      co_return fail(NodeError::make<NodeError::Kind::CloudExecutor>(
          fmt::format(texts::kCloudClientBuildFailed, cloud.error().to_string())));
    }
    executor = std::move(*cloud);
  }

  // Served profiles.
  std::vector<corvane_gateway::ModelInfo> served;
  // With no profile the list stays empty and the gateway starts all the same.
  if (config.profile_id) served.push_back({*config.profile_id, texts::kServedMaxTokens});
  auto profiles = std::make_shared<const corvane_gateway::StaticProfiles>(std::move(served));

  // The gateway task owns the listener from here on.
  std::function<bool()> engine_gone;
  if (engine && engine->health) {
    // Copies the health receiver, because the gateway calls this after the local engine variable
    // is gone. Without a supervisor the function stays empty.
    engine_gone = [health = *engine->health] { return health.get() == engine::EngineState::Gone; };
  }
  auto serve = serve_gateway(std::move(*gateway), GatewayState{executor, profiles, engine_gone},
                             shutdown);
  // The gateway moved into the coroutine's parameter at the call above, so what is dropped here is
  // the moved-from shell.
  gateway.reset();
  // The coroutine does not run until it is spawned. No step after this one returns an error, so a
  // serving gateway never has to be taken back by a failed start.
  auto gateway_task = platform::async::spawn(std::move(serve));
  tasks.adopt(texts::kTaskGateway, gateway_task);

  telemetry->metrics().incr(texts::kMetricNodeStarts);
  const std::string addr = gateway_addr.to_string();
  telemetry->log(
      Level::Info, texts::kEventNodeStarted,
      {{texts::kFieldInstallationId, installation_id},
       {texts::kFieldGatewayAddr, addr},
       {texts::kFieldProfileId, config.profile_id ? *config.profile_id : texts::kNoProfile},
       {texts::kFieldMock, flag(config.mock)},
       {texts::kFieldTracker, flag(tracker != nullptr)}});

  // From here the supervisor task in the handle is responsible for the engine. Without this call
  // the guard would stop it as the start returns successfully.
  engine_guard.release();
  NodeHandle handle{
      .installation_id = installation_id,
      .profile_id = config.profile_id,
      .data_dir = config.data_dir,
      .tracker = std::move(tracker),
      .runtime = std::move(runtime),
      .engine_pin =
          engine ? std::optional(std::pair(engine->pinned_tag, engine->build_hash)) : std::nullopt,
      .executor = std::move(executor),
      .shutdown = std::move(shutdown),
      .engine_backend = engine ? std::optional(engine->variant) : std::nullopt,
      .gateway_task = std::move(gateway_task),
      .gateway_addr = gateway_addr,
      .engine_port = engine ? std::optional(engine->port) : std::nullopt,
      .engine_health = engine ? engine->health : std::nullopt,
      .mock = config.mock,
      .tasks = std::move(tasks),
  };
  co_return handle;
}

}  // namespace corvane_node
