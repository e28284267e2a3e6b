/*
 * Keeps the fixed words of the chat code in one place as compile-time views, so the roads and
 * labels share one spelling. Some go into labels and replies as they stand, such as the reasons
 * that gate_of picks. Others contain {} and are patterns that need one value filled in before use.
 */
#pragma once
// Texts of the chat surface: label reasons, reply modes, errors and events.

#include <array>
#include <string_view>

namespace corvane_desktop::chat::texts {

// ---- engage label reasons
inline constexpr std::string_view kTemperatureNotGreedy = "temperature_not_greedy";
// gate_of tests the temperature first, so this reason means temperature 0 with no family engine; a
// turn at 0.7 without one reports temperature_not_greedy.
inline constexpr std::string_view kCapiSeamUnavailable = "capi_seam_unavailable";
inline constexpr std::string_view kPredictionInsufficientEvidence = "prediction_insufficient_evidence";
// Becomes the gate's label once the armed road returns nothing; the local reply then carries it.
inline constexpr std::string_view kComposedFailed = "composed_failed_before_first_token";
inline constexpr std::string_view kTurnNotLocal = "turn_not_local";
// The cross check's label when it ran past its bound.
inline constexpr std::string_view kCheckTimedOut = "timed_out";
// Goes with engaged set to true, unlike the other reasons in this group.
inline constexpr std::string_view kMeasurementUnlocked = "measurement_unlocked";

// ---- reply members and modes
inline constexpr std::string_view kModeComposed =
    "composed in-process \u2014 drafted ahead + verified in one pass (greedy)";
inline constexpr std::string_view kModeLocalSingle = "local single";
inline constexpr std::string_view kModeLocalError = "local error";
inline constexpr std::string_view kServedByLocal = "local";
inline constexpr std::string_view kServedByCloud = "cloud";
// remote_roads writes this after the history write-back, over any served_by the road set.
inline constexpr std::string_view kServedBySwarm = "swarm";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

// ---- request messages
inline constexpr std::string_view kEnglishHint = "\n(Respond in the language of this message: English.)";
// Trailing spaces count: "is " occurs in "this one" but not in "island". The size must follow the
// list, since a larger one would leave empty views at the end.
inline constexpr std::array<std::string_view, 10> kEnglishMarkers = {
    "the ", "what", "how", "why", "is ", "are ", "you", "please", "can ", "tell"};

// ---- page events
inline constexpr std::string_view kEventNameChatDelta = "chat-delta";

// ---- turn errors
inline constexpr std::string_view kHostingOff = "hosting is off";
inline constexpr std::string_view kNoProfileSelected = "no profile selected";

// ---- local gateway road
inline constexpr std::string_view kGatewayUrl = "http://{}/v1/chat/completions";
inline constexpr std::string_view kGatewayNoErrorBody = "gateway answered {} without an error body";
inline constexpr std::string_view kStreamError = "stream_error";
inline constexpr std::string_view kEventLocalError = "chat.local.error";
inline constexpr std::string_view kDone = "[DONE]";
// The space belongs to the prefix: taking these six characters off "data: [DONE]" leaves exactly
// kDone.
inline constexpr std::string_view kDataPrefix = "data: ";

// ---- composed road
inline constexpr std::string_view kEventSpecEngage = "spec.engage";
inline constexpr std::string_view kEventComposedDraftFailed = "chat.composed.draft_failed";
inline constexpr std::string_view kEventComposedVerifyFailed = "chat.composed.verify_failed";
inline constexpr std::string_view kNoLocalEngine = "no_local_engine";
inline constexpr std::string_view kTokenizeFailed = "tokenize: {}";
inline constexpr std::string_view kUnrenderable = "unrenderable_conversation";
inline constexpr std::string_view kEngineLoadFailed = "engine load: {}";
inline constexpr std::string_view kDetokenizeFailed = "detokenize: {}";
inline constexpr std::string_view kEmptyReply = "empty_reply";
inline constexpr std::string_view kPhaseDraft = "draft";
inline constexpr std::string_view kPhaseVerify = "verify";

}  // namespace corvane_desktop::chat::texts
