// A hosting node: one start from a configuration, one stop signal that ends everything it
// started.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "corvane_node/config.hpp"
#include "corvane_node/engine_health.hpp"
#include "corvane_node/error.hpp"
#include "corvane_runtime/inference.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/watch.hpp"

namespace corvane_tracker_api {
class TrackerClient;
}

namespace corvane_node {

// The stop signal: sending true, or dropping the last sender, ends a running node.
using StopSignal = platform::async::WatchReceiver<bool>;

// An IPv4 address and port.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;

  // "address:port".
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// The running node, owned by whoever started it. Its tasks (the gateway, the engine supervisor)
// are its own: stopped() waits for them to end on the stop signal, and dropping the node
// without it aborts them, the engine killed with its supervisor.
class NodeHandle {
 public:
  std::string installation_id;
  std::optional<std::string> profile_id;
  std::filesystem::path data_dir;
  std::shared_ptr<corvane_tracker_api::TrackerClient> tracker;    // null without a hub address
  std::shared_ptr<corvane_runtime::InferenceRuntime> runtime;     // null when none was selected
  std::optional<std::pair<std::string, std::string>> engine_pin;  // (release tag, build hash)
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  StopSignal shutdown;
  std::optional<std::string> engine_backend;  // "vulkan" or "cpu"
  platform::async::JoinHandle<void> gateway_task;
  SocketAddr gateway_addr;
  std::optional<std::uint16_t> engine_port;
  // The supervised engine's state; a node whose engine is gone cannot serve.
  std::optional<engine::EngineHealth> engine_health;
  bool mock = false;
  // The gateway task (gateway_task is a second handle for stopped()) and the engine supervisor.
  platform::async::TaskSet tasks{};

  // The engine's port for those that show the node: none once the engine is gone, so a node
  // never reports an engine it cannot serve from. While it restarts the port stays, since
  // requests wait for it there.
  std::optional<std::uint16_t> serving_engine_port() const;

  // Waits for the gateway task to end, then for the engine supervisor (its engine killed and
  // collected), then releases the node. Sends no signal: the caller fires the stop signal (or
  // drops its sender) first, else this waits until that happens.
  boost::asio::awaitable<void> stopped() &&;

  // The node's engine tokenizer; "no supervised engine" without a runtime.
  boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, BridgeError>> engine_tokenize(
      std::string text) const;
};

class Node {
 public:
  // Brings the node up in a fixed order and spawns its gateway task; on failure everything
  // built so far is released again (files and directories stay) and no engine is left running.
  // Runs on the shared run time.
  static boost::asio::awaitable<std::expected<NodeHandle, NodeError>> start(NodeConfig config,
                                                                            StopSignal shutdown);
};

}  // namespace corvane_node
