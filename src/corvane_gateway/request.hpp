// Reading and checking a chat-completions body into a normalized request with its clamps.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_gateway/executor.hpp"

namespace corvane_gateway::http {

// One value the gateway changed: the request key and the value actually applied.
struct AppliedClamp {
  std::string field;
  std::string value;

  template <typename T>
  static AppliedClamp make(std::string_view field, const T& value) {
    return AppliedClamp{std::string(field), fmt::format("{}", value)};
  }
  friend bool operator==(const AppliedClamp&, const AppliedClamp&) = default;
};

// "field=value, field=value"; nothing for no clamps or a text that cannot be a header value.
std::optional<std::string> clamped_header_value(const std::vector<AppliedClamp>& clamps);

// A request refused before it reaches an executor; answered through cvp_error.
struct Refusal {
  std::uint16_t status = 400;
  std::string code;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Normalized {
  NormalizedRequest request;
  std::vector<AppliedClamp> clamps;
  std::size_t prompt_bytes = 0;
};

// Reads, checks and clamps one body; writes the request's audit lines. `request_id` is drawn
// when empty (tests pass a fixed one).
std::expected<Normalized, Refusal> normalize(std::string_view body, const ProfileProvider& profiles,
                                             std::string request_id = {});

}  // namespace corvane_gateway::http
