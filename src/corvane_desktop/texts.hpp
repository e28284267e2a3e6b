#pragma once
// The desktop program's own texts, shown to the user or written to its files as they are.

#include <array>
#include <string_view>

#include "corvane_desktop/common/texts.hpp"

namespace corvane_desktop::app::texts {

// The shared texts read as the program's own.
using namespace corvane_desktop::common::texts;

// ---- the application
inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = "0.2.42";
inline constexpr std::string_view kComponentName = "corvane-desktop";
inline constexpr std::string_view kDescription = "Corvane desktop UI shell";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Corvane \u2014 INTERNAL TEST (UNSIGNED)";
inline constexpr int kWindowWidth = 1152;
inline constexpr int kWindowHeight = 648;
inline constexpr std::string_view kPage = "index.html";
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVANE_STYLE_NONCE__";
inline constexpr std::string_view kApprovalPath = "/verify";
// The bus name of an automated instance: the application id, then a digest of the data directory.
inline constexpr std::string_view kAutomationAppId = "{}.Automation.D{}";

// ---- start-up failures (standard error, exit status 101)
inline constexpr std::string_view kThreadCreateFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed =
    "the generated shell context failed during creation: {}";
inline constexpr std::string_view kShellFailed = "corvane desktop shell failed to start";
inline constexpr int kFatalExit = 101;
inline constexpr std::string_view kContextThreadName = "shell-context";

// ---- command table and argument decoding
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
inline constexpr std::string_view kBytesPayload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";

inline constexpr std::array<std::string_view, 2> kProviders = {"deepseek", "openrouter"};

// ---- telemetry
inline constexpr std::string_view kEventPairing = "settings.pairing";
inline constexpr std::string_view kEventPreset = "settings.preset";
inline constexpr std::string_view kEventCarriage = "settings.content_carriage";
inline constexpr std::string_view kEventChatCleared = "chat.cleared";
inline constexpr std::string_view kEventModelHubPassedOver = "settings.model_hub_passed_over";
inline constexpr std::string_view kFieldAllowed = "allowed";
inline constexpr std::string_view kFieldValue = "value";
inline constexpr std::string_view kFieldPreset = "preset";

// ---- page events
inline constexpr std::string_view kEventNameChatCleared = "chat-cleared";

// ---- the assistant plane before the assistant exists
inline constexpr std::string_view kGapNotHosting = "not_hosting";

}  // namespace corvane_desktop::app::texts

namespace corvane_desktop::app::texts {
// ---- the status record
// One disclosure line per execution preset, in value order.
inline constexpr std::array<std::string_view, 5> kPresetDisclosures = {
    "One host answers; every same-model peer checks it. The everyday speed path.",
    "Same checks as Fast; your own machine drafts ahead and verifies in one pass when that is "
    "measurably faster \u2014 otherwise it steps aside.",
    "Every same-model peer verifies every reply; any disagreement forces a clean recompute.",
    "Everything Deep does, plus a second, different model family sanity-checks the answer; the "
    "receipt shows it.",
    "The whole swarm checks everything, and the receipt records it \u2014 signed and "
    "tamper-evident. Slowest by design.",
};
// Around the built-in hub's host name; "{N}" is the cohort size.
inline constexpr std::string_view kFamilyChatDisclosureHead =
    "Family verification ON: your conversation \u2014 in a form the receiving computers can read "
    "\u2014 goes to every verification peer this turn ({N}). It is slower than single-peer chat, "
    "not faster. The hub (";
inline constexpr std::string_view kFamilyChatDisclosureTail = ") never sees any of it.";
inline constexpr std::string_view kCohortPlaceholder = "{N}";
inline constexpr std::string_view kAssistantIdentity =
    "This assistant answers with the model this machine hosts, running on your own hardware "
    "through the same local engine chat uses \u2014 it never sends anything off this machine, "
    "never sees your swarm chats, and cannot change any decision this app makes. You can turn it "
    "off any time in Settings.";
// The same banner for a plane that rides a cloud profile the user allowed it to ask.
inline constexpr std::string_view kAssistantIdentityCloud =
    "This assistant answers with the cloud provider's model this machine hosts \u2014 your "
    "question and this machine's setup facts go to that provider, as you allowed in Settings. It "
    "never sees your swarm chats and cannot change any decision this app makes. You can turn it "
    "off any time in Settings.";
inline constexpr std::string_view kGapNone = "none";
inline constexpr std::string_view kGapCloudNotAllowed = "cloud_not_allowed";
inline constexpr std::string_view kGapDisabled = "disabled";
inline constexpr std::string_view kCircuitMarker = "/p2p-circuit";
inline constexpr std::string_view kRelaySourceFile = "file";
inline constexpr std::string_view kRelaySourceTracker = "tracker";

// Names of the desktop state's long-running tasks in "task.failed" lines; a page command's is
// its command name.
inline constexpr std::string_view kTaskHostingResume = "hosting resume supervisor";
}  // namespace corvane_desktop::app::texts
