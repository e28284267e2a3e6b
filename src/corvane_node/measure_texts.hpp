/*
 * Gives the code that records peer measurements one shared spelling for its strings, as
 * compile-time views of literals that need no setup and stay valid for the whole program.
 */
#pragma once
// Metric keys and event names of the peer metrics.

#include <string_view>

namespace corvane_node::measure_texts {

// ---- the closed key vocabulary; nothing else is ever written to the store
inline constexpr std::string_view kRttP50 = "rtt_p50_ms";
// The value in the name's suffix is its unit, so a change of unit needs a new key rather than a
// new meaning for this one.
inline constexpr std::string_view kRttP95 = "rtt_p95_ms";
inline constexpr std::string_view kRttJitter = "rtt_jitter_ms";
inline constexpr std::string_view kFailureCount = "failure_count";
inline constexpr std::string_view kTtft = "ttft_ms";
inline constexpr std::string_view kItlMean = "itl_mean_ms";
inline constexpr std::string_view kTotal = "total_ms";
// Both rates are per millisecond: 0.5 here is 500 tokens a second.
inline constexpr std::string_view kPrefillRate = "prefill_tokens_per_ms";
inline constexpr std::string_view kDecodeRate = "decode_tokens_per_ms";
inline constexpr std::string_view kAdvertisedQueue = "advertised_queue_ms";
inline constexpr std::string_view kCompletionCount = "completion_count";

// ---- events and metrics
inline constexpr std::string_view kEventRtt = "net.rtt";
inline constexpr std::string_view kEventFailure = "net.failure";
inline constexpr std::string_view kEventCompletion = "net.completion";
inline constexpr std::string_view kEventPersistFailed = "net.metrics.persist_failed";
inline constexpr std::string_view kEventInvalidKey = "net.metrics.invalid_key";
inline constexpr std::string_view kEventStoreUnavailable = "net.metrics.store_unavailable";
inline constexpr std::string_view kMemoryOnly = "memory-only";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kOutcomeOk = "ok:";
inline constexpr std::string_view kOutcomeError = "error:";
// This name begins with the event name "net.rtt", as the two below begin with "net.completion", so
// tell them apart by the whole string, not by prefix.
inline constexpr std::string_view kMetricRttP50 = "net.rtt.p50";
inline constexpr std::string_view kMetricTtft = "net.completion.ttft";
inline constexpr std::string_view kMetricTotal = "net.completion.total";

}  // namespace corvane_node::measure_texts
