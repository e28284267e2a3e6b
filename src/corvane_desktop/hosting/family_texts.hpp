/*
 * Holds the fixed strings of the family tier, which the composition and the status record use for
 * reasons, details and event names. Several of them reach log lines and the JSON status, and the
 * tests compare those literally, so changing a string changes output and not only wording. Texts
 * containing {} are format patterns and must keep that placeholder.
 */
#pragma once
// Texts of the family tier: the pinned prompt, the status reasons and details, and its events.

#include <string_view>

namespace corvane_desktop::hosting::texts::family {

// ---- the prompt pin
inline constexpr std::string_view kPrompt =
    "You are serving a Corvane cooperative verification session. Continue the given context "
    "exactly as this model normally would.";
inline constexpr std::string_view kPromptVersion = "family-prompt-v1";
inline constexpr std::string_view kPinFile = "family-prompt-tokens.txt";
inline constexpr std::string_view kPinPartExtension = ".part";
// The ChatML markers that open and close a system message; the line breaks are part of the text.
inline constexpr std::string_view kSystemOpen = "<|im_start|>system\n";
inline constexpr std::string_view kSystemClose = "<|im_end|>\n";
inline constexpr std::string_view kProvenanceFile = "file";
// Repeats the value of kPromptVersion by hand, so a new version has to be entered in both places.
inline constexpr std::string_view kProvenanceAuto = "auto family-prompt-v1";
inline constexpr std::string_view kProvenanceAutoField = "auto";
inline constexpr std::string_view kPinnedTokenizer = "pinned tokenizer: {}";
inline constexpr std::string_view kPinnedTokenizerEmpty = "pinned tokenizer returned an empty prompt";
inline constexpr std::string_view kPinNotParsable =
    "present pin file is not strictly parsable \u2014 left untouched (fail-closed)";
// A failed pin write shows the system's text alone.
inline constexpr std::string_view kPinIo = "{}";
inline constexpr std::string_view kPinUnreadable = "pin file unreadable: {}";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// ---- the status
inline constexpr std::string_view kOn = "on";
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kCarriageOn =
    "This computer carries other users' conversations (as token ids it can read) through family "
    "verification. On by default \u2014 you can turn it off, and requesting peers are refused "
    "honestly when you do.";
inline constexpr std::string_view kCarriageOff =
    "This computer is set NOT to carry other users' conversations through family verification "
    "\u2014 requesting peers are refused honestly (content_carriage_refused).";

// Reasons of the composition, in the order its checks run.
inline constexpr std::string_view kReasonIdentity = "verifier_identity_unavailable";
// Used when the governor's task itself fails and there is no verdict; kReasonCeiling is for a
// verdict that was reached and says no.
inline constexpr std::string_view kReasonGovernor = "governor_unavailable";
inline constexpr std::string_view kReasonCeiling = "resource_ceiling";
inline constexpr std::string_view kReasonUnpinned = "family_prompt_unpinned";
inline constexpr std::string_view kReasonBridge = "engine_bridge_failed";
inline constexpr std::string_view kGovernorTaskFailed = "resource governor task failed: {}";
// The placeholder receives the searched directories, joined by commas.
inline constexpr std::string_view kNoCapiBundle =
    "no C-API engine bundle among {} \u2014 the family engine needs a pinned bundle with the "
    "C-API library";
inline constexpr std::string_view kEngineLoadFailed = "engine load task failed: {}";
inline constexpr std::string_view kLeasePath = "presented_at_session_open";

// ---- events
inline constexpr std::string_view kEventPin = "family.pin";
// Shared by every refusal of the composition; the event's "reason" field tells them apart.
inline constexpr std::string_view kEventFallback = "family.fallback";
inline constexpr std::string_view kEventEngineReady = "family.engine_ready";
inline constexpr std::string_view kEventEnabled = "family.enabled";

}  // namespace corvane_desktop::hosting::texts::family
