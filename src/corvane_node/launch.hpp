// Launch of the engine server as a supervised child on a loopback port with a random key.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_node/engine.hpp"
#include "corvane_node/engine_health.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/process/process.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node::engine {

struct EngineSpec {
  std::filesystem::path binary;
  std::filesystem::path model;
  std::string variant = "cpu";
  std::optional<std::uint32_t> threads;
  std::optional<std::uint32_t> gpu_layers;
  std::chrono::milliseconds ready_timeout{120000};
  std::uint32_t ctx_size = 4096;

  static EngineSpec defaults() { return EngineSpec{}; }
};

// Ends a supervised engine without the node's stop signal: `request` marks the supervisor done
// and kills the child it runs (through the child's process descriptor, so never another
// process that took its number).
class StopSignal {
 public:
  void request();
  bool requested() const { return requested_.load(); }

  // The supervisor's side: the child it waits on, none between children. Attaching after a
  // request kills the new child at once.
  void attach(platform::process::KillHandle child);
  void detach();

 private:
  std::atomic<bool> requested_{false};
  std::mutex lock_;
  platform::process::KillHandle child_;
};
using StopFlag = std::shared_ptr<StopSignal>;

// A started engine as plain data; dropping it does not stop the engine. Its supervisor is a task
// the holder keeps (the node's task set): aborting it kills the engine.
struct EngineHandle {
  std::string base_url;
  std::string api_key;
  std::string pinned_tag;
  std::string build_hash;
  std::string variant;
  std::shared_ptr<const corvane_runtime::TokenVocab> vocab;
  std::uint16_t port = 0;
  StopFlag stop_flag;
  std::optional<EngineHealth> health;
  platform::async::JoinHandle<void> supervisor;

  corvane_runtime::LlamaCppConfig runtime_config() const;
  // Ends the engine now, whatever the stop signal says.
  void stop() const;
};

// Verifies the bundle, starts the supervisor and waits until the engine answers its health
// check, then reads the model's vocabulary. Runs on the shared run time. A start that fails
// after the launch ends its engine.
boost::asio::awaitable<std::expected<EngineHandle, EngineError>> start_engine(
    EngineSpec spec, platform::async::WatchReceiver<bool> shutdown,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

// Steps of the start, exposed for tests.
std::expected<std::uint16_t, EngineError> ephemeral_port();
// The key is not among them: the engine reads it from an inherited descriptor.
std::vector<std::string> engine_arguments(const EngineSpec& spec, std::uint16_t port);
using HealthSender = std::shared_ptr<platform::async::WatchSender<EngineState>>;
// The supervisor as a task of its own; it ends on the shutdown signal or a stop request, or
// when its engine cannot be (re)started.
[[nodiscard]] platform::async::JoinHandle<void> spawn_supervised(
    const EngineSpec& spec, std::uint16_t port, std::string api_key,
    platform::async::WatchReceiver<bool> shutdown, std::uint32_t restart_budget,
    std::shared_ptr<std::atomic<bool>> exited,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, StopFlag stop = nullptr,
    HealthSender health = nullptr);
std::expected<std::shared_ptr<const corvane_runtime::TokenVocab>, EngineError> load_vocab(
    const std::filesystem::path& model);

}  // namespace corvane_node::engine
