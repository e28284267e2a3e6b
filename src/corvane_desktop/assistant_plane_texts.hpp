/*
 * Holds the fixed wording that a turn of the assistant needs, from the system message and the
 * endpoint through transport failures and gap words to the lines shown on the page. The strings
 * are compile-time views of literals, so they need no set-up and stay valid for the whole run. A
 * text with {} is a format pattern for one argument. The system prompt also has braces, but they
 * are literal JSON, so it must not go through the formatter. The gap words are found by position,
 * so reordering them changes their meaning.
 */
#pragma once
// Fixed texts of the assistant's turn driver, its gateway transport, the desktop plane and the
// assistant commands.

#include <array>
#include <string_view>

namespace corvane_desktop::app::assistant::texts {

// The system message of every request to the hosted model (one line, no trailing newline).
inline constexpr std::string_view kSystemPrompt =
    "You are the setup and troubleshooting assistant of a decentralized inference swarm desktop "
    "app, running as the user's OWN hosted model on their own machine. You receive machine and "
    "setup metadata (a hardware profile, model-catalog rows, and status labels and counts) plus "
    "this conversation \u2014 never the user's swarm conversations, serving content, or secrets. "
    "Help with model choice for this machine, installation, and troubleshooting. Say \"I don't "
    "know\" when unsure. Never invent product behavior, version numbers, settings, or protocol "
    "rules; answer those only from the context block you are given. This app's deterministic "
    "rules decide everything \u2014 your advice never changes any decision and you must not claim "
    "otherwise. Reply with ONE JSON object exactly of the shape "
    "{\"schema\":\"advisory-assistant/v1\",\"conversation_id\":\"<echo the given "
    "conversation_id>\",\"turn\":<echo the given turn number>,\"reply\":\"<plain-text answer for "
    "the user>\",\"hints\":[{\"type\":\"triage_summary|catalog_note|digest\",\"target\":\"fleet "
    "or a 16-hex profile prefix\",\"confidence\":\"low|medium|high\",\"rationale\":\"short "
    "display text\"}]} where hints may be an empty array. The reply is display-only plain text.";

// ---- transport
inline constexpr std::string_view kRefuseNonLoopback =
    "the assistant backing is the LOCAL gateway; refusing non-loopback {}";
// Takes the address with its port; the scheme and the path are fixed.
inline constexpr std::string_view kEndpoint = "http://{}/v1/chat/completions";
inline constexpr std::string_view kEnvelope = "gateway envelope: {}";
// For an envelope without content; it takes no argument, unlike the pattern above, which needs the
// cause.
inline constexpr std::string_view kEnvelopeNoContent = "gateway envelope: no content";
inline constexpr std::string_view kFailureTimeout = "the assistant request timed out";
inline constexpr std::string_view kFailureStatus = "the gateway answered HTTP {}";
inline constexpr std::string_view kFailureOversized = "the gateway's answer exceeds the response cap";

// ---- the reply object
inline constexpr std::string_view kReplySchema = "advisory-assistant/v1";
// Not among the hint types the system prompt offers, which are triage_summary, catalog_note and
// digest.
inline constexpr std::string_view kTuningHint = "tuning_hint";

// ---- gap words, by index
inline constexpr std::array<std::string_view, 12> kGapWords = {
    "disabled", "not_hosting",        "no_config", "cap_reached", "empty_after_redaction",
    "timeout",  "http_error",         "response_oversized",       "schema",
    "late",     "rate_limited",       "request_oversized"};

// ---- telemetry
inline constexpr std::string_view kEventTurnSent = "assistant.turn.sent";
inline constexpr std::string_view kEventTurnGap = "assistant.turn.gap";
inline constexpr std::string_view kReasonContextDropped = "context_dropped";
inline constexpr std::string_view kNoConversation = "none";

// ---- the desktop plane and the commands
inline constexpr std::string_view kReplyCut = "\u2026[truncated]";
// Takes a gap word: "not_hosting" makes the line end in "(not_hosting).".
inline constexpr std::string_view kStaticLine =
    "Built-in help \u2014 the model-backed assistant is off/unavailable ({}).";
inline constexpr std::string_view kChip =
    "Hosted-model assistant \u2014 your machine's model answers; this app's rules decide.";
// Page events are written with hyphens and telemetry events with dots. Listeners match the exact
// name, so a change here has to be made on their side too.
inline constexpr std::string_view kEventNameTurn = "assistant-turn";
inline constexpr std::string_view kEventNameReset = "assistant-reset";
inline constexpr std::string_view kOsWord = "linux";

}  // namespace corvane_desktop::app::assistant::texts
