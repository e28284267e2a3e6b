// The engine module: its error type and the check of an engine bundle against the pin document.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_runtime/pins.hpp"
#include "platform/format/to_string.hpp"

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

using corvane_runtime::pins::kPlatformKey;
using corvane_runtime::pins::PinnedEngine;
using corvane_runtime::pins::PlatformPins;
using corvane_runtime::pins::read_runtime_pins;
using corvane_runtime::pins::RuntimePins;
using corvane_runtime::pins::VariantPins;

// Verifies the bundle in the directory of `exe` against the embedded pin document. `variant`
// absent selects the platform's own file set. Blocks on file reads and hashing.
std::expected<PinnedEngine, EngineError> verify_engine_variant(
    const std::filesystem::path& exe, const std::optional<std::string>& variant);

// The same check against a given document and platform key (tests use altered documents).
std::expected<PinnedEngine, EngineError> verify_engine_variant_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant);

}  // namespace corvane_node::engine
