/*
 * Chooses the engine runtime a node answers with and bridges calls to it. The choice refuses mock
 * runs, prefers an engine the node started, then tries a sidecar address and token from the
 * environment, and gives a null pointer when there is neither. Both usable routes build their
 * adapter in one helper, which reports a failure as a sidecar misconfiguration. The coroutine
 * bridges take the resulting pointer, answer NoEngine when it is null, and wrap the runtime's own
 * errors in BridgeError.
 */
#include "corvane_node/runtime_select.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "corvane_node/texts.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_node {
namespace {

namespace rt = corvane_runtime;

std::expected<RuntimePtr, NodeError> adapter(rt::LlamaCppConfig config) {
  auto made = rt::LlamaCppAdapter::make(std::move(config));
  if (!made) return std::unexpected(sidecar_misconfigured(made.error().to_string()));
  return RuntimePtr(std::move(*made));
}

}  // namespace

// The name is copied because getenv needs a terminated string, which a view does not promise.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !platform::codec::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

bool is_loopback_sidecar_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme() != "http" || u.has_userinfo() || u.has_query() || u.has_fragment()) return false;
  const auto host = u.encoded_host();
  if (host != "127.0.0.1" && host != "localhost") return false;
  std::string authority(host);
  if (u.has_port()) {
    const auto port = u.port();
    // The length check comes first so that stoul cannot overflow: "99999" passes it and then fails
    // the range check. An empty port, as in "localhost:", is accepted.
    if (port.size() > 5) return false;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
    authority += ':';
    authority += port;
  }
  // The authority must be exactly that host and port, and what follows it a path.
  if (u.encoded_authority() != authority) return false;
  const auto path = u.encoded_path();
  return path.empty() || path.starts_with('/');
}

std::expected<RuntimePtr, NodeError> select_runtime(
    bool mock, const std::optional<engine::EngineHandle>& engine, const EnvLookup& env) {
  if (mock) return std::unexpected(NodeError::make<NodeError::Kind::MockRuntime>());
  if (engine) return adapter(engine->runtime_config());

  auto url = env(texts::kSidecarUrlVar);
  auto token = env(texts::kSidecarTokenVar);
  // Neither variable set is a valid setup without a runtime, so this is a null pointer and not an
  // error. Only one of them set is an error.
  if (!url && !token) return RuntimePtr{};
  if (!url || !token) {
    return std::unexpected(sidecar_misconfigured(std::string(texts::kExactlyOneSidecarVar)));
  }
  if (!is_loopback_sidecar_url(*url)) {
    return std::unexpected(NodeError::make<NodeError::Kind::SidecarNotLoopback>(std::move(*url)));
  }
  rt::LlamaCppConfig config;
  config.base_url = std::move(*url);
  config.api_key = std::move(*token);  // a secret: handed over, never logged
  config.request_timeout = std::chrono::seconds(60);
  config.disable_cache_prompt = true;
  return adapter(std::move(config));
}

// Text and runtime are taken by value, so the coroutine owns them while it is suspended.
boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, BridgeError>> runtime_tokenize(
    RuntimePtr runtime, std::string text) {
  if (!runtime) co_return std::unexpected(BridgeError::make<BridgeError::Kind::NoEngine>());
  auto ids = co_await runtime->tokenize(text);
  if (!ids)
    co_return std::unexpected(BridgeError::make<BridgeError::Kind::Engine>(std::move(ids.error())));
  co_return std::move(*ids);
}

boost::asio::awaitable<std::expected<std::string, BridgeError>> runtime_detokenize(
    RuntimePtr runtime, std::vector<std::uint32_t> ids) {
  if (!runtime) co_return std::unexpected(BridgeError::make<BridgeError::Kind::NoEngine>());
  auto text = co_await runtime->detokenize(ids);
  if (!text)
    co_return std::unexpected(
        BridgeError::make<BridgeError::Kind::Engine>(std::move(text.error())));
  co_return std::move(*text);
}

boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, BridgeError>>
runtime_propose_window(RuntimePtr runtime, std::string profile_id,
                       std::vector<std::uint32_t> prefix, std::uint32_t n) {
  if (!runtime) co_return std::unexpected(BridgeError::make<BridgeError::Kind::NoEngine>());
  // A proposal needs a handle, so the profile is loaded on each call; Load and Propose errors tell
  // which step failed.
  auto handle = co_await runtime->load(profile_id);
  if (!handle)
    co_return std::unexpected(
        BridgeError::make<BridgeError::Kind::Load>(std::move(handle.error())));
  auto drafted = co_await runtime->propose(*handle, prefix, n);
  if (!drafted)
    co_return std::unexpected(
        BridgeError::make<BridgeError::Kind::Propose>(std::move(drafted.error())));
  co_return std::move(*drafted);
}

}  // namespace corvane_node
