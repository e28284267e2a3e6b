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

#include "platform/http/client.hpp"

namespace corvane_node::advisory {

// Why a send produced no answer text.
class TransportFailure {
 public:
  enum class Kind : std::uint8_t { Timeout, HttpStatus, Oversized, Other };

  static TransportFailure timeout() { return TransportFailure(Kind::Timeout, 0, {}); }
  static TransportFailure http_status(std::uint16_t status) {
    return TransportFailure(Kind::HttpStatus, status, {});
  }
  static TransportFailure oversized() { return TransportFailure(Kind::Oversized, 0, {}); }
  static TransportFailure other(std::string text) {
    return TransportFailure(Kind::Other, 0, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  std::uint16_t status() const noexcept { return status_; }
  const std::string& text() const noexcept { return text_; }

  std::string to_string() const;
  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;

 private:
  TransportFailure(Kind k, std::uint16_t status, std::string text)
      : kind_(k), status_(status), text_(std::move(text)) {}
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
};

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

class LocalGatewayTransport final : public AdvisoryTransport {
 public:
  // Refuses any address but 127.0.0.0/8 and ::1.
  static std::expected<std::shared_ptr<LocalGatewayTransport>, std::string> create(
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
