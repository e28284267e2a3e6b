/*
 * Gathers the node's error wording, event and field names, file names, environment variable names,
 * URLs and a few numeric limits as compile-time constants. Errors are built in layers: a lower
 * part's text goes into the "{}" of an outer one, so each prefix should add only what its own
 * layer knows. Patterns use std::format style placeholders filled in order by the code that uses
 * them. Some values name things that outlive a run, such as files on disk and environment
 * variables, so changing one affects existing installations, not just messages.
 */
#pragma once
// Fixed texts of the node, in one place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane_node::texts {

// Node errors; "{}" is the carried value's display.
inline constexpr std::string_view kIo = "io error: {}";
// Path first, cause second. It has no "io error" prefix, so putting it inside kIo does not repeat
// the words.
inline constexpr std::string_view kIoAtPath = "{}: {}";
// A lower component's failure, or the engine's error, in its own words.
inline constexpr std::string_view kIoFailed = "{}";
inline constexpr std::string_view kRuntimeFailed = "{}";
inline constexpr std::string_view kStore = "store error: {}";
inline constexpr std::string_view kGateway = "gateway error: {}";
inline constexpr std::string_view kCloudExecutor = "cloud executor error: {}";
inline constexpr std::string_view kMockRuntime =
    "mock runtime requested but not compiled in: rebuild with --features node-selftest "
    "(TEST-ONLY, ADR-019); production nodes never enable it";
// Takes the reason and then the two variable names. With kExactlyOneSidecarVar as the reason it
// reads "misconfigured: exactly one of the sidecar env vars is set", followed by the advice to set
// both or neither.
inline constexpr std::string_view kSidecarMisconfigured =
    "llama.cpp sidecar misconfigured: {} \u2014 set both {} and {} or neither";
inline constexpr std::string_view kSidecarNotLoopback =
    "llama.cpp sidecar base URL must be loopback (127.0.0.1), got: {}";
// Wraps an engine error's display, which brings its own prefix: a spawn failure reads "engine
// error: engine spawn: ..." followed by the cause.
inline constexpr std::string_view kEngine = "engine error: {}";
// The view covers a whole literal, so data() is null-terminated and can go to getenv. A substr of
// it would lose that property.
inline constexpr std::string_view kSidecarUrlVar = "CVP_LLAMACPP_URL";
inline constexpr std::string_view kSidecarTokenVar = "CVP_LLAMACPP_TOKEN";

// Runtime selection and the engine bridges.
inline constexpr std::string_view kExactlyOneSidecarVar =
    "exactly one of the sidecar env vars is set";
inline constexpr std::string_view kNoSupervisedEngine = "no supervised engine";
inline constexpr std::string_view kEngineLoad = "engine load: {}";
inline constexpr std::string_view kEnginePropose = "engine propose: {}";

// Local executor.
inline constexpr std::string_view kProfileMismatch = "profile_mismatch";
inline constexpr std::string_view kTokenizeFailed = "tokenize_failed";
inline constexpr std::string_view kLoadFailed = "load_failed";
inline constexpr std::string_view kDetokenizeFailed = "detokenize_failed";
inline constexpr std::string_view kDecodeFailedEvent = "executor.decode_failed";

// Data directory.
inline constexpr std::string_view kLocalAppDataVar = "LOCALAPPDATA";
// HOME is the Unix variable and LOCALAPPDATA the Windows one. getenv returns null when a variable
// is unset, so check the result before building a path from it.
inline constexpr std::string_view kHomeVar = "HOME";
inline constexpr std::string_view kVendorDir = "Corvane";
inline constexpr std::string_view kDataDir = "Data";
inline constexpr std::string_view kHomeDataDir = ".corvane";

inline constexpr std::string_view kSeedFile = "identity.seed";
// With write-ahead logging, SQLite keeps recent commits in a "-wal" file beside this one. That is
// why the list of moved files also names the "-wal" and "-shm" files: moving the database alone
// could lose committed data.
inline constexpr std::string_view kStoreFile = "state.sqlite";

// Entries carried from the older layout, in this order.
inline constexpr std::array<std::string_view, 7> kMovedFiles = {
    "identity.seed", "state.sqlite",  "state.sqlite-wal", "state.sqlite-shm",
    "config.json",   "session.token", "lease.id",
};
// The array size is written by hand. Raising it without adding a name leaves an empty view at the
// end, and joining an empty name to a path gives the directory itself.
inline constexpr std::array<std::string_view, 2> kMovedDirs = {"logs", "models"};

// Seed file.
inline constexpr std::string_view kSeedWrongLength =
    "{} has {} bytes; expected exactly 32 \u2014 move it aside to re-enroll";
// The key and file events stay distinct for a loaded and a newly created identity, so a log shows
// when a node began using a new one.
inline constexpr std::string_view kEventIdentityLoaded = "identity.loaded";
inline constexpr std::string_view kEventIdentityCreated = "identity.created";
inline constexpr std::string_view kFieldFile = "file";

// Engine launch and supervision.
inline constexpr std::string_view kEngineShutDown = "node shut down while engine loaded";
// Describes a load interrupted by shutdown, unlike kEngineExitedEarly, where the engine itself
// ended before it was healthy.
inline constexpr std::string_view kEngineExitedEarly =
    "engine exited before becoming healthy (load failed or restart budget exhausted)";
// Only the port varies. The host is fixed to loopback, so a URL built from this cannot point at
// another machine.
inline constexpr std::string_view kBaseUrl = "http://127.0.0.1:{}";
inline constexpr std::string_view kNoTokens = "GGUF has no tokenizer.ggml.tokens array";
// How the engine process ended.
inline constexpr std::string_view kExitStatus = "exit status: {}";
// A process killed by a signal has no exit status of its own, so it needs a separate text with two
// values.
inline constexpr std::string_view kKilledBySignal = "signal: {} ({})";
inline constexpr std::string_view kEventSpawnFailed = "engine.spawn_failed";
inline constexpr std::string_view kEventExited = "engine.exited";
inline constexpr std::string_view kEventRestarting = "engine.restarting";
inline constexpr std::string_view kFieldCode = "code";
inline constexpr std::string_view kFieldDetail = "detail";
inline constexpr std::string_view kFieldStatus = "status";
inline constexpr std::string_view kFieldRestartsLeft = "restarts_left";
inline constexpr std::string_view kCodeSpawn = "spawn";
inline constexpr std::string_view kCodeBudgetExhausted = "restart_budget_exhausted";
inline constexpr std::string_view kCodePinVerification = "pin_verification";
// Unsigned: subtracting from zero would wrap to 4294967295, so test for zero before counting a
// restart.
inline constexpr std::uint32_t kRestartBudget = 3;
// Names of the background tasks in "task.failed" lines.
inline constexpr std::string_view kTaskEngineSupervisor = "engine supervisor";
inline constexpr std::string_view kTaskHealthAnnouncer = "engine health announcer";
inline constexpr std::string_view kTaskGateway = "gateway";

// Model artifacts.
inline constexpr std::string_view kArtifactNetwork = "network: {}";
inline constexpr std::string_view kArtifactHttp = "http {}: {}";
inline constexpr std::string_view kArtifactSha256Mismatch =
    "artifact sha256 mismatch: expected {}, got {}";
inline constexpr std::string_view kArtifactGgufIdentity = "gguf identity verification failed: {}";
inline constexpr std::string_view kArtifactIo = "io: {}";
inline constexpr std::string_view kArtifactNoClient = "http client unavailable";
// The quotes belong to the text, and plain "{}" does not escape quotes inside the values.
inline constexpr std::string_view kArtifactTriple = "(\"{}\", \"{}\", \"{}\")";
inline constexpr std::string_view kArtifactUnsupported = "unsupported manifest: {}";
inline constexpr std::string_view kExactlyOneArtifact =
    "exactly one artifact hash is required (multi-artifact profiles not supported yet)";
inline constexpr std::string_view kNoFileName = "artifact path has no file name";
// A file name can still climb: the last part of "a/.." is "..", and joined to the profile
// directory it leads to the parent.
inline constexpr std::string_view kFileNameLeavesDir =
    "artifact file name would leave the profile directory";
inline constexpr std::string_view kDotSegment = "{} has a \".\" or \"..\" segment";
inline constexpr std::string_view kRangeHeader = "Range";
// An open-ended HTTP range with a zero-based offset: with 1000 bytes on disk, "bytes=1000-" asks
// for the rest. A server may ignore it and answer 200 with the whole body, which must not be
// appended to the partial file.
inline constexpr std::string_view kRangeValue = "bytes={}-";
// Computed value first, expected second, the reverse of kArtifactSha256Mismatch.
inline constexpr std::string_view kRederivedMismatch = "re-derived {} != manifest {}";
inline constexpr std::string_view kModelsDir = "models";
// Has no dot. std::filesystem's replace_extension adds one, turning "model.gguf" into
// "model.part", while plain string appending needs its own dot.
inline constexpr std::string_view kPartExtension = "part";
inline constexpr std::string_view kPassedAnnouncedSize =
    "download passed its announced size of {} bytes";
inline constexpr std::string_view kPassedSizeCap = "download passed the size cap of {} bytes";
inline constexpr std::string_view kStateVerified = "verified";

// Cloud provider executor.
inline constexpr std::string_view kDeepseekBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kOpenrouterBaseUrl = "https://openrouter.ai/api/v1";
// The base must not end in a slash: a base ending in "/v1" gives "/v1/chat/completions", one
// ending in "/v1/" gives a double slash.
inline constexpr std::string_view kChatCompletionsUrl = "{}/chat/completions";
inline constexpr std::string_view kCloudClientBuildFailed = "cloud client build failed: {}";
inline constexpr std::string_view kCloudTransport = "cloud_transport: {}";
// The status is part of the code, as in "cloud_http_429", so match the prefix to catch every HTTP
// failure.
inline constexpr std::string_view kCloudHttp = "cloud_http_{}";
inline constexpr std::string_view kCloudStreamEnded = "cloud_stream_ended";
inline constexpr std::string_view kCloudLineTooLong = "cloud_line_too_long";
// A provider line longer than this ends the reply: no event is that long.
inline constexpr std::size_t kCloudLineLimit = 1024 * 1024;

// Catalogue of active profiles.
inline constexpr std::string_view kCatalogPath = "/api/v1/catalog";
inline constexpr std::string_view kCatalogTracker = "tracker: {}";
inline constexpr std::string_view kCatalogEntry = "catalog entry {}: {}";
// Fills the first place of kCatalogEntry when an entry has no id to show: "catalog entry
// <missing-id>: missing manifest".
inline constexpr std::string_view kMissingId = "<missing-id>";
inline constexpr std::string_view kMissingManifest = "missing manifest";
inline constexpr std::string_view kModelIdMismatch =
    "profile_id does not match the manifest derivation";
inline constexpr std::string_view kCloudIdMismatch =
    "profile_id does not match the cloud manifest derivation";

// Node start and lifecycle.
inline constexpr std::string_view kGatewayHost = "127.0.0.1";
inline constexpr std::string_view kEnginePathsTogether =
    "engine_binary and engine_model must be set together";
inline constexpr std::string_view kCloudWithEngine =
    "cloud and engine_binary are mutually exclusive";
inline constexpr std::string_view kVariantVulkan = "vulkan";
inline constexpr std::string_view kVariantCpu = "cpu";
// In seconds, while kEngineHealthTimeout prints milliseconds: 600 here must appear there as
// 600000.
inline constexpr std::uint32_t kGpuReadySeconds = 600;
inline constexpr std::uint32_t kCpuReadySeconds = 120;
inline constexpr std::uint32_t kEngineContext = 4096;
// Half of kEngineContext. Prompt and reply share a llama.cpp context, so a reply of 2048 tokens
// leaves 2048 for the prompt; change the two numbers together.
inline constexpr std::uint32_t kServedMaxTokens = 2048;
inline constexpr std::string_view kNoProfile = "(none)";
inline constexpr std::string_view kKeyEd25519 = "ed25519";
// Spells out the no_peer code that serving_texts holds as kNoPeer, so renaming that code means
// editing this sentence too.
inline constexpr std::string_view kRuntimeUnavailableReason =
    "no llama.cpp sidecar configured; gateway will answer no_peer until one is";
inline constexpr std::string_view kMetricNodeStarts = "node.starts";
inline constexpr std::string_view kEventStoreOpened = "store.opened";
inline constexpr std::string_view kEventIdentityReady = "identity.ready";
inline constexpr std::string_view kEventGpuFallback = "engine.gpu_fallback";
inline constexpr std::string_view kEventEngineStarted = "engine.started";
inline constexpr std::string_view kEventRuntimeSelected = "runtime.selected";
inline constexpr std::string_view kEventRuntimeUnavailable = "runtime.unavailable";
inline constexpr std::string_view kEventTrackerConfigured = "tracker.configured";
inline constexpr std::string_view kEventNodeStarted = "node.started";
inline constexpr std::string_view kFieldInstallationId = "installation_id";
inline constexpr std::string_view kFieldKey = "key";
inline constexpr std::string_view kFieldVariant = "variant";
inline constexpr std::string_view kFieldReason = "reason";
inline constexpr std::string_view kFieldPort = "port";
inline constexpr std::string_view kFieldVersion = "version";
inline constexpr std::string_view kFieldBuildHash = "build_hash";
inline constexpr std::string_view kFieldBackend = "backend";
inline constexpr std::string_view kFieldName = "name";
inline constexpr std::string_view kFieldBase = "base";
inline constexpr std::string_view kFieldGatewayAddr = "gateway_addr";
inline constexpr std::string_view kFieldProfileId = "profile_id";
inline constexpr std::string_view kFieldMock = "mock";
inline constexpr std::string_view kFieldTracker = "tracker";

// The engine error's display texts, one per kind.
inline constexpr std::string_view kEnginePinVerification = "engine pin verification failed: {}";
inline constexpr std::string_view kEngineIo = "engine io: {}";
inline constexpr std::string_view kEngineSpawn = "engine spawn: {}";
inline constexpr std::string_view kEngineHealthTimeout =
    "engine health: server did not become ready within {} ms";
inline constexpr std::string_view kEngineVocabulary = "engine vocabulary: {}";

}  // namespace corvane_node::texts
