// The loopback chat-completions gateway: router state, routes, handlers and the listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_gateway/executor.hpp"
#include "corvane_gateway/reply.hpp"
#include "platform/error/error.hpp"
#include "platform/http/server.hpp"

namespace corvane_gateway::http {

// Shared by every request; each copy holds one more reference to each member.
struct GatewayState {
  std::shared_ptr<InferenceExecutor> executor;
  std::shared_ptr<const ProfileProvider> profiles;
  // True while the node's engine is gone for good; the model list then says so (503).
  std::function<bool()> engine_gone{};
};

// Why the gateway could not listen; the detail is the refused address or the system's text.
struct GatewayErrorSpec {
  enum class Kind : std::uint8_t { NonLoopback, Io };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NonLoopback, texts::kNonLoopback},
      {Kind::Io, texts::kGatewayIo},
  };
  static constexpr Kind detail_kinds[] = {Kind::NonLoopback, Kind::Io};
};
using GatewayError = platform::error::Error<GatewayErrorSpec>;

using platform::http::ServerResponse;

// A JSON error reply {"error":{"code","message","retryable"}}.
ServerResponse cvp_error(std::uint16_t status, std::string_view code, std::string_view message,
                         bool retryable);

// {"created":0,"id","object":"model","owned_by":"corvane"}.
boost::json::object model_entry(const ModelInfo& info);

ServerResponse list_models(const GatewayState& state);

boost::asio::awaitable<ServerResponse> chat_completions(GatewayState state, std::string body,
                                                        ClientGone gone = {});

boost::asio::awaitable<ServerResponse> json_response(std::shared_ptr<InferenceExecutor> executor,
                                                     NormalizedRequest request,
                                                     std::optional<std::string> clamped,
                                                     ClientGone gone = {});

boost::asio::awaitable<ServerResponse> stream_response(std::shared_ptr<InferenceExecutor> executor,
                                                       NormalizedRequest request,
                                                       std::optional<std::string> clamped);

// True when a request may come from a browser page or another host's name: a Host that is not
// a loopback name, or an Origin that is not a loopback origin. Absent headers pass.
bool foreign_request(std::optional<std::string_view> host, std::optional<std::string_view> origin);

// GET /v1/models and POST /v1/chat/completions, nothing else.
platform::http::Router build_router(GatewayState state);

// The gateway's listener on a loopback address (address reuse, the system's largest backlog, at
// most kMaxConnections served at once, kHeadTimeout for a request head); `port` 0 lets
// the system choose.
class Gateway {
 public:
  // Listens at once and serves `state` after start().
  static std::expected<Gateway, GatewayError> bind(boost::asio::any_io_executor executor,
                                                   std::string_view address, std::uint16_t port,
                                                   GatewayState state);
  // Only the listener: connections wait in its queue until serve().
  static std::expected<Gateway, GatewayError> listen(boost::asio::any_io_executor executor,
                                                     std::string_view address, std::uint16_t port);
  std::uint16_t port() const { return server_.port(); }
  void start();
  // Builds the routes over `state` and starts answering.
  void serve(GatewayState state);
  // Stops accepting and lets open requests, streamed replies included, finish for up to
  // `grace`.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace) {
    return server_.shutdown(grace);
  }

 private:
  explicit Gateway(platform::http::Server server) : server_(std::move(server)) {}
  platform::http::Server server_;
  std::optional<GatewayState> state_;  // what start() serves
};

}  // namespace corvane_gateway::http
