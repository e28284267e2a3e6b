#pragma once
// The desktop program's own texts, shown to the user or written to its files as they are.

#include <array>
#include <string_view>

#include "corvane_desktop/common/texts.hpp"

namespace corvane_desktop::app::texts {

// The shared texts read as the program's own.
using namespace corvane_desktop::common::texts;

// A text and the reason after it: a failed system call or path, a start-up failure.
inline constexpr std::string_view kWithReason = "{}: {}";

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
inline constexpr std::string_view kUpdaterEndpointPath =
    "/downloads/latest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}";
inline constexpr std::string_view kApprovalPath = "/verify";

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
inline constexpr std::string_view kFieldAllowed = "allowed";
inline constexpr std::string_view kFieldPreset = "preset";

// ---- page events
inline constexpr std::string_view kEventNameChatCleared = "chat-cleared";

// ---- the assistant plane before the assistant exists
inline constexpr std::string_view kGapNotHosting = "not_hosting";

}  // namespace corvane_desktop::app::texts

namespace corvane_desktop::app::texts {
// ---- the self-updater: status lines and phases
inline constexpr std::string_view kUpdLineDisabled = "updates: off (CVP_NO_AUTOUPDATE)";
inline constexpr std::string_view kUpdLineIdle = "update: not checked yet";
inline constexpr std::string_view kUpdLineChecking = "checking for update\u2026";
inline constexpr std::string_view kUpdLineUpToDate = "up to date";
inline constexpr std::string_view kUpdLineAvailable = "update available \u2192 v{}";
inline constexpr std::string_view kUpdLinePercent = "downloading v{}\u2026 {}%";
inline constexpr std::string_view kUpdLineMegabytes = "downloading v{}\u2026 {} MB";
inline constexpr std::string_view kUpdLineReady = "v{} ready, restarting\u2026";
inline constexpr std::string_view kUpdLineCheckFailed = "update check failed \u2014 {}";
inline constexpr std::string_view kUpdLineInstallFailed =
    "update failed \u2014 this version keeps running ({})";
inline constexpr std::string_view kUpdProgressOfTotal = "{:.1f} / {:.1f} MB";
inline constexpr std::string_view kUpdProgress = "{:.1f} MB";
inline constexpr std::array<std::string_view, 9> kUpdPhases = {
    "idle", "disabled", "checking", "up_to_date", "available",
    "downloading", "ready", "check_failed", "install_failed"};
inline constexpr std::string_view kUpdSwitch = "CVP_NO_AUTOUPDATE";

// ---- the self-updater: reasons
inline constexpr std::string_view kUpdDownloadFailed = "download: {}";
inline constexpr std::string_view kUpdDownloadTimeout = "download timeout";
inline constexpr std::string_view kUpdCapExceeded = "download exceeded the {} MiB cap";
inline constexpr std::string_view kUpdCapDetail = "{} ({} bytes received)";
inline constexpr std::string_view kUpdUnavailable = "updater unavailable: {}";
inline constexpr std::string_view kUpdInstallFailed = "install: {}";

// ---- the self-updater: telemetry
inline constexpr std::string_view kUpdEventUnavailable = "updater.unavailable";
inline constexpr std::string_view kUpdEventCheck = "updater.check";
inline constexpr std::string_view kUpdEventDownload = "updater.download";
inline constexpr std::string_view kUpdEventInstall = "updater.install";

// ---- the self-update plug-in's errors
inline constexpr std::string_view kSuNotRegistered = "the self-update plug-in is not registered";
inline constexpr std::string_view kSuNoKey = "no update signing key is configured in this build";
inline constexpr std::string_view kSuBadKey = "the configured update signing key is invalid: {}";
inline constexpr std::string_view kSuBadEndpoint = "the update endpoint is invalid: {}";
inline constexpr std::string_view kSuRequest = "update request failed: {}";
inline constexpr std::string_view kSuStatus =
    "update endpoint did not respond with a successful status code";
inline constexpr std::string_view kSuManifest = "the update manifest is invalid: {}";
inline constexpr std::string_view kSuNoUrl = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSuNoSignature =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kSuPackageStatus = "the package server answered with status {}";
inline constexpr std::string_view kSuPackageIo = "the package could not be stored: {}";
inline constexpr std::string_view kSuSignature = "the package signature was refused: {}";
inline constexpr std::string_view kSuInstall = "the new program could not be put in place: {}";
inline constexpr std::string_view kSuNoEndpoint = "none configured";
inline constexpr std::string_view kSuNoProgram = "the program file is unknown";

// minisign signature checks (the detail of kSuSignature and kSuBadKey)
inline constexpr std::string_view kMsNotBase64 = "not base64";
inline constexpr std::string_view kMsKeyForm = "not a minisign public key";
inline constexpr std::string_view kMsSignatureForm = "not a minisign signature";
inline constexpr std::string_view kMsAlgorithm = "unsupported signature algorithm";
inline constexpr std::string_view kMsKeyId = "signed with another key";
inline constexpr std::string_view kMsInvalid = "signature does not match the package";
inline constexpr std::string_view kMsGlobalInvalid = "the trusted comment's signature does not match";
inline constexpr std::string_view kMsUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kMsTrustedPrefix = "trusted comment: ";

// manifest problems (the detail of kSuManifest)
inline constexpr std::string_view kMfNotObject = "not a JSON object";
inline constexpr std::string_view kMfVersion = "`version` is missing or not a semantic version";
// ---- hub presence: enrollment, registration, heartbeats
inline constexpr std::string_view kPhaseEnrolling = "enrolling";
inline constexpr std::string_view kPhasePending = "pending";
inline constexpr std::string_view kPhaseEnrolled = "enrolled";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kDeviceEnrollFailed =
    "device enrollment failed: {} (retrying every 30 s)";
inline constexpr std::string_view kApprovalCheckFailed =
    "approval check failed: {} (retrying every 30 s)";
inline constexpr std::string_view kPendingCode = "pending";
inline constexpr std::string_view kEventEnrollPending = "enroll.pending";
inline constexpr std::string_view kEventEnrollApproved = "enroll.approved";
inline constexpr std::string_view kEventEnrollError = "enroll.error";
inline constexpr std::string_view kEventRosterError = "roster.error";
inline constexpr std::string_view kEventHeartbeatError = "heartbeat.error";
inline constexpr std::string_view kRosterStderr = "corvane-desktop: roster: {}\n";
inline constexpr std::string_view kNoAddress = "/ip4/0.0.0.0/tcp/0";
inline constexpr std::string_view kRuntimeName = "llama.cpp";
inline constexpr std::string_view kMemberUserCode = "userCode";
inline constexpr std::string_view kMemberVerifyUrl = "verifyUrl";
inline constexpr std::string_view kMemberExpiresAt = "expiresAt";
inline constexpr std::string_view kMemberDeviceCode = "deviceCode";
inline constexpr std::string_view kMemberToken = "token";
inline constexpr std::string_view kMemberLeaseId = "leaseId";

// ---- lease earning
inline constexpr std::string_view kEventLeaseEarn = "lease.earn";
inline constexpr std::string_view kEventLeaseEarned = "lease.earned";
inline constexpr std::string_view kReasonNoLeaseId = "no_lease_id";
inline constexpr std::string_view kReasonTrackerClient = "tracker_client";
inline constexpr std::string_view kReasonChallengeEngine = "challenge_engine";
inline constexpr std::string_view kReasonChallengeRefused = "challenge_refused";
inline constexpr std::string_view kReasonLeaseDenied = "lease_denied";
inline constexpr std::string_view kLeaseIdMissing = "lease.id missing \u2014 register first";
inline constexpr std::string_view kLeaseIdEmpty = "lease.id empty";
inline constexpr std::string_view kGatewayTransport = "local gateway: {}";
inline constexpr std::string_view kGatewayBody = "local gateway body: {}";
inline constexpr std::string_view kGatewayError = "local gateway error: {}";
inline constexpr std::string_view kNoChoices = "no_choices";
inline constexpr std::string_view kNoChallengeId = "no challengeId in response";
inline constexpr std::string_view kProbeUrl = "http://{}/v1/chat/completions";
inline constexpr std::string_view kProbePrompt = "Say ok.";
inline constexpr std::string_view kMemberChallengeId = "challengeId";
inline constexpr std::string_view kMemberCapacityClass = "capacityClass";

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
inline constexpr std::string_view kGapNone = "none";
inline constexpr std::string_view kGapDisabled = "disabled";
inline constexpr std::string_view kCircuitMarker = "/p2p-circuit";
inline constexpr std::string_view kRelaySourceFile = "file";
inline constexpr std::string_view kRelaySourceTracker = "tracker";
}  // namespace corvane_desktop::app::texts
