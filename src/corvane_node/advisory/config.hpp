#pragma once
// advisory.json: the switch and the fixed limits of the model-backed setup assistant. Edited by
// hand, read each time the assistant plane is built; a missing file means the defaults.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_node/advisory/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_node::advisory {

// Why the assistant's configuration was refused: "advisory config: {}", the text the detail.
struct ConfigErrorSpec {
  enum class Kind : std::uint8_t { Invalid };
  static constexpr platform::error::Text<Kind> table[] = {{Kind::Invalid, texts::kConfigError}};
  static constexpr Kind detail_kinds[] = {Kind::Invalid};
};
using ConfigError = platform::error::Error<ConfigErrorSpec>;

struct AdvisoryConfig {
  bool enabled = true;
  std::uint32_t max_calls_per_day = 300;
  std::uint32_t max_calls_per_hour = 60;
  std::uint32_t max_turns_per_conversation = 40;
  std::uint64_t idle_reset_ms = 900000;
  std::uint32_t history_turns_sent = 12;
  std::uint64_t max_request_bytes = 49152;
  std::uint32_t max_completion_tokens = 1024;
  std::uint64_t request_timeout_ms = 45000;

  friend bool operator==(const AdvisoryConfig&, const AdvisoryConfig&) = default;

  // advisory.json under `data_dir`; the defaults when the file does not exist.
  static std::expected<AdvisoryConfig, ConfigError> load(const std::filesystem::path& data_dir);
  static std::expected<AdvisoryConfig, ConfigError> parse(std::string_view text);
  static std::expected<AdvisoryConfig, ConfigError> from_json(const boost::json::value& value);
};

// The file name under the data directory.
inline constexpr std::string_view kAdvisoryFile = "advisory.json";

}  // namespace corvane_node::advisory
