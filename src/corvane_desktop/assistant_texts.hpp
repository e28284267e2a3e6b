#pragma once
// Texts of the setup assistant's vocabulary, gate, configuration and hints.

#include <string_view>

namespace corvane_desktop::app::assistant::texts {

// Defects of the build: the embedded documents are fixed, so these stop the program.
inline constexpr std::string_view kEgressMustParse = "the frozen egress artifact must parse: {}";
inline constexpr std::string_view kClampTableMustParse = "the frozen clamp table must parse";

// advisory.json
inline constexpr std::string_view kConfigError = "advisory config: {}";
inline constexpr std::string_view kConfigAt = "{}: {}";  // path, then the cause
inline constexpr std::string_view kConfigInvalidJson = "invalid JSON: {}";
inline constexpr std::string_view kConfigNotObject = "top level must be a flat JSON object";
inline constexpr std::string_view kConfigNotBoolean = "{} must be a boolean";
inline constexpr std::string_view kConfigNotUnsigned = "{} must be an unsigned integer";
inline constexpr std::string_view kConfigOverflowsU32 = "{} overflows u32";
inline constexpr std::string_view kConfigNotUtf8 = "stream did not contain valid UTF-8";

// Display text of a recorded suggestion (the dashes are U+2014).
inline constexpr std::string_view kSuggestionHead =
    "[assistant \u2014 untrusted, model-derived] {} target={} confidence={}";
inline constexpr std::string_view kSuggestionFleet = "fleet";
inline constexpr std::string_view kSuggestionClamped = " (clamped)";
inline constexpr std::string_view kSuggestionRequiresAdr = " (requires_adr)";
inline constexpr std::string_view kSuggestionRationale = " \u2014 ";
inline constexpr std::string_view kSuggestionTruncated = "\u2026[TRUNCATED]";

}  // namespace corvane_desktop::app::assistant::texts
