// Display texts of the verify-drafts side of the node.
#pragma once

#include <string_view>

namespace corvane_node::verifydrafts::texts {

// Chosen by error kind alone. wire_error_of passes no detail for a time-out or a closed session,
// so neither text may hold a placeholder, and whatever the transport said about the event is
// dropped.
inline constexpr std::string_view kWireTimeout = "verify-drafts wire timed out";
inline constexpr std::string_view kWireClosed = "verify-drafts peer closed the session";
// Nothing but the placeholder, so a transport failure shows the transport's own words without a
// prefix. That is why WireErrorSpec lists the Transport kind in detail_kinds: with no detail the
// message would have no content.
inline constexpr std::string_view kWireTransport = "{}";
// A refused session opening shows the refused step alone.
inline constexpr std::string_view kOpenStep = "{}";
// Handed to invalid_data together with the serializer's exception text, so a value that cannot be
// serialized travels the same error path as a failed write.
inline constexpr std::string_view kFrameEncode = "frame encode";
// dial_quic fills this with fmt::format. The placeholder has to stay, because fmt ignores a
// surplus argument and the decoder's reason would then vanish without a compile error.
inline constexpr std::string_view kExpectedKeyNoPeerId =
    "expected server key does not derive a valid peer id: {}";
// The words before the placeholder are checked by the wire test as the start of the message, so
// rewording them means changing the test as well. The decoder's own text follows the colon.
inline constexpr std::string_view kPeerIdNotBase58 = "peer id is not base58: {}";
// One fixed text for two checks in verifying_key_from_peer_id, a wrong length and wrong leading
// bytes. The reader of the message cannot tell which of them failed.
inline constexpr std::string_view kPeerIdNotEd25519 = "peer id is not an Ed25519 identity multihash";
inline constexpr std::string_view kPeerIdBadKey = "bad key: {}";
inline constexpr std::string_view kPeerIdNoRoundTrip =
    "peer id does not round-trip the ADR-020 derivation";
// Printed through data() with fputs, which reads up to a null byte. The view must therefore go on
// covering a whole string literal; a substring view would print past its own end.
inline constexpr std::string_view kSessionPresent = "the session is present until drop";
// The name of a dropped wire's graceful close task.
inline constexpr std::string_view kTaskWireClose = "wire close";

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

inline constexpr std::string_view kEmptyPinnedPrompt =
    "family engine source configured with an empty pinned prompt";
inline constexpr std::string_view kPrefillEmpty = "verify engine prefill of empty prompt";
inline constexpr std::string_view kEmptyWindow = "verify_window with empty draft window";
inline constexpr std::string_view kCodePayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kCodePromptTooLong = "prompt_too_long";
// Both placeholders take numbers, so swapped arguments still format cleanly and give a false
// message. The window comes first: a window of 12 against a disclosed maximum of 8 reads "draft
// window 12 exceeds the engine's disclosed batch_window_max 8".
inline constexpr std::string_view kAboveDisclosed =
    "draft window {} exceeds the engine's disclosed batch_window_max {} (before any engine work)";
inline constexpr std::string_view kAfterEnd =
    "verify_window after end-of-generation (the session is over)";
inline constexpr std::string_view kBeforePrefill =
    "verify_window before prefill; commit the session prompt first";
inline constexpr std::string_view kEmptyPrefix = "verify_drafts with empty prefix; prefill first";
// Same shape as the disclosed-maximum text but a different limit, the pinned window. Keeping the
// two apart lets a log reader see which bound the draft broke.
inline constexpr std::string_view kAbovePinned =
    "draft window {} exceeds the pinned verify window {} (before any engine work)";
// Takes three numbers in the order prefix, draft, limit. With a prefix of 4000, a draft of 200 and
// a context of 4096 the sum is 4200, and the message shows the parts rather than that sum.
inline constexpr std::string_view kContextFit = "prefix {} + draft {} exceed the context window of {}";

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

inline constexpr std::string_view kLeaseRepeated = "lease carrier repeated";
inline constexpr std::string_view kCarrierAfterPin =
    "carrier after the pin carrier (the offer must follow)";
inline constexpr std::string_view kPinSchema = "schema";
inline constexpr std::string_view kRecvBehindLease = "recv frame behind lease carrier";
inline constexpr std::string_view kRecvBehindPin = "recv offer behind pin carrier";
inline constexpr std::string_view kSenderNotPeer = "sender_not_authenticated_peer";
inline constexpr std::string_view kBadSignature = "bad_signature";
// The range is inclusive at both ends. WINDOW_CAP is plain text here, not a placeholder, so the
// message shows the name and not the value of the limit.
inline constexpr std::string_view kEngineDisclosureInvalid =
    "engine disclosure invalid (batch_window_max out of 1..=WINDOW_CAP)";
inline constexpr std::string_view kFloorAboveCeiling = "budget floor exceeds the ceiling";
inline constexpr std::string_view kRecvOffer = "recv offer";
inline constexpr std::string_view kOfferSchema = "offer failed schema";
inline constexpr std::string_view kProtocolVersion = "protocol version";
inline constexpr std::string_view kCarrierSessionMismatch = "carrier session id mismatch";
inline constexpr std::string_view kSendAccept = "send accept";
inline constexpr std::string_view kEventOfferRejected = "verifydrafts.offer_rejected";
inline constexpr std::string_view kEventOfferAccepted = "verifydrafts.offer_accepted";

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

// Entries have no names of their own and are told apart by position or text. Inserting one in the
// middle shifts those behind it: "engine_api" has index 3 and "engine_descriptor" index 9, so a
// new code disturbs least at the end.
inline constexpr std::string_view kRuntimeCodes[] = {
    "engine_unsupported", "engine_http",        "engine_timeout",   "engine_api",
    "engine_malformed",   "engine_profile",     "engine_token_range", "engine_cancelled",
    "engine_not_loaded",  "engine_descriptor"};
inline constexpr std::string_view kSendRejection = "send rejection";
inline constexpr std::string_view kSendCancel = "send cancel_round";
inline constexpr std::string_view kSendResult = "send result";
inline constexpr std::string_view kNoSuchFamilyMessage = "no such family message";
// The bare code. kEventSignFailed holds the same word behind the "verifydrafts." prefix, so the
// two are not interchangeable in a comparison.
inline constexpr std::string_view kSignFailed = "sign_failed";
inline constexpr std::string_view kSignFailedWhy = "spec protocol violation: {}";
// The accepted count comes first and the window size second: 9 accepted from a window of 8 reads
// "engine accepted 9 of 8 window tokens".
inline constexpr std::string_view kOverAccepted = "engine accepted {} of {} window tokens";
inline constexpr std::string_view kEventRoundAdmitted = "verifydrafts.round_admitted";
inline constexpr std::string_view kEventEngineFailed = "verifydrafts.engine_failed";
inline constexpr std::string_view kEventSignFailed = "verifydrafts.sign_failed";
inline constexpr std::string_view kEventRoundVerified = "verifydrafts.round_verified";
inline constexpr std::string_view kEventRoundCommitted = "verifydrafts.round_committed";
inline constexpr std::string_view kEventRoundExpired = "verifydrafts.round_expired";
inline constexpr std::string_view kEventWireFailure = "verifydrafts.wire_failure";
inline constexpr std::string_view kEventUnexpectedFrame = "verifydrafts.unexpected_frame";
inline constexpr std::string_view kEventSessionEnded = "verifydrafts.session_ended";

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

// The detail stands at the end of this text, as in the other opening failures that have one, so a
// long reason from below never hides which kind of failure it was.
inline constexpr std::string_view kOpenRejected = "peer rejected the offer: {}";
inline constexpr std::string_view kOpenCannotBatch =
    "peer cannot batch-verify under this session's pairing (fallback to single)";
inline constexpr std::string_view kOpenInvalidAccept = "invalid session accept: {}";
inline constexpr std::string_view kOpenViolation = "protocol violation: {}";
inline constexpr std::string_view kOpenMisconfigured = "misconfigured: {}";
inline constexpr std::string_view kOpenTransport = "transport failure: {}";

inline constexpr std::string_view kSendLeaseCarrier = "send lease carrier";
inline constexpr std::string_view kSendPinCarrier = "send pin carrier";
inline constexpr std::string_view kSendOffer = "send offer";
inline constexpr std::string_view kRecvAccept = "recv accept";
inline constexpr std::string_view kAcceptSchema = "accept schema";
inline constexpr std::string_view kRejectSchema = "reject schema";
inline constexpr std::string_view kCancelSchema = "cancel schema";
inline constexpr std::string_view kNeitherAcceptNorReject =
    "first reply was neither accept nor reject";
inline constexpr std::string_view kEmptyCarrierTokens = "carrier prompt_tokens must be non-empty";
// The compiler joins the two literals without a separator, so the space before the first closing
// quote keeps "is" and "forbidden" apart. The 256 KiB is written out, not computed, and does not
// follow a change of the frame limit.
inline constexpr std::string_view kCarrierTooLarge =
    "the rendered conversation exceeds the 256 KiB carrier frame limit (truncating to fit is "
    "forbidden)";
inline constexpr std::string_view kCarrierSigning = "pin carrier signing failed";
// The placeholder leads the sentence, so it needs a name that reads well as its first word.
inline constexpr std::string_view kEchoMismatch = "{} echo mismatch";
inline constexpr std::string_view kInvalidDisclosure = "invalid engine disclosure";
inline constexpr std::string_view kBudgetInflated = "budget inflated: {}";
inline constexpr std::string_view kEventIneligible = "verifydrafts.ineligible_verifier";
inline constexpr std::string_view kEventVerifyMsLie = "verifydrafts.verify_ms_lie";

inline constexpr std::string_view kStepSignRequest = "sign request";
inline constexpr std::string_view kStepSendRequest = "send request";
inline constexpr std::string_view kStepRecvResult = "recv result";
inline constexpr std::string_view kStepUnexpectedReply = "unexpected reply frame";
inline constexpr std::string_view kStepSendCommit = "send commit";

// Entries differ in how many values they take: indexes 2, 3 and 6 have one placeholder, index 7
// has two, the rest none. Reordering would therefore pair a text with the wrong number of
// arguments as well as the wrong meaning. Index 7 takes the window size and then the inclusive
// upper bound: 0 tokens with a bound of 8 gives "window of 0 tokens outside 1..=8".
inline constexpr std::string_view kRoundErrors[] = {
    "the verifier cancelled the round",
    "the verifier rejected the request",
    "the verifier's result broke the protocol: {}",
    "the verifier's result broke the protocol and ended its trust: {}",
    "the verifier's reply was ignored",
    "no result within the round time-out",
    "round failed at {}",
    "window of {} tokens outside 1..={}",
    "the session refuses further rounds",
};

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

// Positional like the other arrays here, from "no_lease" at index 0 to "peer_mismatch" at index 4.
// A reorder changes what an index means without any compile error.
inline constexpr std::string_view kLeaseRefusals[] = {
    "no_lease", "invalid_lease", "profile_mismatch", "no_consume_right", "peer_mismatch"};
inline constexpr std::string_view kUnverifiedLease = "f0-unverified";
inline constexpr std::string_view kFirstFrameTimeout = "first_frame_timeout";
inline constexpr std::string_view kOfferTimeout = "offer_timeout";
inline constexpr std::string_view kWireFailure = "wire_failure";
inline constexpr std::string_view kBadFrame = "bad_frame";
// Spelt exactly like kCodePayloadTooLarge but a separate constant: editing one leaves the other as
// it was.
inline constexpr std::string_view kPayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kMisconfigured = "misconfigured";
inline constexpr std::string_view kDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kEngineUnavailable = "engine_unavailable";
inline constexpr std::string_view kShutdownSignal = "shutdown_signal";
inline constexpr std::string_view kEventFamilyRefused = "verifydrafts.family_refused";
inline constexpr std::string_view kEventPinRefused = "verifydrafts.pin_carrier_refused";
inline constexpr std::string_view kEventPinAdmitted = "verifydrafts.pin_carrier_admitted";

}  // namespace corvane_node::verifydrafts::texts
