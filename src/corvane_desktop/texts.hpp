#pragma once
// The desktop program's own texts, shown to the user or written to its files as they are.

#include <array>
#include <string_view>

namespace corvane_desktop::texts {

// A text and the reason after it: a failed system call or path, a start-up failure.
inline constexpr std::string_view kWithReason = "{}: {}";

// ---- the application
inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = "0.2.42";
// A version text that is no semantic version; each embeds the text as given.
inline constexpr std::string_view kVersionEmptyBuild = "empty build metadata in {}";
inline constexpr std::string_view kVersionEmptyPreRelease = "empty pre-release in {}";
inline constexpr std::string_view kVersionNotSemantic = "not a semantic version: {}";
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

// ---- files in the data directory
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kConfigSetAside = "config.json.invalid";
inline constexpr std::string_view kCloudKeyFile = "cloud_key.json";
inline constexpr std::string_view kSessionTokenFile = "session.token";
inline constexpr std::string_view kLeaseIdFile = "lease.id";
inline constexpr std::string_view kStoreFile = "state.sqlite";
inline constexpr std::string_view kPrivacyGateKey = "privacy-gate";

// ---- config.json
inline constexpr std::array<std::string_view, 9> kConfigKeys = {
    "tracker",         "profile_id",    "allow_swarm_pairing",   "allow_content_carriage",
    "allow_cross_check", "execution_preset", "composed_unlock", "assistant_acknowledged",
    "assistant_enabled"};
inline constexpr std::string_view kConfigType = "struct PersistedConfig";
inline constexpr std::string_view kConfigShortArray = "struct PersistedConfig with 9 elements";
inline constexpr std::string_view kCloudKeyType = "struct CloudKeyRecord";
inline constexpr std::string_view kCloudKeyShortArray = "struct CloudKeyRecord with 2 elements";
inline constexpr std::array<std::string_view, 2> kCloudKeyKeys = {"provider", "api_key"};

// ---- execution presets, in value order
inline constexpr std::array<std::string_view, 5> kPresetWords = {"fast", "balanced", "deep",
                                                                 "verified", "maximum"};

// ---- command table and argument decoding
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
inline constexpr std::string_view kBytesPayload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
inline constexpr std::string_view kStateKey = "state";
inline constexpr std::string_view kStateMissing =
    "the desktop state was not registered with the shell before command {} ran";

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

}  // namespace corvane_desktop::texts

namespace corvane_desktop::texts {
// ---- engine programs
inline constexpr std::string_view kEngineDir = "engine";
inline constexpr std::string_view kEngineGpuDir = "engine-vulkan";
inline constexpr std::string_view kEngineProgram = "llama-server";
inline constexpr std::string_view kResourcesDir = "resources";
inline constexpr std::string_view kEngineVariantVulkan = "vulkan";
inline constexpr std::string_view kOwnPathUnreadable =
    "cannot locate the pinned engine: this program's own path (/proc/self/exe) cannot be read";
inline constexpr std::string_view kEngineNotFound = "pinned engine not found next to the app (expected {})";
inline constexpr std::string_view kCloudHasNoManifest =
    "{} is a cloud model \u2014 it has no local download; join it from the model picker (it serves "
    "through your cloud API key)";

// ---- the hardware probe
inline constexpr std::string_view kListDevicesFlag = "--list-devices";
inline constexpr std::string_view kMeminfoPath = "/proc/meminfo";
inline constexpr std::string_view kDeviceSeparator = ": ";
inline constexpr std::string_view kDeviceFigureOpen = " (";
inline constexpr std::string_view kDeviceFigureUnit = " MiB";

// ---- model requirements and fit
inline constexpr std::string_view kRequirementGpu =
    "optional \u2014 a Vulkan-capable GPU (any modern NVIDIA/AMD/Intel driver) accelerates decode; "
    "otherwise CPU";
inline constexpr std::string_view kRequirementNote = "estimates; RAM = weights + KV cache + runtime overhead";
inline constexpr std::array<std::string_view, 3> kFitWords = {"gpu_full", "gpu_partial", "ram_only"};

// ---- the model list, downloads, census and peer roster
inline constexpr std::string_view kCatalogRetried = "{} (tracker {}, retried once)";
inline constexpr std::string_view kEventCatalogError = "catalog.error";
inline constexpr std::string_view kEventCensusError = "census.error";
inline constexpr std::string_view kEventModelRequest = "model.request";
inline constexpr std::string_view kFieldError = "error";
inline constexpr std::string_view kFieldTracker = "tracker";
inline constexpr std::string_view kFieldRepo = "repo";
inline constexpr std::string_view kFieldArtifact = "artifact";
inline constexpr std::string_view kCensusNone = "census n/a";
inline constexpr std::string_view kCensusFirst = "first peer";
inline constexpr std::string_view kCensusOne = "1 peer";
inline constexpr std::string_view kCensusMany = "{} peers";
// A model card's quantisation: its method and bits.
inline constexpr std::string_view kQuantizationLabel = "{} ({} bit)";
inline constexpr std::string_view kNotInCatalog = "profile {} is not in the active catalog";
inline constexpr std::string_view kCatalogEmpty = "catalog has no active profile";
inline constexpr std::string_view kEventNameDownload = "download";
inline constexpr std::string_view kStatsPath = "/api/v1/stats";
inline constexpr std::string_view kStatsNoPeersOnline = "stats body missing numeric peersOnline";
inline constexpr std::string_view kStatsNoModels = "stats body missing models array";
inline constexpr std::string_view kStatsNoProfileId = "stats model entry missing profileId";
inline constexpr std::string_view kStatsNoPeers = "stats model entry missing numeric peers";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay (circuit)";
inline constexpr std::string_view kPathBoth = "direct + relay";
inline constexpr std::string_view kPathNone = "no dialable address (beta)";

// ---- the public model hub
inline constexpr std::string_view kUserAgent = "corvane-desktop";
inline constexpr std::string_view kHttpStatus = "HTTP status {} from {}";
inline constexpr std::string_view kBodyNotJson = "response body from {} is not JSON: {}";
inline constexpr std::string_view kUnreachable = "{} unreachable: {}";
inline constexpr std::string_view kSearchQueryLength = "search query must be 1\u2013100 characters";
inline constexpr std::string_view kNotRepoId = "not a valid huggingface repo id";
inline constexpr std::string_view kRepoNotFound = "repo not found: {}";
inline constexpr std::string_view kNoRevision = "hub returned no pinned revision";
inline constexpr std::string_view kBadRevision = "hub returned a malformed revision sha";
inline constexpr std::string_view kNoTree = "hub returned no file tree";
inline constexpr std::string_view kPayloadInvalid = "request payload failed validation";
inline constexpr std::string_view kTrackerUnreachable = "tracker unreachable: {}";
inline constexpr std::string_view kTrackerRejected = "tracker rejected the request: {}";
inline constexpr std::string_view kModelRequestsPath = "/api/v1/catalog/requests";

// ---- the resource meter
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kMonitorTaskFailed = "monitor task failed: {}";
}  // namespace corvane_desktop::texts

namespace corvane_desktop::texts {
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

}  // namespace corvane_desktop::texts

namespace corvane_desktop::texts {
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

// Names of the desktop state's long-running tasks in "task.failed" lines; a page command's is
// its command name.
inline constexpr std::string_view kTaskHostingResume = "hosting resume supervisor";
inline constexpr std::string_view kTaskUpdater = "updater supervisor";
}  // namespace corvane_desktop::texts
