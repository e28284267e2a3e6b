// The vocabulary in which the node runs one chat request, whatever runs it: the request record,
// the events of a run, the failures of a start and the profiles the gateway serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_gateway/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_gateway {

struct NormalizedMessage {
  std::string role;
  std::string content;
  friend bool operator==(const NormalizedMessage&, const NormalizedMessage&) = default;
};

// A request that is complete and inside every limit. Copies are deep: a consumer that tries a
// request more than once hands each attempt its own copy.
struct NormalizedRequest {
  std::string request_id;
  std::string model;
  std::vector<NormalizedMessage> messages;
  float temperature = 1.0F;
  float top_p = 1.0F;
  std::uint32_t top_k = 40;
  std::uint32_t max_tokens = 1;
  std::uint32_t deadline_ms = 120000;
  std::optional<std::uint64_t> seed;
  bool stream = false;
  std::optional<std::string> capability_token;
  friend bool operator==(const NormalizedRequest&, const NormalizedRequest&) = default;
};

enum class FinishReason : std::uint8_t { Stop, Length, Cancelled, Error };

// "Stop", "Length", ...
std::string_view debug_name(FinishReason reason);
// "stop", "length", ...: what replies and peers carry.
std::string_view word(FinishReason reason);

struct AcceptedEvent {
  std::uint32_t queue_position = 0;
  std::uint64_t eta_ms = 0;
  friend bool operator==(const AcceptedEvent&, const AcceptedEvent&) = default;
};
struct TokenEvent {
  std::string text;
  std::uint32_t index = 0;
  friend bool operator==(const TokenEvent&, const TokenEvent&) = default;
};
struct UsageEvent {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  double prefill_ms = 0.0;
  double decode_ms = 0.0;
  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};
struct DoneEvent {
  FinishReason reason = FinishReason::Stop;
  friend bool operator==(const DoneEvent&, const DoneEvent&) = default;
};
struct ErrorEvent {
  std::string code;
  bool retryable = false;
  std::optional<std::uint32_t> server_interrupted_after;
  // The cause in words, already redacted and cut (the engine's own error text); may be empty.
  std::string detail{};
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

using ExecutorEvent = std::variant<AcceptedEvent, TokenEvent, UsageEvent, DoneEvent, ErrorEvent>;

// Why a run failed to start. The detail is the Retryable peer hint (the peer the run may try
// again elsewhere than, when the executor knows one) or the Fatal error code the client sees.
struct ExecutorErrorSpec {
  enum class Kind : std::uint8_t { NoPeer, Retryable, Fatal };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NoPeer, texts::kNoPeer},
      {Kind::Retryable, texts::kRetryable},
      {Kind::Fatal, texts::kFatal},
  };
  static constexpr Kind detail_kinds[] = {Kind::Fatal};
  using Detail = std::optional<std::string>;
};
using ExecutorError = platform::error::Error<ExecutorErrorSpec>;

// A Retryable error, with the peer hint shown in debug form and kept as the detail.
ExecutorError retryable_error(std::optional<std::string> hint = std::nullopt);

// An optional text in debug form: Some("text") with backslash escapes, or None.
std::string debug_option(const std::optional<std::string>& text);

// The events of one run. Dropping the stream is the consumer's only way to end its interest in
// the run; the producer notices and stops.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event; std::nullopt once the run's producer has finished and all was read.
  virtual boost::asio::awaitable<std::optional<ExecutorEvent>> next() = 0;
  // An event that is already there, taken without waiting; std::nullopt when none is (or the
  // stream cannot tell), and next() then waits for it.
  virtual std::optional<ExecutorEvent> ready() { return std::nullopt; }
};
using EventStreamPtr = std::unique_ptr<EventStream>;

// Runs chat requests; shared by everyone who uses it and callable from any thread at once.
class InferenceExecutor {
 public:
  virtual ~InferenceExecutor() = default;
  virtual boost::asio::awaitable<std::expected<EventStreamPtr, ExecutorError>> execute(
      NormalizedRequest request) = 0;
};

struct ModelInfo {
  std::string id;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

class ProfileProvider {
 public:
  virtual ~ProfileProvider() = default;
  // A new list, owned by the caller, in the provider's order.
  virtual std::vector<ModelInfo> list() const = 0;
};

// A fixed list of profiles; read only, so it needs no lock.
class StaticProfiles final : public ProfileProvider {
 public:
  explicit StaticProfiles(std::vector<ModelInfo> items) : profiles(std::move(items)) {}
  std::vector<ModelInfo> list() const override { return profiles; }

  const std::vector<ModelInfo> profiles;
};

}  // namespace corvane_gateway
