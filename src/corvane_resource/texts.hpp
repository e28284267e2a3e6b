/*
 * Supplies fixed wording as compile-time string views, so using one needs no allocation or
 * start-up order, together with one percentage constant. Texts with braces are format patterns
 * filled by position: the number and order of their slots are a contract with the call that
 * formats them. Texts that begin with a space are suffixes made to follow a detail line directly.
 */
#pragma once
// The resource component's own texts: error texts, reason codes and the governor's detail lines.

#include <array>
#include <string_view>

namespace corvane_resource::texts {

// ---- sampling
// The system's own text of a failed read.
inline constexpr std::string_view kSystemText = "{}";
inline constexpr std::string_view kMeminfoParseFailed = "meminfo parse failed";
inline constexpr std::string_view kMemTotal = "MemTotal";
inline constexpr std::string_view kMemAvailable = "MemAvailable";
inline constexpr std::string_view kProcessorPrefix = "processor";

// ---- the governor: reason codes and detail texts, in the order of DegradeReason::Kind
inline constexpr std::array<std::string_view, 6> kReasonCodes = {
    "weights_not_positive", "ram_unobservable", "vram_unobservable",
    "vram_total_unknown",   "ram_ceiling",      "vram_ceiling"};
// Stands apart from the six-entry table, so indexing that table cannot yield it.
inline constexpr std::string_view kReasonUnknown = "unknown";
inline constexpr std::string_view kWeightsNotPositive =
    "added weights bytes is zero \u2014 not a valid admission request";
inline constexpr std::string_view kRamUnobservable =
    "system RAM usage unobservable \u2014 the {}% ceiling cannot be enforced; degrading (fail "
    "closed, never a guessed pass)";
inline constexpr std::string_view kVramUnobservable =
    "VRAM usage unobservable while the added copy lands in VRAM \u2014 the {}% ceiling cannot be "
    "enforced; degrading (fail closed)";
inline constexpr std::string_view kVramTotalUnknown =
    "total VRAM unknown (no GPU geometry) while the added copy lands in VRAM \u2014 the {}% "
    "ceiling cannot be enforced; degrading (fail closed)";
// Five slots in this order: projected, the figure after the slash, percent, in use, copy. The
// projected figure is the sum of the last two, so 6000 MB in use and a 2000 MB copy read as 8000.
inline constexpr std::string_view kRamCeiling =
    "system RAM: projected {}/{} MB would pass the {}% ceiling ({} MB in use + the verify "
    "engine's {} MB copy)";
inline constexpr std::string_view kVramCeiling =
    "VRAM: projected {}/{} MB would pass the {}% ceiling ({} MB in use + the verify engine's {} "
    "MB copy)";

// Takes the first three arguments of the matching ceiling text, without the breakdown.
inline constexpr std::string_view kRamStaysUnder =
    "system RAM: projected {}/{} MB stays under the {}% ceiling";
inline constexpr std::string_view kVramStaysUnder =
    "VRAM: projected {}/{} MB stays under the {}% ceiling";
inline constexpr std::string_view kDetailSeparator = "; ";
inline constexpr std::string_view kGapNote =
    " [gap: KV/context overhead not modeled \u2014 projection is weights-only]";
// The megabyte figure goes in first, then the mechanism that armed the cap.
inline constexpr std::string_view kEnforcementArmed =
    " [enforcement: {} MB tree commit cap armed via {}]";
inline constexpr std::string_view kEnforcementNot = " [enforcement: {}]";

inline constexpr std::string_view kGapKvUnmodeled = "kv_unmodeled";

// ---- enforcement outcomes
inline constexpr std::string_view kNotEnforcedNoAdmission = "not_enforced_no_admission";
inline constexpr std::string_view kNotEnforcedOptedOut = "not_enforced_caller_opted_out";
inline constexpr std::string_view kNotEnforcedCapUnderflow = "not_enforced_cap_underflow";
inline constexpr std::string_view kNotEnforcedUnsupported = "not_enforced_unsupported_platform";

// A whole percent: 70 of a 16000 MB total is 11200 MB.
inline constexpr unsigned kCeilingPercent = 70;

}  // namespace corvane_resource::texts
