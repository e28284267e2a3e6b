// Which engine runtime a node answers with, and the bridges that let the rest of the program
// use it directly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_node/error.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_runtime/inference.hpp"

namespace corvane_node {

// Reads one environment variable; nothing when it is unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// True for an http address whose host is 127.0.0.1 or localhost, with an optional port and
// path, and nothing else (no user part, query or fragment).
bool is_loopback_sidecar_url(std::string_view url);

// The engine the node started, else a sidecar named by the environment, else none.
std::expected<std::shared_ptr<corvane_runtime::InferenceRuntime>, NodeError> select_runtime(
    bool mock, const std::optional<engine::EngineHandle>& engine,
    const EnvLookup& env = process_env);

using RuntimePtr = std::shared_ptr<corvane_runtime::InferenceRuntime>;

boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, BridgeError>> runtime_tokenize(
    RuntimePtr runtime, std::string text);
boost::asio::awaitable<std::expected<std::string, BridgeError>> runtime_detokenize(
    RuntimePtr runtime, std::vector<std::uint32_t> ids);
boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, BridgeError>>
runtime_propose_window(RuntimePtr runtime, std::string profile_id,
                       std::vector<std::uint32_t> prefix, std::uint32_t n);

}  // namespace corvane_node
