#include "corvane_runtime/runtime.hpp"

#include <cmath>
#include <ostream>

#include "corvane_runtime/digest.hpp"
#include "corvane_runtime/texts.hpp"
#include "platform/json/quote.hpp"

namespace corvane_runtime {

std::string TaskId::to_string() const {
  return fmt::format(texts::kTaskId, value);
}

bool SamplingParams::is_default() const {
  return temperature == 1.0F && top_p == 1.0F && top_k == 40 && !seed.has_value();
}

KvCommitment KvCommitment::make(std::uint32_t start, std::span<const std::uint32_t> tokens) {
  const auto end = static_cast<std::uint32_t>(start + static_cast<std::uint32_t>(tokens.size()));
  std::vector<std::uint8_t> input;
  input.reserve(8 + 4 * tokens.size());
  auto put = [&input](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
      input.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  put(start);
  put(end);
  for (auto t : tokens) {
    put(t);
  }
  return KvCommitment{digest::sha256_hex(input), start, end};
}

RuntimeError RuntimeError::unsupported(std::string text) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Unsupported;
  e.text = std::move(text);
  return e;
}
RuntimeError RuntimeError::http(std::string text) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Http;
  e.text = std::move(text);
  return e;
}
RuntimeError RuntimeError::timeout(std::uint64_t after_ms) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Timeout;
  e.number = after_ms;
  return e;
}
RuntimeError RuntimeError::api(std::uint16_t status, std::string code, std::string message) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Api;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}
RuntimeError RuntimeError::malformed_response(std::string text) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::MalformedResponse;
  e.text = std::move(text);
  return e;
}
RuntimeError RuntimeError::invalid_profile(std::string profile_id) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::InvalidProfile;
  e.text = std::move(profile_id);
  return e;
}
RuntimeError RuntimeError::token_out_of_range(std::uint32_t id) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::TokenOutOfRange;
  e.number = id;
  return e;
}
RuntimeError RuntimeError::cancelled(TaskId task) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Cancelled;
  e.number = task.value;
  return e;
}
RuntimeError RuntimeError::not_loaded(std::uint64_t handle) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::NotLoaded;
  e.number = handle;
  return e;
}
RuntimeError RuntimeError::invalid_descriptor(std::string text) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::InvalidDescriptor;
  e.text = std::move(text);
  return e;
}

std::string RuntimeError::to_string() const {
  switch (kind) {
    case RuntimeErrorKind::Unsupported:
      return fmt::format(texts::kErrUnsupported, text);
    case RuntimeErrorKind::Http:
      return fmt::format(texts::kErrHttp, text);
    case RuntimeErrorKind::Timeout:
      return fmt::format(texts::kErrTimeout, number);
    case RuntimeErrorKind::Api:
      return fmt::format(texts::kErrApi, status, code, message);
    case RuntimeErrorKind::MalformedResponse:
      return fmt::format(texts::kErrMalformedResponse, text);
    case RuntimeErrorKind::InvalidProfile:
      return fmt::format(texts::kErrInvalidProfile, text);
    case RuntimeErrorKind::TokenOutOfRange:
      return fmt::format(texts::kErrTokenOutOfRange, number);
    case RuntimeErrorKind::Cancelled:
      return fmt::format(texts::kErrCancelled, TaskId{number}.to_string());
    case RuntimeErrorKind::NotLoaded:
      return fmt::format(texts::kErrNotLoaded, number);
    case RuntimeErrorKind::InvalidDescriptor:
      return fmt::format(texts::kErrInvalidDescriptor, text);
  }
  return {};
}

void PrintTo(const RuntimeError& error, std::ostream* os) {
  *os << error.to_string();
}

std::expected<RuntimeDescriptor, RuntimeError> RuntimeDescriptor::make(std::string engine,
                                                                       std::string version,
                                                                       std::string build_hash) {
  if (version.empty()) {
    return std::unexpected(RuntimeError::invalid_descriptor(std::string(texts::kVersionEmpty)));
  }
  bool ok = build_hash.size() == 64;
  for (char c : build_hash) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) {
    return std::unexpected(RuntimeError::invalid_descriptor(
        fmt::format(texts::kBuildHashShape, platform::json::debug_quote(build_hash))));
  }
  return RuntimeDescriptor{std::move(engine), std::move(version), std::move(build_hash)};
}

}  // namespace corvane_runtime
