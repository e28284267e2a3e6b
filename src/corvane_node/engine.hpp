// The engine module: its error type and the check of an engine bundle against the pin document.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_node::engine {

enum class EngineErrorKind : std::uint8_t { PinVerification, Io, Spawn, HealthTimeout, Vocabulary };

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::PinVerification;
  std::string text;            // every case but HealthTimeout
  std::uint64_t after_ms = 0;  // HealthTimeout

  static EngineError pin_verification(std::string text);
  static EngineError io(std::string text);
  static EngineError spawn(std::string text);
  static EngineError health_timeout(std::uint64_t ms);
  static EngineError vocabulary(std::string text);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

struct VariantPins {
  std::string archive_url;
  std::string archive_sha256;
  std::vector<std::string> bundle;
  std::map<std::string, std::string> files;
};

struct PlatformPins {
  std::string binary;
  std::string archive_url;
  std::string archive_sha256;
  std::vector<std::string> bundle;
  std::map<std::string, std::string> files;
  std::map<std::string, VariantPins> variants;
};

struct RuntimePins {
  std::string tag;
  std::string canonical_build_hash;
  std::map<std::string, PlatformPins> platforms;
};

// The platform entry this build verifies.
inline constexpr std::string_view kPlatformKey = "linux-x64";

// Reads a pin document; the error text ends with the line and column of the fault.
std::expected<RuntimePins, std::string> read_runtime_pins(std::string_view document);

struct PinnedEngine {
  std::string tag;
  std::string build_hash;
};

// Verifies the bundle in the directory of `exe` against the embedded pin document. `variant`
// absent selects the platform's own file set. Blocks on file reads and hashing.
std::expected<PinnedEngine, EngineError> verify_engine_variant(
    const std::filesystem::path& exe, const std::optional<std::string>& variant);

// The same check against a given document and platform key (tests use altered documents).
std::expected<PinnedEngine, EngineError> verify_engine_variant_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant);

}  // namespace corvane_node::engine

template <>
struct fmt::formatter<corvane_node::engine::EngineError> : fmt::formatter<std::string_view> {
  auto format(const corvane_node::engine::EngineError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
