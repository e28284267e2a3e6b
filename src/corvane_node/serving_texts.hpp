/*
 * Supplies the wording that a serving session, its lease checks, its telemetry and its receipt
 * checks put into replies, logs and errors. Nothing is formatted here: a text with "{}" is a
 * std::format style pattern, and the code using it must pass values in the order the sentence
 * names them. Most groups keep short codes with underscores apart from readable sentences, so a
 * reader can compare the code while the sentence stays free to change. The views point at string
 * literals, so they stay valid for the whole run and need no allocation.
 */
#pragma once
// Fixed texts of the serving side and of the job receipt wire form, in one place.

#include <string_view>

namespace corvane_node::serving_texts {

// ---- refusal codes and messages sent to a requesting peer
inline constexpr std::string_view kSessionLimit = "session_limit";
// Ends with the whole of kSessionLimit, so a substring or suffix test would take one refusal for
// the other. Compare complete codes.
inline constexpr std::string_view kPerPeerSessionLimit = "per_peer_session_limit";
inline constexpr std::string_view kQueueDeadline = "queue_deadline";
inline constexpr std::string_view kOverloaded = "overloaded";

inline constexpr std::string_view kBadFrame = "bad_frame";
inline constexpr std::string_view kFrameReceiveFailed = "frame receive failed";
inline constexpr std::string_view kExpectedRequest = "expected an InferenceRequest frame";
inline constexpr std::string_view kProfileMismatch = "profile_mismatch";
// Names neither profile. The wording sent to a peer carries no values here, while the kReason
// texts further down have room for the detail.
inline constexpr std::string_view kProfileMismatchMessage = "this node serves another profile";
inline constexpr std::string_view kReplayedRequest = "replayed_request";
inline constexpr std::string_view kReplayedMessage = "request id already served";
// The replay record is full of young entries: refused rather than let an old id through again.
inline constexpr std::string_view kReplayFullMessage = "replay record full";
inline constexpr std::string_view kReasonReplayFull = "replay_record_full";
inline constexpr std::string_view kInvalidLease = "invalid_lease";
// Says nothing about which lease rule failed. That detail fits the placeholder of
// kReasonInvalidLease, for example "invalid_lease: lease grants no consume right".
inline constexpr std::string_view kInvalidLeaseMessage = "lease check failed";
inline constexpr std::string_view kPayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kPayloadTooLargeMessage = "prompt exceeds the byte cap";
inline constexpr std::string_view kExecutorError = "executor_error";
// A bool formatted with std::format prints as a word, so true gives "retryable=true". An integer
// would give "retryable=1", which a reader looking for the word would miss.
inline constexpr std::string_view kRetryableFlag = "retryable={}";
// A run whose engine ended it with an error is a failure, never a completion.
inline constexpr std::string_view kFinishedWithError = "the engine ended the run with an error";

// ---- reasons a served session ended
inline constexpr std::string_view kReasonRecv = "recv: {}";
inline constexpr std::string_view kReasonExpectedRequest = "expected InferenceRequest, got {}";
// The code before the colon is spelled out again, not built from kInvalidLease. Rename both
// together or replies and session reasons stop matching.
inline constexpr std::string_view kReasonInvalidLease = "invalid_lease: {}";
inline constexpr std::string_view kReasonExecutorError = "executor_error: {}";
// The same shape as kReasonExecutorError with its detail already filled in, so a filter on the
// "executor_error: " prefix catches both.
inline constexpr std::string_view kReasonFinishedWithError = "executor_error: finish_reason error";
inline constexpr std::string_view kReasonClientVanished = "client vanished mid-stream";

// ---- executor failure codes
inline constexpr std::string_view kNoPeer = "no_peer";
inline constexpr std::string_view kExecutorRetryable = "executor_retryable";

// ---- lease policy
inline constexpr std::string_view kNoLease = "no lease presented";
inline constexpr std::string_view kBadLease = "bad lease: {}";
inline constexpr std::string_view kClock = "clock: {}";
inline constexpr std::string_view kLeaseInvalid = "lease invalid: {}";
inline constexpr std::string_view kLeaseOtherProfile = "lease is for another profile: {}";
inline constexpr std::string_view kLeaseNoConsume = "lease grants no consume right";
inline constexpr std::string_view kLeaseNotBound = "lease is not bound to this peer";
inline constexpr std::string_view kUnverifiedMarker = "f0-unverified";
inline constexpr std::string_view kHubKeyHex = "hub key hex: {}";
inline constexpr std::string_view kHubKey = "hub key: {}";
// Counts decoded bytes, not hex digits: 32 bytes take 64 digits, so a key of 62 digits gives
// "expected 32 bytes, got 31".
inline constexpr std::string_view kHubKeyLength = "expected 32 bytes, got {}";
inline constexpr std::string_view kPinnedHubKey = "pinned hub key parses";

// ---- telemetry
inline constexpr std::string_view kEventReceiptAcked = "receipt.acked";
// Event names have a group before the dot and the event after it. A filter on "serving." therefore
// leaves out receipt.acked.
inline constexpr std::string_view kEventClamped = "serving.clamped";
inline constexpr std::string_view kEventCompleted = "serving.completed";
inline constexpr std::string_view kEventFirstFrameTimeout = "serving.first_frame_timeout";
inline constexpr std::string_view kEventRefused = "serving.refused";
inline constexpr std::string_view kEventAcceptedAfterWait = "serving.accepted_after_wait";
inline constexpr std::string_view kEventSessionEnded = "serving.session_ended";
inline constexpr std::string_view kEventStopped = "serving.stopped";
inline constexpr std::string_view kShutdownSenderDropped = "shutdown_sender_dropped";
// Old value first, new value second: 4096 cut to 2048 reads "4096->2048".
inline constexpr std::string_view kClampChange = "{}->{}";
// Names of the background tasks in "task.failed" lines.
inline constexpr std::string_view kTaskSession = "serving session";
inline constexpr std::string_view kTaskAcceptDirect = "direct accept";
inline constexpr std::string_view kTaskAcceptRelayed = "relayed accept";

// ---- job receipts
inline constexpr std::string_view kPresetUnspecified = "unspecified";
inline constexpr std::string_view kModeSingle = "single";
inline constexpr std::string_view kRoleServer = "server";
inline constexpr std::string_view kRoleRequester = "requester";
// A lower part's error, in its own words.
inline constexpr std::string_view kLowerText = "{}";
inline constexpr std::string_view kPresetOutside =
    "receipt preset {} is outside the frozen vocabulary";
// The receipt's claim comes first and the negotiated preset second. Both are plain text in the
// result, so swapped arguments still compile but blame the wrong side.
inline constexpr std::string_view kPresetMismatch = "receipt preset {} != negotiated {}";
// Separate from kPresetMismatch because without an offer there is no negotiated value to print.
inline constexpr std::string_view kPresetUnnegotiated =
    "receipt claims preset {} but no SessionOffer rode this session";
inline constexpr std::string_view kNoServerPeer = "receipt has no server peer";
inline constexpr std::string_view kServerMismatch = "receipt server {} != session peer {}";
inline constexpr std::string_view kOtherInstallation = "receipt requester is another installation";
inline constexpr std::string_view kNoRequesterPeer = "receipt has no requester peer";
inline constexpr std::string_view kServerSignatureInvalid =
    "receipt server signature does not verify with the key of {}";
inline constexpr std::string_view kCohortMismatch = "receipt cohort digest does not match its peers";
inline constexpr std::string_view kEndpointMismatch =
    "receipt endpoint seconds do not match its start and end";
inline constexpr std::string_view kUsageMismatch =
    "receipt usage digest does not match the usage the server sent";
// Kept apart from kUsageMismatch, since the digest and the token counts are different parts of a
// receipt and either can disagree with the usage.
inline constexpr std::string_view kTokensMismatch =
    "receipt token counts do not match the usage the server sent";
// Claimed count first, budget second. The wording fits a strict excess: 257 against a budget of
// 256 is over, 256 is not.
inline constexpr std::string_view kOverBudget =
    "receipt claims {} completion tokens, over the request's budget of {}";

}  // namespace corvane_node::serving_texts
