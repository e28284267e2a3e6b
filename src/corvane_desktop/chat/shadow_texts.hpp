/*
 * Holds the strings that shadow.cpp writes into its telemetry lines, plus the store's file name;
 * log readers match on them, so a changed value breaks that match.
 */
#pragma once
// Event names and fixed values of the shadow lines of a chat turn.

#include <string_view>

namespace corvane_desktop::chat::shadow_texts {

inline constexpr std::string_view kEventDecision = "sched.shadow.decision";
inline constexpr std::string_view kEventRealized = "sched.shadow.realized";
inline constexpr std::string_view kEventPolicy = "sched.shadow.policy";
inline constexpr std::string_view kEventSwarmError = "chat.swarm.error";

inline constexpr std::string_view kTracePrefix = "shadow-";
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kUnmeasured = "unmeasured";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kFailed = "failed";
// Fills the "decision" field when the decision yields no JSON text, so the field still parses as
// an object.
inline constexpr std::string_view kEmptyJson = "{}";
inline constexpr std::string_view kPhaseMetricsOpen = "metrics_open";
inline constexpr std::string_view kStateFile = "state.sqlite";

}  // namespace corvane_desktop::chat::shadow_texts
