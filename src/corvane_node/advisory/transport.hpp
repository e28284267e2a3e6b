#pragma once
// How the setup assistant reaches the model: only through this node's own loopback
// chat-completions gateway, so the answer comes from the model the user hosts and nothing leaves
// the machine. The transport sends, caps the answer while reading it and hands back the assistant
// message text unexamined; judging that text is the plane's job.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_node/advisory/texts.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"

namespace corvane_node::advisory {

// Why a send produced no answer text.
struct TransportFailureSpec {
  enum class Kind : std::uint8_t { Timeout, HttpStatus, Oversized, Other };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Timeout, texts::kFailureTimeout},
      {Kind::HttpStatus, texts::kFailureStatus},  // the status, kept as the cause
      {Kind::Oversized, texts::kFailureOversized},
      {Kind::Other, texts::kFailureOther},  // the lower text, the detail
  };
  static constexpr Kind detail_kinds[] = {Kind::Other};
  using Causes = platform::error::Causes<std::uint16_t>;
};
using TransportFailure = platform::error::Error<TransportFailureSpec>;

// One request of the plane.
struct AdvisoryRequest {
  std::string body;  // the plane's compact JSON request body, sent as the user message
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_response_bytes = 0;
  std::optional<std::string> system_prompt;  // none: the built-in prompt
  std::uint32_t max_completion_tokens = 0;
};

using SendResult = std::expected<std::vector<std::uint8_t>, TransportFailure>;

class AdvisoryTransport {
 public:
  virtual ~AdvisoryTransport() = default;
  virtual std::string describe() const = 0;
  // The answer text's bytes. Both the transport and the request must outlive the wait;
  // abandoning the wait abandons the exchange.
  virtual boost::asio::awaitable<SendResult> send(const AdvisoryRequest& request) const = 0;
};

// `ms` as a time-out the clocks can add without overflowing (at most ten years).
std::chrono::milliseconds bounded_timeout(std::uint64_t ms);

// The HTTP client of every gateway transport: the DNS-over-HTTPS resolver installed, redirects
// handed back as they are, no client-wide time-out (each request sets its own).
std::expected<platform::http::Client, platform::http::HttpError> pinned_client();

// Why a local gateway transport was not made: the address is not loopback (the detail), or the
// pinned client could not be made (its error kept as the cause).
struct GatewaySetupErrorSpec {
  enum class Kind : std::uint8_t { NonLoopback, Client };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NonLoopback, texts::kRefuseNonLoopback},
      {Kind::Client, texts::kFailureOther},
  };
  static constexpr Kind detail_kinds[] = {Kind::NonLoopback};
  using Causes = platform::error::Causes<platform::http::HttpError>;
};
using GatewaySetupError = platform::error::Error<GatewaySetupErrorSpec>;

class LocalGatewayTransport final : public AdvisoryTransport {
 public:
  // Refuses any address but 127.0.0.0/8 and ::1.
  static std::expected<std::shared_ptr<LocalGatewayTransport>, GatewaySetupError> create(
      const boost::asio::ip::tcp::endpoint& gateway, std::string model);

  std::string describe() const override;
  boost::asio::awaitable<SendResult> send(const AdvisoryRequest& request) const override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  LocalGatewayTransport(platform::http::Client http, std::string endpoint, std::string model)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), model_(std::move(model)) {}
  platform::http::Client http_;
  std::string endpoint_;
  std::string model_;
};

}  // namespace corvane_node::advisory
