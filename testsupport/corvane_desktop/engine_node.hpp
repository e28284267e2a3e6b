#pragma once
// A real hosting node for the family tier's tests: the engine program on a tiny generated model,
// started once per test suite and stopped with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "corvane_node/node.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::testsupport {

inline constexpr std::string_view kFamilyProfile = "cvp1:family-test";

class EngineNode {
 public:
  // `model` is the tiny model it hosts; a byte-level BPE one gives every sampled token a text.
  explicit EngineNode(testbed::tiny_model::Options model = {.seed = 1}) {
    auto m = testbed::tiny_model::TempModel::create(model);
    if (!m) {
      ADD_FAILURE() << m.error();
      return;
    }
    model_.emplace(std::move(*m));
    auto [tx, rx] = platform::async::watch(false);
    stop_.emplace(std::move(tx));
    auto started = platform::async::block_on(corvane_node::Node::start(
        corvane_node::testing::engine_node_config(
            home_.path() / "node", std::filesystem::path(CORVANE_ENGINE_DIR) / "llama-server",
            model_->path(), std::string(kFamilyProfile)),
        rx));
    if (!started || !*started) {
      ADD_FAILURE() << (started ? (*started).error().to_string() : "node task failed");
      return;
    }
    node_.emplace(std::move(**started));
  }
  ~EngineNode() {
    if (!node_) return;
    stop_->send(true);
    platform::async::block_on(std::move(*node_).stopped());
  }
  EngineNode(const EngineNode&) = delete;
  EngineNode& operator=(const EngineNode&) = delete;

  bool up() const { return node_.has_value(); }
  const corvane_node::NodeHandle& node() const { return *node_; }
  const std::filesystem::path& model_path() const { return model_->path(); }

 private:
  TempDir home_{"family-node"};
  std::optional<testbed::tiny_model::TempModel> model_;
  std::optional<platform::async::WatchSender<bool>> stop_;
  std::optional<corvane_node::NodeHandle> node_;
};

// A node handle that runs no engine (it cannot tokenize); `backend` is the backend word its
// engine would report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the rest stays empty on purpose
inline corvane_node::NodeHandle engineless_node(std::optional<std::string> backend = std::nullopt) {
  auto [tx, rx] = platform::async::watch(false);
  return corvane_node::NodeHandle{.shutdown = std::move(rx), .engine_backend = std::move(backend)};
}
#pragma GCC diagnostic pop

// A telemetry whose lines the test reads back.
struct MemoryLog {
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> sink;
  MemoryLog() { std::tie(telemetry, sink) = corvane_telemetry::Telemetry::memory(); }

  // The last line of `event`, empty when none was written.
  std::string last(std::string_view event) const {
    const auto needle = "\"event\":\"" + std::string(event) + "\"";
    std::string found;
    for (const auto& line : sink->lines())
      if (line.find(needle) != std::string::npos) found = line;
    return found;
  }
};

}  // namespace corvane_desktop::testsupport
