/*
 * Keeps the shadow ranking's label, environment variable names and warning formats as compile-time
 * views of string literals. In the warnings the first placeholder takes the name and the second
 * the value, so callers must pass them in that order.
 */
#pragma once
// Texts of the scheduler's shadow ranking.

#include <string_view>

namespace corvane_scheduler::texts {

inline constexpr std::string_view kShadowLabel = "shadow-no-action";

inline constexpr std::string_view kEnvAdvertisedWeight = "CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT";
inline constexpr std::string_view kEnvMeasuredWeight = "CVP_SHADOW_QUEUE_MEASURED_WEIGHT";
inline constexpr std::string_view kEnvCapMs = "CVP_SHADOW_QUEUE_CAP_MS";

// {name}={quoted text}
inline constexpr std::string_view kWarnNotFinite = "{}={} is not a finite number — default kept";
// {name}={number}
inline constexpr std::string_view kWarnClamped =
    "{}={} outside [0,1] — clamped (untrusted inputs are never amplified)";
inline constexpr std::string_view kWarnNotPositive = "{}={} not positive — default kept";

}  // namespace corvane_scheduler::texts
