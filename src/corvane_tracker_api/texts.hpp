/*
 * Holds the strings and the request time-out of the hub client as compile-time constants. The
 * texts with {} are templates whose arguments go in by position. The member names are JSON keys,
 * so their spelling has to match the wire exactly, capitals included. The arrays list the fields
 * of each record, and the texts beside them name the same record and repeat its field count for
 * use in error messages.
 */
#pragma once
// Fixed texts of the hub client: error displays, header names, paths and reader record names.

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvane_tracker_api::texts {

// ---- error displays
inline constexpr std::string_view kNetwork = "network: {}";
inline constexpr std::string_view kHttp = "http {}";
// Four arguments fill this by position, the last being the retryable flag; moving a mark changes
// what each argument is shown as.
inline constexpr std::string_view kApi = "api {} {}: {} (retryable={})";
inline constexpr std::string_view kInvalid = "invalid response: {}";

// The second argument is the HTTP status and the third the body's byte count. Both are numbers, so
// a swap would still format and only give a wrong message.
inline constexpr std::string_view kUnparseableBody = "{}: HTTP {}, unparseable body ({} bytes): {}";
inline constexpr std::string_view kCanonicalJson = "canonical json";
inline constexpr std::string_view kUnknownCode = "unknown";
inline constexpr std::string_view kMissingPeers = "missing peers";

// Requests the client refuses to form (nothing is sent).
inline constexpr std::string_view kBadProfileId =
    "profile id must be \"cvp1:\" followed by 64 lowercase hex digits";
inline constexpr std::string_view kPlainHttpNotLoopback =
    "plain http is accepted only for a loopback hub address";

// ---- signed catalogue
inline constexpr std::string_view kCatalogMissingSignature = "catalog envelope missing signature";
inline constexpr std::string_view kCatalogMissingVersion = "missing catalogVersion";
inline constexpr std::string_view kCatalogMissingGeneratedAt = "missing generatedAt";
inline constexpr std::string_view kCatalogMissingProfiles = "missing profiles";
inline constexpr std::string_view kCatalogCanonical = "canonical serialization rejected a value";
inline constexpr std::string_view kHubKeyHex = "hub pubkey hex: {}";
// The count is of decoded bytes: 32 of them are 64 hex digits.
inline constexpr std::string_view kHubKeyLength = "hub pubkey must be 32 bytes";
inline constexpr std::string_view kHubKey = "hub pubkey: {}";
inline constexpr std::string_view kSignatureBase64 = "signature base64: {}";
// Counted after decoding as well: 64 bytes take 88 base64 characters with padding.
inline constexpr std::string_view kSignatureLength = "signature must be 64 bytes";
inline constexpr std::string_view kCatalogSignatureFailed = "catalog signature verification FAILED";
// This and the next two texts are for a member that is present with the wrong type; the "missing"
// texts above are for one that is absent.
inline constexpr std::string_view kCatalogVersionType = "catalogVersion not a number";
inline constexpr std::string_view kGeneratedAtType = "generatedAt not a string";
inline constexpr std::string_view kProfilesType = "profiles not an array";

inline constexpr std::string_view kMemberSignature = "signature";
inline constexpr std::string_view kMemberCatalogVersion = "catalogVersion";
inline constexpr std::string_view kMemberGeneratedAt = "generatedAt";
inline constexpr std::string_view kMemberProfiles = "profiles";

// ---- requests
inline constexpr std::string_view kApiPrefix = "/api/v1";
// The paths start with a slash and the prefix ends without one, so plain joining gives
// /api/v1/peers.
inline constexpr std::string_view kPeersPath = "/peers";
inline constexpr std::string_view kLeasePath = "/peers/lease";
inline constexpr std::string_view kCatalogPath = "/catalog";
inline constexpr std::string_view kDeviceStartPath = "/auth/device/start";
inline constexpr std::string_view kDeviceCompletePath = "/auth/device/complete";
inline constexpr std::string_view kRegisterPath = "/peers/register";
inline constexpr std::string_view kHeartbeatPath = "/peers/heartbeat";
inline constexpr std::string_view kChallengeStartPath = "/peers/challenge/start";
inline constexpr std::string_view kChallengeCompletePath = "/peers/challenge/complete";
inline constexpr std::string_view kJobResultPath = "/events/job-result";
inline constexpr std::string_view kAuthorization = "Authorization";
// The trailing space is part of the value and separates the scheme from the credentials that
// follow it.
inline constexpr std::string_view kAuthScheme = "CVP1 ";
inline constexpr std::string_view kSessionHeader = "X-CVP-Session";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kDigestPrefix = "sha256:";
// kBadProfileId spells this prefix out again, so the two must change together. With the 64 digits
// named there, a full id is 5 + 64 = 69 characters long.
inline constexpr std::string_view kProfileIdPrefix = "cvp1:";
inline constexpr std::chrono::seconds kRequestTimeout{15};

// ---- reply members and reader record names
inline constexpr std::string_view kMemberError = "error";
inline constexpr std::string_view kMemberCode = "code";
inline constexpr std::string_view kMemberMessage = "message";
inline constexpr std::string_view kMemberRetryable = "retryable";
inline constexpr std::string_view kMemberPeers = "peers";
inline constexpr std::string_view kMemberLeaseId = "leaseId";
inline constexpr std::string_view kMemberProfileId = "profileId";
inline constexpr std::string_view kMemberInstallationId = "installationId";
inline constexpr std::string_view kMemberPubKey = "pubKey";
inline constexpr std::string_view kMemberDeviceCode = "deviceCode";
inline constexpr std::string_view kMemberAddresses = "addresses";
inline constexpr std::string_view kMemberMaxSlots = "maxSlots";
inline constexpr std::string_view kMemberPeerId = "peerId";
inline constexpr std::string_view kMemberRuntime = "runtime";
inline constexpr std::string_view kMemberActiveProfiles = "activeProfiles";
inline constexpr std::string_view kMemberDraining = "draining";
inline constexpr std::string_view kMemberFreeSlots = "freeSlots";
inline constexpr std::string_view kMemberQueueMs = "queueMs";
inline constexpr std::string_view kMemberChallengeId = "challengeId";
inline constexpr std::string_view kMemberTimings = "timings";
inline constexpr std::string_view kMemberFirstTokenMs = "firstTokenMs";
inline constexpr std::string_view kMemberTotalMs = "totalMs";
inline constexpr std::string_view kMemberOutcome = "outcome";
inline constexpr std::string_view kMemberReceipt = "receipt";
inline constexpr std::string_view kMemberReceiptDigest = "receiptDigest";

// The 7 is repeated in the short-array text below. A list with fewer names than the array's size
// still compiles and leaves empty names at the end, so size, names and text must change together.
// peerId, addresses, queueMs and freeSlots also stand above as single constants.
inline constexpr std::array<std::string_view, 7> kPeerEntryFields = {
    "peerId", "addresses", "queueMs", "freeSlots", "lastSeenAt", "capacityClass", "leaseExpiresAt"};
inline constexpr std::string_view kPeerEntryType = "struct PeerEntry";
inline constexpr std::string_view kPeerEntryShortArray = "struct PeerEntry with 7 elements";

inline constexpr std::array<std::string_view, 1> kLeaseIssuedFields = {"token"};
inline constexpr std::string_view kLeaseIssuedType = "struct LeaseIssued";
inline constexpr std::string_view kLeaseIssuedShortArray = "struct LeaseIssued with 1 element";

inline constexpr std::array<std::string_view, 6> kHeartbeatFields = {
    "leaseExpiresAt", "relayTicket", "relayAddr", "notices", "standing", "suspendedUntilAt"};
inline constexpr std::string_view kHeartbeatType = "struct HeartbeatResponse";
inline constexpr std::string_view kHeartbeatShortArray = "struct HeartbeatResponse with 6 elements";

// The two-word names here use underscores, unlike the camel-case names of the other records; they
// are wire names, so making them uniform would stop them matching.
inline constexpr std::array<std::string_view, 4> kStandingFields = {
    "grade", "served_tok_per_sec", "served_tokens_decayed", "strikes"};
inline constexpr std::string_view kStandingType = "struct Standing";
inline constexpr std::string_view kStandingShortArray = "struct Standing with 4 elements";

// One record serves notices of different types, so a given notice usually fills only some of these
// members.
inline constexpr std::array<std::string_view, 6> kNoticeFields = {
    "type", "peerIds", "tokenNonces", "catalogVersion", "untilAt", "reason"};
inline constexpr std::string_view kNoticeType = "struct Notice";
inline constexpr std::string_view kNoticeShortArray = "struct Notice with 6 elements";

}  // namespace corvane_tracker_api::texts
