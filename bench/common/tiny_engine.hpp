#pragma once
// The engine program on a tiny generated model, as the benches start it: once, behind a local
// executor and its profile list (bench/remote, bench/serving), or timed from start to ready as
// the baseline a node or hosting start is measured against (bench/node_start, bench/hosting).
// The including target defines CORVANE_ENGINE_DIR.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "testbed/raw_http/raw_server.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace bench {

inline std::filesystem::path engine_program() {
  return std::filesystem::path(CORVANE_ENGINE_DIR) / "llama-server";
}

// The engine's port closes once its supervisor has ended it.
inline bool engine_port_closed(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    if (testbed::raw_http::refuses_connections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The first token of `request` on `executor`: milliseconds from execute until the first token
// event, none when the stream ends without one or with an error.
inline std::optional<double> first_token_ms(corvane_gateway::InferenceExecutor& executor,
                                            corvane_gateway::NormalizedRequest request) {
  const auto t0 = std::chrono::steady_clock::now();
  auto stream = platform::async::block_on(executor.execute(std::move(request)));
  if (!stream || !*stream) return std::nullopt;
  std::optional<double> first;
  for (;;) {
    auto e = platform::async::block_on((**stream)->next());
    if (!e || !*e) break;
    if (std::holds_alternative<corvane_gateway::ErrorEvent>(**e)) return std::nullopt;
    if (!first && std::holds_alternative<corvane_gateway::TokenEvent>(**e))
      first =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return first;
}

struct EngineTimes {
  double ready_ms = 0;                   // start_engine until it answers ready
  std::optional<double> first_token_ms;  // then one request's first token, when one was asked
};

// Starts the engine, times it to ready and, given `request`, to that request's first token
// through a local executor on it; then stops it and sees its port closed. None when it did not
// start, serve or go.
inline std::optional<EngineTimes> timed_engine_start(
    corvane_node::engine::EngineSpec spec,
    std::optional<corvane_gateway::NormalizedRequest> request = {}) {
  auto [tx, rx] = platform::async::watch(false);
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  const auto t0 = std::chrono::steady_clock::now();
  auto started =
      platform::async::block_on(corvane_node::engine::start_engine(std::move(spec), rx, telemetry));
  if (!started || !*started) return std::nullopt;
  EngineTimes times;
  times.ready_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (request) {
    auto runtime = corvane_node::select_runtime(
        false, **started, [](std::string_view) { return std::optional<std::string>(); });
    if (!runtime || !*runtime) return std::nullopt;
    corvane_node::executor::SingleLocalExecutor executor(request->model, *runtime, telemetry);
    auto first = first_token_ms(executor, std::move(*request));
    if (!first) return std::nullopt;
    times.first_token_ms = times.ready_ms + *first;
  }
  tx.send(true);
  if (!engine_port_closed((**started).port)) return std::nullopt;
  return times;
}

// One engine on a tiny model, served through a single local executor under `profile`; dropping
// this drops the engine's last stop sender, which ends it.
struct TinyEngine {
  testbed::tiny_model::TempModel model;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> sink;
  platform::async::WatchSender<bool> stop;
  corvane_node::engine::EngineHandle engine;
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  std::shared_ptr<corvane_gateway::StaticProfiles> profiles;

  static std::optional<TinyEngine> start(const std::string& profile, std::uint32_t context = 2048) {
    auto model = testbed::tiny_model::TempModel::create(
                     {.seed = 3, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                     .value();
    auto spec = corvane_node::engine::EngineSpec::defaults();
    spec.binary = engine_program();
    spec.model = model.path();
    // One thread: at this model's size a step is microseconds of work, and a second thread's
    // hand-offs cost more than it adds and swing its speed tenfold from one reply to the next.
    spec.threads = 1;
    spec.ctx_size = context;
    spec.ready_timeout = std::chrono::seconds(60);
    auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
    auto [tx, rx] = platform::async::watch(false);
    auto engine =
        platform::async::block_on(corvane_node::engine::start_engine(spec, rx, telemetry));
    if (!engine || !*engine) {
      fmt::print(stderr, "engine did not start\n");
      return std::nullopt;
    }
    auto runtime = corvane_node::select_runtime(
        false, **engine, [](std::string_view) { return std::optional<std::string>(); });
    if (!runtime || !*runtime) return std::nullopt;
    auto executor =
        std::make_shared<corvane_node::executor::SingleLocalExecutor>(profile, *runtime, telemetry);
    auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
        std::vector<corvane_gateway::ModelInfo>{{profile, context}});
    return TinyEngine{std::move(model),    std::move(telemetry), std::move(sink),    std::move(tx),
                      std::move(**engine), std::move(executor),  std::move(profiles)};
  }
};

}  // namespace bench
