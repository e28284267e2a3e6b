#pragma once
// The texts the desktop's parts share: the files of the data directory, config.json and the
// execution presets, and the page command errors.

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane_desktop::common::texts {

// A text and the reason after it: a failed system call or path, a start-up failure.
inline constexpr std::string_view kWithReason = "{}: {}";

// ---- files in the data directory
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kConfigSetAside = "config.json.invalid";
inline constexpr std::string_view kCloudKeyFile = "cloud_key.json";
inline constexpr std::string_view kSessionTokenFile = "session.token";
inline constexpr std::string_view kLeaseIdFile = "lease.id";
inline constexpr std::string_view kStoreFile = "state.sqlite";
inline constexpr std::string_view kPrivacyGateKey = "privacy-gate";
inline constexpr std::string_view kAssistantCloudKey = "assistant-cloud";

// ---- config.json
inline constexpr std::array<std::string_view, 9> kConfigKeys = {
    "tracker",         "profile_id",    "allow_swarm_pairing",   "allow_content_carriage",
    "allow_cross_check", "execution_preset", "composed_unlock", "assistant_acknowledged",
    "assistant_enabled"};
inline constexpr std::string_view kConfigType = "struct PersistedConfig";
// The model hub's origin: an environment variable, else a config.json member outside the record.
inline constexpr std::string_view kModelHubVar = "CVP_MODEL_HUB";
inline constexpr std::string_view kModelHubKey = "model_hub";
inline constexpr std::string_view kConfigShortArray = "struct PersistedConfig with 9 elements";
inline constexpr std::string_view kCloudKeyType = "struct CloudKeyRecord";
inline constexpr std::string_view kCloudKeyShortArray = "struct CloudKeyRecord with 2 elements";
inline constexpr std::array<std::string_view, 2> kCloudKeyKeys = {"provider", "api_key"};

// ---- execution presets, in value order
inline constexpr std::array<std::string_view, 5> kPresetWords = {"fast", "balanced", "deep",
                                                                 "verified", "maximum"};

// ---- command table and argument decoding
// A service's own text, shown as it said it.
inline constexpr std::string_view kPassed = "{}";
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
// kInvalidArgs for the `state` argument, the command named twice.
inline constexpr std::string_view kStateMissing =
    "invalid args `state` for command `{0}`: the desktop state was not registered with the shell "
    "before command {0} ran";

// ---- settings, consent and key commands
inline constexpr std::string_view kTrackerWhileHosting = "stop hosting before changing the tracker";
inline constexpr std::string_view kTrackerForm = "tracker URL must start with http:// or https://";
inline constexpr std::string_view kTrackerPlainHttp =
    "plain http:// is only allowed for a tracker on this machine (localhost, 127.0.0.1 or [::1]); "
    "use https://";
inline constexpr std::string_view kPairingWhileHosting = "stop hosting before changing swarm pairing";
inline constexpr std::string_view kUnknownPreset = "unknown execution preset {}";
inline constexpr std::string_view kCarriageWhileHosting =
    "stop hosting before changing conversation carriage (applies at the next hosting start)";
inline constexpr std::string_view kProvider = "provider must be deepseek or openrouter";
inline constexpr std::string_view kKeyLength = "key must be 1..=400 characters";
inline constexpr std::string_view kNotTrackerUrl = "refusing to open non-tracker URL: {}";
inline constexpr std::size_t kMaxKeyBytes = 400;

}  // namespace corvane_desktop::common::texts
