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

#include "platform/format/to_string.hpp"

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
  Unsupported,
  Http,
  Timeout,
  Api,
  MalformedResponse,
  InvalidProfile,
  TokenOutOfRange,
  Cancelled,
  NotLoaded,
  InvalidDescriptor,
};

struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::Http;
  std::string text;  // Unsupported, Http, MalformedResponse, InvalidProfile, InvalidDescriptor
  std::uint64_t number =
      0;  // Timeout after_ms, TokenOutOfRange id, Cancelled task, NotLoaded handle
  std::uint16_t status = 0;  // Api
  std::string code;          // Api
  std::string message;       // Api

  static RuntimeError unsupported(std::string text);
  static RuntimeError http(std::string text);
  static RuntimeError timeout(std::uint64_t after_ms);
  static RuntimeError api(std::uint16_t status, std::string code, std::string message);
  static RuntimeError malformed_response(std::string text);
  static RuntimeError invalid_profile(std::string profile_id);
  static RuntimeError token_out_of_range(std::uint32_t id);
  static RuntimeError cancelled(TaskId task);
  static RuntimeError not_loaded(std::uint64_t handle);
  static RuntimeError invalid_descriptor(std::string text);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

struct RuntimeDescriptor {
  std::string engine;
  std::string version;
  std::string build_hash;

  static std::expected<RuntimeDescriptor, RuntimeError> make(std::string engine,
                                                             std::string version,
                                                             std::string build_hash);
};

// Test output shows the text form.
void PrintTo(const RuntimeError& error, std::ostream* os);

}  // namespace corvane_runtime
