#pragma once
// Fixed texts of the setup assistant: its vocabulary, gate, configuration and hints, the turn
// driver, the gateway transport, and the panel's answers with their page events.

#include <array>
#include <string_view>

namespace corvane_node::advisory::texts {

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

// Where the prompt places the model, and what a plane on a hosted cloud profile says there
// instead: the provider's model answers, and it must not tell the user otherwise.
inline constexpr std::string_view kPromptOwnMachine =
    "running as the user's OWN hosted model on their own machine.";
inline constexpr std::string_view kPromptCloud =
    "running as the user's hosted cloud profile: a cloud provider's model, reached through its "
    "API because the user allowed it, not a model on their own machine.";

// ---- transport
inline constexpr std::string_view kRefuseNonLoopback =
    "the assistant backing is the LOCAL gateway; refusing non-loopback {}";
inline constexpr std::string_view kEndpoint = "http://{}/v1/chat/completions";
inline constexpr std::string_view kEnvelope = "gateway envelope: {}";
inline constexpr std::string_view kEnvelopeNoContent = "gateway envelope: no content";
inline constexpr std::string_view kFailureTimeout = "the assistant request timed out";
inline constexpr std::string_view kFailureStatus = "the gateway answered HTTP {}";
inline constexpr std::string_view kFailureOther = "{}";
inline constexpr std::string_view kFailureOversized =
    "the gateway's answer exceeds the response cap";

// ---- the reply object
inline constexpr std::string_view kReplySchema = "advisory-assistant/v1";
inline constexpr std::string_view kTuningHint = "tuning_hint";

// ---- gap words, by index
inline constexpr std::array<std::string_view, 12> kGapWords = {
    "disabled",    "not_hosting",           "no_config",
    "cap_reached", "empty_after_redaction", "timeout",
    "http_error",  "response_oversized",    "schema",
    "late",        "rate_limited",          "request_oversized"};

// Why a plane that rides a cloud profile is not asked: the user has not allowed it.
inline constexpr std::string_view kCloudNotAllowed = "cloud_not_allowed";

// ---- telemetry
inline constexpr std::string_view kEventTurnSent = "assistant.turn.sent";
inline constexpr std::string_view kEventTurnGap = "assistant.turn.gap";
inline constexpr std::string_view kReasonContextDropped = "context_dropped";
inline constexpr std::string_view kNoConversation = "none";

// ---- the plane and the panel's answers
inline constexpr std::string_view kReplyCut = "\u2026[truncated]";
inline constexpr std::string_view kStaticLine =
    "Built-in help \u2014 the model-backed assistant is off/unavailable ({}).";
inline constexpr std::string_view kChip =
    "Hosted-model assistant \u2014 your machine's model answers; this app's rules decide.";
inline constexpr std::string_view kEventNameTurn = "assistant-turn";
inline constexpr std::string_view kEventNameReset = "assistant-reset";
inline constexpr std::string_view kOsWord = "linux";

// ---- the vocabulary, gate, configuration and hints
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

}  // namespace corvane_node::advisory::texts
