/*
 * Holds the catalogue's fixed wording as compile-time string views: texts for the page, log event
 * and field names, paths and the words of records. A text with {} is a pattern for fmt, so the
 * number and order of its gaps must match the arguments given where it is formatted. Some finished
 * texts fill the gap of another. The namespace also takes in the common texts, so both sets are
 * reached through one name.
 */
#pragma once
// The model catalogue's texts: the engine programs, the hardware probe, the model picker, the
// public model hub and the resource meter.

#include <array>
#include <string_view>

#include "corvane_desktop/common/texts.hpp"

namespace corvane_desktop::catalogue::texts {

using namespace corvane_desktop::common::texts;

// ---- engine programs
inline constexpr std::string_view kEngineDir = "engine";
inline constexpr std::string_view kEngineGpuDir = "engine-vulkan";
inline constexpr std::string_view kEngineProgram = "llama-server";
inline constexpr std::string_view kResourcesDir = "resources";
inline constexpr std::string_view kEngineVariantVulkan = "vulkan";
inline constexpr std::string_view kOwnPathUnreadable =
    "cannot locate the pinned engine: this program's own path (/proc/self/exe) cannot be read";
inline constexpr std::string_view kEngineNotFound = "pinned engine not found next to the app (expected {})";
// The gap takes the profile's display name, as in "Cloud Chat is a cloud model". The escape is an
// em dash.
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
// From the whole model on the GPU to none of it. A model without a fit has null in the list
// instead of one of these words.
inline constexpr std::array<std::string_view, 3> kFitWords = {"gpu_full", "gpu_partial", "ram_only"};

// ---- the model list, downloads, census and peer roster
inline constexpr std::string_view kCatalogRetried = "{} (tracker {}, retried once)";
// Log lines are found by these event names, so a changed name no longer matches a search for the
// old one.
inline constexpr std::string_view kEventCatalogError = "catalog.error";
inline constexpr std::string_view kEventCensusError = "census.error";
inline constexpr std::string_view kEventModelRequest = "model.request";
inline constexpr std::string_view kFieldError = "error";
inline constexpr std::string_view kFieldTracker = "tracker";
inline constexpr std::string_view kFieldRepo = "repo";
inline constexpr std::string_view kFieldArtifact = "artifact";
// "census n/a" means that there is no census. Once there is one, a profile it does not name counts
// 0 and reads "first peer", and 5 reads "5 peers".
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
// The first fault found in a census body picks the text: the online count comes before the models
// array, and an entry's id before its peers.
inline constexpr std::string_view kStatsNoPeersOnline = "stats body missing numeric peersOnline";
inline constexpr std::string_view kStatsNoModels = "stats body missing models array";
inline constexpr std::string_view kStatsNoProfileId = "stats model entry missing profileId";
inline constexpr std::string_view kStatsNoPeers = "stats model entry missing numeric peers";
// What a peer's address list comes down to: direct addresses, relayed ones, some of both, or none
// that can be used.
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay (circuit)";
inline constexpr std::string_view kPathBoth = "direct + relay";
inline constexpr std::string_view kPathNone = "no dialable address (beta)";

// ---- the public model hub
inline constexpr std::string_view kUserAgent = "corvane-desktop";
// The finished text also fills the gap of kRepoNotFound and kTrackerRejected, which gives "repo
// not found: HTTP status 404 from" and the host.
inline constexpr std::string_view kHttpStatus = "HTTP status {} from {}";
inline constexpr std::string_view kBodyNotJson = "response body from {} is not JSON: {}";
inline constexpr std::string_view kUnreachable = "{} unreachable: {}";
// The length is counted in bytes: 34 euro signs of 3 bytes each are 102 and get this text.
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
// For a step that ended by an exception. An error the step returned, kPoisonedLock among them,
// goes to the page without this prefix.
inline constexpr std::string_view kMonitorTaskFailed = "monitor task failed: {}";

}  // namespace corvane_desktop::catalogue::texts
