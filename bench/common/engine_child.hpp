#pragma once
// Our engine server as a child process on a loopback port, with the engine adapter over it once
// it answers the adapter's load check. The including target defines CORVANE_ENGINE_DIR.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corvane_runtime/llama_cpp.hpp"
#include "engine_server/test_process.hpp"
#include "platform/async/task.hpp"

namespace bench {

struct EngineChild {
  std::uint16_t port = 0;
  engine_server::testing::Child child;  // ended with this
  std::shared_ptr<corvane_runtime::LlamaCppAdapter> adapter;
};

// One engine thread and `ctx` tokens of context on `model`; none when it does not come up.
inline std::optional<EngineChild> start_engine_child(const std::filesystem::path& model,
                                                     std::uint32_t ctx, const std::string& key,
                                                     const std::string& profile) {
  EngineChild out;
  out.port = engine_server::testing::free_port();
  out.child = engine_server::testing::Child(engine_server::testing::spawn_quiet(
      engine_server::testing::server_args(std::string(CORVANE_ENGINE_DIR) + "/llama-server",
                                          out.port, model.string(), ctx, key)));
  corvane_runtime::LlamaCppConfig config;
  config.base_url = fmt::format("http://127.0.0.1:{}", out.port);
  config.api_key = key;
  auto adapter = corvane_runtime::LlamaCppAdapter::make(config);
  if (!adapter) return std::nullopt;
  out.adapter = std::move(*adapter);
  for (int i = 0; i < 500; ++i) {
    auto loaded = platform::async::block_on(out.adapter->load(profile));
    if (loaded && loaded->has_value()) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace bench
