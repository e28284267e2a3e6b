// Value types of the engine interface and the component's one error type.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_runtime/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_runtime {

// One task of the engine server; prints as "task-{n}".
struct TaskId {
  std::uint64_t value = 0;
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const TaskId&, const TaskId&) = default;
};

struct ModelHandle {
  std::string profile_id;
  std::uint64_t handle = 0;
  friend bool operator==(const ModelHandle&, const ModelHandle&) = default;
};

struct SamplingParams {
  float temperature = 1.0F;
  float top_p = 1.0F;
  std::uint32_t top_k = 40;
  std::optional<std::uint64_t> seed;

  // All four fields exactly at their defaults: a request for greedy decoding. NaN differs from
  // every value, so it is never greedy by default.
  [[nodiscard]] bool is_default() const;
};

struct KvCommitment {
  std::string hash_hex;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static KvCommitment make(std::uint32_t start, std::span<const std::uint32_t> tokens);
  friend bool operator==(const KvCommitment&, const KvCommitment&) = default;
};

struct RuntimeMetrics {
  double prefill_tokens_per_ms = 0.0;
  double decode_tokens_per_ms = 0.0;
};

struct DecodeToken {
  std::uint32_t id = 0;
  // The token's bytes when the stream names them: a reader can make the text itself instead of
  // asking the engine for it.
  std::optional<std::string> bytes;
};
struct DecodeTimings {
  std::uint64_t prompt_n = 0;
  double prompt_ms = 0.0;
  std::uint64_t predicted_n = 0;
  double predicted_ms = 0.0;
};
using DecodeEvent = std::variant<DecodeToken, DecodeTimings>;

// Cases in their fixed order; other components match on the case, not on the text.
enum class RuntimeErrorKind : std::uint8_t {
  Unsupported,        // the capability
  Http,               // the transport's text
  Timeout,            // after how many ms
  Api,                // the engine's reply, kept as the cause
  MalformedResponse,  // what was wrong
  InvalidProfile,     // the profile id
  TokenOutOfRange,    // the token id
  Cancelled,          // the task
  NotLoaded,          // the handle
  InvalidDescriptor,  // what was wrong
};

// The engine's error reply.
struct ApiReply {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  friend bool operator==(const ApiReply&, const ApiReply&) = default;
};

struct RuntimeErrorSpec {
  using Kind = RuntimeErrorKind;
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Unsupported, texts::kErrUnsupported},
      {Kind::Http, texts::kErrHttp},
      {Kind::Timeout, texts::kErrTimeout},
      {Kind::Api, texts::kErrApi},
      {Kind::MalformedResponse, texts::kErrMalformedResponse},
      {Kind::InvalidProfile, texts::kErrInvalidProfile},
      {Kind::TokenOutOfRange, texts::kErrTokenOutOfRange},
      {Kind::Cancelled, texts::kErrCancelled},
      {Kind::NotLoaded, texts::kErrNotLoaded},
      {Kind::InvalidDescriptor, texts::kErrInvalidDescriptor},
  };
  // The text of these is kept as the detail.
  static constexpr Kind detail_kinds[] = {Kind::Unsupported, Kind::Http, Kind::MalformedResponse,
                                          Kind::InvalidProfile, Kind::InvalidDescriptor};
  using Causes = platform::error::Causes<ApiReply>;
};
using RuntimeError = platform::error::Error<RuntimeErrorSpec>;

// The Api error of an engine reply: its fields displayed, the reply kept as the cause.
RuntimeError api_error(ApiReply reply);

struct RuntimeDescriptor {
  std::string engine;
  std::string version;
  std::string build_hash;

  static std::expected<RuntimeDescriptor, RuntimeError> make(std::string engine,
                                                             std::string version,
                                                             std::string build_hash);
};

}  // namespace corvane_runtime
