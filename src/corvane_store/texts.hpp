#pragma once

// The store's fixed texts: file name, flag keys and error messages.

#include <string_view>

namespace corvane_store {

// File name of the store inside the data directory; callers join it themselves.
inline constexpr std::string_view kStateFileName = "state.sqlite";

// Keys of the per-installation flag rows in `license_acceptances`.
inline constexpr std::string_view kPrivacyGateKey = "privacy-gate";
inline constexpr std::string_view kHostingAutostartKey = "hosting-autostart";

inline constexpr std::string_view kSqliteErrorText = "sqlite error: {}";
// What SQLite's own message would be for statements the store refuses before SQLite runs them.
inline constexpr std::string_view kEmptyStatementText = "empty statement";
inline constexpr std::string_view kSeveralStatementsText = "more than one statement";
inline constexpr std::string_view kNoUserVersionText = "user_version returned no row";
inline constexpr std::string_view kInvalidMetricKeyText =
    "invalid metric key (length {}): empty, >64 bytes, or characters outside [a-z0-9_] \u2014 "
    "the observation-key vocabulary is closed";

// Details of failures that SQLite itself has no message for.
inline constexpr std::string_view kNulInPathText = "path contains a NUL byte at position {}";
inline constexpr std::string_view kColumnTypeText =
    "datatype mismatch: column {} holds {}, expected {}";
inline constexpr std::string_view kUnnumberedParameterText =
    "statement parameter {} is not written as ?{}";

}  // namespace corvane_store
