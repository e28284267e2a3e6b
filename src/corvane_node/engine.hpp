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

#include "corvane_node/texts.hpp"
#include "corvane_runtime/pins.hpp"
#include "platform/error/error.hpp"

namespace corvane_node::engine {

enum class EngineErrorKind : std::uint8_t { PinVerification, Io, Spawn, HealthTimeout, Vocabulary };

// The detail is the text of every kind but HealthTimeout.
struct EngineErrorSpec {
  using Kind = EngineErrorKind;
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::PinVerification, texts::kEnginePinVerification},
      {Kind::Io, texts::kEngineIo},
      {Kind::Spawn, texts::kEngineSpawn},
      {Kind::HealthTimeout, texts::kEngineHealthTimeout},  // after how many ms
      {Kind::Vocabulary, texts::kEngineVocabulary},
  };
  static constexpr Kind detail_kinds[] = {Kind::PinVerification, Kind::Io, Kind::Spawn,
                                          Kind::Vocabulary};
};
using EngineError = platform::error::Error<EngineErrorSpec>;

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
