/*
 * Holds compile-time texts for the hosting code and has no logic of its own. Texts with {} are
 * format patterns whose arguments must come in the order of the placeholders; the others are used
 * as they stand. The tests spell several of these texts out literally, so a change of wording here
 * has to be made there too.
 */
#pragma once
// The hosting control's fixed texts: error messages, file names, event names and fields.

#include <string_view>

namespace corvane_desktop::app::hosting_texts {

inline constexpr std::string_view kNoConsent = "accept the privacy disclosure first";
inline constexpr std::string_view kEngineMissing = "pinned engine not found next to the app (expected {})";
inline constexpr std::string_view kCatalog = "catalog: {}";
// Takes the provider's name: for deepseek it begins "add your deepseek API key in Settings first".
inline constexpr std::string_view kCloudKey =
    "add your {} API key in Settings first — the key stays on this machine";
inline constexpr std::string_view kArtifact = "artifact: {}";

// A bare file name; the marker lies directly in the data directory.
inline constexpr std::string_view kMarkerFile = "hosting.autostart";

inline constexpr std::string_view kEventAutostart = "host.autostart";
inline constexpr std::string_view kEventMixed = "host.mixed";
// Names of the running node's tasks in "task.failed" lines.
inline constexpr std::string_view kTaskRelaySupervisor = "relay supervisor";
inline constexpr std::string_view kTaskServing = "serving loop";
inline constexpr std::string_view kTaskSideServing = "cloud side-serving";
inline constexpr std::string_view kPhasePersist = "persist";
inline constexpr std::string_view kPhaseSideServe = "cloud_side_serve";
inline constexpr std::string_view kResumed = "resumed";
inline constexpr std::string_view kRetryScheduled = "retry_scheduled";
inline constexpr std::string_view kGaveUp = "gave_up";

// Two arguments in order: "deepseek" and "m" give "cloud — deepseek m (API)".
inline constexpr std::string_view kCloudLabel = "cloud — {} {} (API)";
inline constexpr std::string_view kCloudRuntime = "openai-chat-v1:{}";
inline constexpr std::string_view kNotCloudProfile = "not a cloud profile";
inline constexpr std::string_view kNoCloudKey = "no cloud key staged";
inline constexpr std::string_view kCloudClient = "cloud client build failed: {}";
inline constexpr std::string_view kSideListener = "cloud side-serve listener failed to bind";

// The reason is a short code and the detail its readable sentence; the family status carries both.
inline constexpr std::string_view kReasonPairing = "pairing_disabled";
inline constexpr std::string_view kDetailPairing = "the allow-swarm-pairing setting is off";
inline constexpr std::string_view kReasonBind = "listener_bind_failed";
inline constexpr std::string_view kReasonBridge = "serving_bridge_unavailable";
inline constexpr std::string_view kDetailBridge = "the node has no serving executor";

}  // namespace corvane_desktop::app::hosting_texts
