/*
 * Holds the strings that peers exchange and that errors, poison states and events show, so that
 * each wording has one home. The word arrays go by position, and each record struct gives a
 * record's field names together with the texts that name it. Many messages are fmt patterns whose
 * "{}" are filled in order by the caller. Changing a word or field name here changes what the
 * other side must understand, while changing a message affects whoever compares its text, as the
 * tests do.
 */
#pragma once
// The wire words, record names and fixed texts of the verify-drafts protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane_session::texts {

// ---- enumerations, in declaration order
inline constexpr std::array<std::string_view, 5> kPresetWords = {"fast", "balanced", "deep",
                                                                 "verified", "maximum"};
// Position ties each word to its enumerator, so a word inserted in the middle would rename those
// after it on the wire.
inline constexpr std::array<std::string_view, 2> kBackendWords = {"cpu", "vulkan"};
// The size and the list must change together: too many words do not compile, but too few leave
// empty texts at the end without an error.
inline constexpr std::array<std::string_view, 8> kSessionRejectWords = {
    "preset_unavailable", "backend_mismatch",        "batch_verify_unsupported",
    "budget_infeasible",  "profile_mismatch",        "params_mismatch",
    "pin_mismatch",       "content_carriage_refused"};
inline constexpr std::array<std::string_view, 3> kCancelRoundWords = {
    "parent_mismatch", "round_mismatch", "commit_mismatch"};
// profile_mismatch is also a session reject word. The lists are separate, so a change to one does
// not reach the other.
inline constexpr std::array<std::string_view, 8> kFrameRejectWords = {
    "bad_frame",        "replayed_request",  "expired_token", "cancelled_by_peer",
    "profile_mismatch", "payload_too_large", "overloaded",    "deadline_exceeded"};

// Carrier defects as the verifier's carrier admission words them.
inline constexpr std::array<std::string_view, 7> kPinCarrierDefectWords = {
    "protocol_version", "round_not_session_open", "seq_baseline", "empty_prompt_tokens",
    "params_hash_form", "commitment_form",        "pin_mismatch"};

// ---- records: field names in declared order, and the texts naming the record in reader errors
#define CORVANE_SESSION_RECORD_TEXTS(Name, Count, Short, ...)                      \
  struct Name {                                                                    \
    static constexpr std::array<std::string_view, Count> fields = {__VA_ARGS__};   \
    static constexpr std::string_view type_text = "struct " #Name;                 \
    static constexpr std::string_view short_text = "struct " #Name " with " Short; \
  };

// Count must equal the number of names: one too many does not compile, one too few leaves an empty
// field name. Short is passed as text because of the singular in "1 element"; joined, it gives
// "struct SessionBudget with 3 elements". The order here is the declared one and differs from the
// written JSON, whose keys are sorted: VerifyDrafts starts with session_id here but with
// deadline_ms on the wire.
CORVANE_SESSION_RECORD_TEXTS(SessionBudget, 3, "3 elements", "max_endpoints",
                             "max_endpoint_seconds", "max_output_tokens")
CORVANE_SESSION_RECORD_TEXTS(EngineDisclosure, 3, "3 elements", "backend", "batch_verify",
                             "batch_window_max")
CORVANE_SESSION_RECORD_TEXTS(SessionOffer, 7, "7 elements", "session_id", "protocol_version",
                             "preset", "budget", "verifier_backend", "profile_id",
                             "generation_params_hash")
CORVANE_SESSION_RECORD_TEXTS(SessionAccept, 5, "5 elements", "session_id", "protocol_version",
                             "preset", "budget", "engine")
CORVANE_SESSION_RECORD_TEXTS(SessionReject, 3, "3 elements", "session_id", "protocol_version",
                             "reason")
CORVANE_SESSION_RECORD_TEXTS(WirePinCarrier, 12, "12 elements", "session_id", "protocol_version",
                             "seq", "round", "profile_id", "generation_params_hash",
                             "prompt_tokens", "pin_commitment", "nonce", "deadline_ms", "sender",
                             "signature")
CORVANE_SESSION_RECORD_TEXTS(WireSessionLease, 1, "1 element", "lease")
CORVANE_SESSION_RECORD_TEXTS(RejectionFrame, 4, "4 elements", "session_id", "code", "round",
                             "prefix_hash")
CORVANE_SESSION_RECORD_TEXTS(CancelRoundFrame, 3, "3 elements", "session_id", "round", "reason")
CORVANE_SESSION_RECORD_TEXTS(WirePrefixCommit, 8, "8 elements", "session_id", "round",
                             "previous_prefix_hash", "accepted_token_ids", "new_prefix_hash",
                             "profile_id", "generation_params_hash", "sender")
CORVANE_SESSION_RECORD_TEXTS(VerifyDrafts, 13, "13 elements", "session_id", "protocol_version",
                             "seq", "round", "profile_id", "parent_prefix_hash",
                             "generation_params_hash", "window_tokens", "proposer_id", "nonce",
                             "deadline_ms", "sender", "signature")
CORVANE_SESSION_RECORD_TEXTS(VerifyDraftsResult, 12, "12 elements", "session_id",
                             "protocol_version", "seq", "round", "accepted_prefix_len",
                             "divergence_point", "correction", "new_prefix_hash", "verify_pass_ms",
                             "nonce_echo", "sender", "signature")
#undef CORVANE_SESSION_RECORD_TEXTS

inline constexpr std::string_view kSignatureKey = "signature";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";

// ---- the prefix chain
inline constexpr std::string_view kInvalidPrefixHash =
    "previous prefix hash must be 64 lowercase hex chars: {}";
// Has no quotes of its own because the caller passes text already quoted: a"b comes out as
// InvalidPrefixHash("a\"b").
inline constexpr std::string_view kInvalidPrefixHashDebug = "InvalidPrefixHash({})";

// ---- signatures; the first "{}" is the record's label
inline constexpr std::string_view kLabelPinCarrier = "pin_carrier";
// As the label in the texts below it gives, for example, "verify_drafts signature is not 64
// bytes".
inline constexpr std::string_view kLabelVerifyDrafts = "verify_drafts";
inline constexpr std::string_view kLabelVerifyDraftsResult = "verify_drafts_result";
inline constexpr std::string_view kSigSenderMismatch =
    "{} sender is not the authenticated session key";
// Takes two values in this order: the label, then the reason.
inline constexpr std::string_view kSigCanonical = "{} payload rejected by canonical JSON: {}";
inline constexpr std::string_view kSigNotBase64 = "{} signature is not valid base64";
// Counts decoded bytes, not characters: an Ed25519 signature has 64 bytes, which padded base64
// writes as 88 characters.
inline constexpr std::string_view kSigNotSixtyFour = "{} signature is not 64 bytes";
// Has no place for a label, so it reads the same for every kind of record.
inline constexpr std::string_view kSigBad = "bad_signature";
inline constexpr std::string_view kSignedNotObject = "signed family messages must be JSON objects";

// ---- generation parameters
inline constexpr std::string_view kParamsNonIntegral =
    "sampling parameter is not integral (fail-closed)";
inline constexpr std::string_view kParamsCanonical =
    "generation-params preimage rejected by canonical JSON: {}";

// ---- strict round-record readers
inline constexpr std::string_view kParseNotObject = "verify-drafts frame is not a JSON object";
inline constexpr std::string_view kParseMissingKey = "verify-drafts frame lacks the key `{}`";
// Together with the text for a missing key this makes the key set exact: a misspelt key is both
// one too many and one too few.
inline constexpr std::string_view kParseUnknownKey = "verify-drafts frame has the unknown key `{}`";
inline constexpr std::string_view kParseMalformed = "malformed verify-drafts frame: {}";
// A window needs at least one token, which is why the random tests fill an empty one before
// writing it.
inline constexpr std::string_view kParseEmptyWindow = "verify-drafts window_tokens is empty";

// ---- gate
inline constexpr std::string_view kGateInitialHash =
    "committed prefix hash must be 64 lowercase hex chars: {}";
// The upper bound is named and not written as a number, so the text stays right if WINDOW_CAP, now
// 32, changes.
inline constexpr std::string_view kGateWindow =
    "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)";
// One zero is enough to refuse the whole budget.
inline constexpr std::string_view kGateBudget = "session budget fields must all be >= 1";
inline constexpr std::string_view kPoisonProfile = "profile_mismatch";
// Spelt like the cancel-round word but kept as its own constant; a change to one leaves the other
// as it was.
inline constexpr std::string_view kPoisonCommit = "commit_mismatch";
inline constexpr std::string_view kDispatchNothing = "no admitted round is waiting for its result";
// Filled with the accepted count and then the window size, as in "engine accepted 5 of 4 window
// tokens". Accepting all 4 of 4 is allowed.
inline constexpr std::string_view kDispatchOverAccepted = "engine accepted {} of {} window tokens";

// ---- coordinator
inline constexpr std::string_view kCoordProfileId = "profile id must be cvp1:<64 hex>";
// Names the required form without repeating the refused value, unlike the gate's text for a bad
// initial hash.
inline constexpr std::string_view kCoordParamsHash =
    "generation-params hash must be 64 lowercase hex chars";
inline constexpr std::string_view kPoisonResult = "verify_result_violation";
// Takes the name of the field that differs, not its value.
inline constexpr std::string_view kTrackField = "request {} differs from the session";
inline constexpr std::string_view kTrackPoisoned = "coordinator is poisoned";

// Takes the reader's own message, so the cause stays visible behind the coordinator's wording.
inline constexpr std::string_view kViolationParse = "result does not parse: {}";
inline constexpr std::string_view kViolationSignature = "result signature: {}";
inline constexpr std::string_view kViolationOtherPeer =
    "result came from another peer than the verifier";
inline constexpr std::string_view kViolationNonce =
    "nonce_echo differs from the outstanding request";
inline constexpr std::string_view kViolationField = "result {} differs from the request";
// Equal to the window size is still valid: for 4 tokens, 4 passes and 5 does not.
inline constexpr std::string_view kViolationBeyondWindow = "accepted_prefix_len exceeds the window";
// The two fit when divergence_point equals accepted_prefix_len after a partial acceptance and is
// absent when the whole window was accepted.
inline constexpr std::string_view kViolationDivergence =
    "divergence_point does not fit accepted_prefix_len";
// The hash can be recomputed from the parent hash and the round's accepted tokens, so a claimed
// value need not be taken on its word.
inline constexpr std::string_view kViolationPrefixHash =
    "new_prefix_hash does not follow from the chain";

// ---- timings and their event
inline constexpr std::string_view kEventVerifyMsLie = "verifydrafts.verify_ms_lie";
inline constexpr std::string_view kFieldSession = "session";
inline constexpr std::string_view kFieldPeer = "peer";

// ---- forms
inline constexpr std::string_view kProfileIdPrefix = "cvp1:";
// The 5 characters of the prefix plus the 64 of a hash. It is written out and not derived, so it
// must change along with either of them.
inline constexpr std::size_t kProfileIdLength = 69;
// SHA-256 gives 32 bytes, written as two hex digits each. is_hash_text compares against this
// length.
inline constexpr std::size_t kHashLength = 64;

}  // namespace corvane_session::texts
