#pragma once
// Fixed texts of the telemetry log and the redactor, in one place.

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane_telemetry::texts {

inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";

inline constexpr std::string_view kMemberTs = "ts";
inline constexpr std::string_view kMemberLevel = "level";
inline constexpr std::string_view kMemberEvent = "event";

inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kNodeLogFile = "node.jsonl";
// A background task that ended with an exception: its name and the run time's error text.
inline constexpr std::string_view kEventTaskFailed = "task.failed";
inline constexpr std::string_view kFieldTask = "task";
inline constexpr std::string_view kFieldError = "error";

// The log file that cannot be opened, then the system's reason.
inline constexpr std::string_view kCannotOpen = "cannot open {}: {}";

// Keys whose whole value never reaches a log line; compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 25> kSensitiveKeys = {
    "prompt",   "prompts",     "completion",     "completions",   "messages",
    "message",  "content",     "conversation",   "history",       "response",
    "delta",    "token",       "tokens_text",    "secret",        "api_key",
    "apikey",   "hf_token",    "access_token",   "authorization", "bearer",
    "password", "private_key", "signature_seed", "prompt_tokens", "pin_commitment",
};

// "[REDACTED:{} len={}]" is assembled from these two pieces around the key and the length.
inline constexpr std::string_view kRedactedKeyOpen = "[REDACTED:";
inline constexpr std::string_view kRedactedKeyLen = " len=";
inline constexpr std::string_view kRedactedClose = "]";
inline constexpr std::string_view kTokenArrayMarker = "[REDACTED:TOKEN_ARRAY]";
// "{}…[TRUNCATED]"; the first character is U+2026.
inline constexpr std::string_view kTruncatedSuffix = "\u2026[TRUNCATED]";

inline constexpr std::string_view kHfTokenMarker = "[REDACTED:HF_TOKEN]";
inline constexpr std::string_view kApiKeyMarker = "[REDACTED:API_KEY]";
inline constexpr std::string_view kJwtMarker = "[REDACTED:JWT]";
inline constexpr std::string_view kBearerMarker = "[REDACTED:BEARER]";
inline constexpr std::string_view kHexBlobMarker = "[REDACTED:HEXBLOB]";

inline constexpr std::string_view kHfTokenPrefix = "hf_";
inline constexpr std::string_view kApiKeyPrefix = "sk-";
inline constexpr std::string_view kJwtPrefix = "eyJ";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
// Hexadecimal runs kept as they are: a profile id and a shadow trace, each exactly this long.
inline constexpr std::string_view kProfileIdPrefix = "cvp1:";
inline constexpr std::size_t kProfileIdHexDigits = 64;
inline constexpr std::string_view kShadowTracePrefix = "shadow-";
inline constexpr std::size_t kShadowTraceHexDigits = 32;

}  // namespace corvane_telemetry::texts
