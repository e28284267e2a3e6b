// One serving host per test on an engine server and tiny model shared by the whole suite: the
// fixture the serving and the requesting side's tests stand on.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_node/executor.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/watch.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"
#include "testsupport/corvane_node/tiny_model_suite.hpp"

namespace corvane_node::testing {

// Starting an engine is slow, so one engine and one executor over it are made for the whole suite,
// while each test gets a fresh host with its own listener, telemetry and serving loop. The shared
// parts live behind static pointers so that TearDownTestSuite can release them in a fixed order.
// Each test's host is stopped and joined before the next one is built, so no serving loop outlives
// its test.
class ServingSuite : public TinyModelSuite {
 protected:
  // The profile the host serves.
  static inline const std::string kHostProfile = "cvp1:" + std::string(64, '1');

  static void SetUpTestSuite() {
    using namespace std::chrono_literals;
    // The base goes first, because the engine spec below needs the path of its model.
    TinyModelSuite::SetUpTestSuite();
    auto spec = engine::EngineSpec::defaults();
    spec.binary = std::filesystem::path(CORVANE_ENGINE_DIR) / "llama-server";
    spec.model = model_->path();
    spec.threads = 1;
    spec.ctx_size = 2048;
    spec.ready_timeout = 60s;
    auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
    (void)sink;
    auto [tx, rx] = platform::async::watch(false);
    // Kept for the life of the suite, since TearDownTestSuite stops the engine through it.
    engine_stop_ = new platform::async::WatchSender<bool>(std::move(tx));
    auto handle = platform::async::testing::run(engine::start_engine(spec, rx, telemetry));
    ASSERT_TRUE(handle) << handle.error().to_string();
    engine_ = new engine::EngineHandle(*handle);
    auto runtime = select_runtime(false, *engine_,
                                  [](std::string_view) { return std::optional<std::string>(); });
    // Checks the result and then the runtime inside it, as either can be empty.
    ASSERT_TRUE(runtime && *runtime);
    executor_ = new std::shared_ptr<corvane_gateway::InferenceExecutor>(
        std::make_shared<executor::SingleLocalExecutor>(kHostProfile, *runtime, telemetry));
  }
  static void TearDownTestSuite() {
    // The suite lets go of its executor before the engine it runs on is told to stop, and the
    // model goes last, after the engine's handle.
    delete executor_;
    engine_stop_->send(true);
    delete engine_stop_;
    delete engine_;
    TinyModelSuite::TearDownTestSuite();
  }
  void SetUp() override {
    // The host always has fill 1, so a test's peers need other fills to be different nodes.
    host_.emplace(1, kHostProfile, *executor_);
    ASSERT_TRUE(platform::async::testing::run(host_->start(slot_)));
  }
  void TearDown() override {
    if (host_ && host_->stop_tx) host_->stop_tx->send(true);
    // Waits until the loop has really ended, because the host's members go away on the next line.
    // The checks cover a SetUp that failed before the loop was spawned.
    if (host_ && host_->loop.valid()) (void)host_->loop.join_blocking();
    host_.reset();
  }

  static inline platform::async::WatchSender<bool>* engine_stop_ = nullptr;
  static inline engine::EngineHandle* engine_ = nullptr;
  static inline std::shared_ptr<corvane_gateway::InferenceExecutor>* executor_ = nullptr;
  // Copied into the host by SetUp, so a derived fixture that wants a relay must set it before
  // calling SetUp.
  serving::RelaySlot slot_ = serving::RelaySlot::empty();
  std::optional<serving_peers::Host> host_;
};

}  // namespace corvane_node::testing
