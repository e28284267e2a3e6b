#pragma once
// The one record a hosting node starts from. It has no defaults: an aggregate that the caller
// fills member by member (a member left out is a compile warning in this project's builds).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_node/cloud_executor.hpp"

namespace corvane_node {

struct NodeConfig {
  std::optional<std::string> tracker;  // hub base address; a hub client is built when present
  std::filesystem::path data_dir;
  std::optional<std::string> profile_id;  // "cvp1:" form
  std::optional<std::filesystem::path> engine_binary;      // CPU engine program
  std::optional<std::filesystem::path> engine_gpu_binary;  // Vulkan engine program
  std::optional<std::filesystem::path> engine_model;       // GGUF model file
  std::optional<cloud_executor::CloudApiConfig> cloud;     // the cloud executor serves when set
  std::optional<std::uint32_t> threads;
  std::uint16_t gateway_port;  // 0 lets the system choose
  bool mock;                   // a test-only runtime; this build refuses it
};

}  // namespace corvane_node
