/*
 * Holds compile-time constants only: message templates, member name lists, type descriptions and
 * numeric limits for leases, receipts and relay tickets. Each `{}` in a template is a slot for one
 * argument, so a change to the number or order of slots must be matched wherever the text is
 * formatted. The views point at string literals and stay valid for the whole run.
 */
#pragma once
// Fixed texts of the eligibility records: error messages, member names and markers.

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane_eligibility::texts {

// ---- lease
inline constexpr std::string_view kLeaseMalformed = "malformed wire lease: {}";
inline constexpr std::string_view kLeaseSignatureInvalid = "lease signature invalid";
inline constexpr std::string_view kLeaseInvalidProfileId = "invalid model profile id: {}";
// As worded, the slot takes the time past the allowance, not the time since expiry: with 120 s
// allowed, a lease 150 s past its expiry reads "expired 30s beyond".
inline constexpr std::string_view kLeaseExpired = "lease expired {}s beyond the skew allowance";
// The 60 is typed into the text and does not follow kLeaseOverhangSeconds, so the two must be
// changed together.
inline constexpr std::string_view kLeaseExpiresBeyondLease =
    "expires_at exceeds lease_expires_at + 60s by {}s";
inline constexpr std::string_view kLeaseTimestamp = "unparseable RFC 3339 timestamp: {}";

inline constexpr std::string_view kLeaseMissingSeparator = "missing '.' separator";
// The trailing space belongs to this prefix and the two below it, so a cause can be appended
// directly.
inline constexpr std::string_view kLeasePayloadPrefix = "payload: ";
inline constexpr std::string_view kLeaseSignaturePrefix = "signature: ";
inline constexpr std::string_view kLeaseJsonPrefix = "json: ";
inline constexpr std::string_view kExpectedCloseBrace = "expected `}`";
// A fault: the payload is built from integers and texts only.
inline constexpr std::string_view kLeasePayloadFloat =
    "lease payload holds no floating-point number";

// The prefix takes 5 of the 69 characters in kProfileIdLength, which leaves 64 for the rest of the
// id.
inline constexpr std::string_view kProfileIdPrefix = "cvp1:";
inline constexpr std::size_t kProfileIdLength = 69;
// The time limits are signed, so a time difference that may be negative can be compared with them
// without turning into a huge unsigned number.
inline constexpr long kExpirySkewSeconds = 120;
inline constexpr long kLeaseOverhangSeconds = 60;

// The 14 payload members come first and the signature over them last. The array size is written
// out: an extra name without a larger size does not compile, but a removed name leaves an empty
// view at the end, so the size must be lowered with it. The same holds for the other name lists
// here.
inline constexpr std::array<std::string_view, 15> kLeaseFields = {
    "peer_id",          "installation_id", "model_profile_id", "issued_at", "expires_at",
    "lease_expires_at", "can_host",        "can_consume",      "slots",     "verified_capacity",
    "queue_weight",     "audit_epoch",     "challenge_id",     "nonce",     "issuer_signature",
};
inline constexpr std::string_view kLeaseTypeText = "struct EligibilityLease";
// The 15 repeats the size of kLeaseFields as plain text, and nothing ties the two together. The
// receipt, peer and ticket versions of this text carry their own counts (16, 3 and 5) in the same
// way.
inline constexpr std::string_view kLeaseShortArrayText = "struct EligibilityLease with 15 elements";

inline constexpr std::array<std::string_view, 4> kCapacityWords = {"cpu", "gpu_entry", "gpu_mid",
                                                                   "gpu_high"};
inline constexpr std::string_view kCapacityTypeText = "enum CapacityClass";

// ---- receipt
inline constexpr std::string_view kReceiptCanonical = "receipt canonical form: {}";
inline constexpr std::string_view kReceiptSignature = "receipt signature: {}";
inline constexpr std::string_view kPhase1RenderFailed = "phase-1 canonical render failed";
inline constexpr std::string_view kPhase2RenderFailed = "phase-2 canonical render failed";
inline constexpr std::string_view kFinalRenderFailed = "final canonical render failed";
inline constexpr std::string_view kCohortNotCanonical = "cohort labels not canonical";
inline constexpr std::string_view kDigestPrefix = "sha256:";

// The order runs along each row, not down the columns, and ends with the two signatures.
inline constexpr std::array<std::string_view, 16> kReceiptFields = {
    "request_id",    "profile_id",      "preset",           "mode_id",
    "cohort_digest", "peers",           "started_at",       "ended_at",
    "outcome",       "accepted_tokens", "verified_tokens",  "endpoint_seconds",
    "usage_digest",  "budgets",         "server_signature", "requester_signature",
};
inline constexpr std::string_view kReceiptTypeText = "struct ReceiptV2";
inline constexpr std::string_view kReceiptShortArrayText = "struct ReceiptV2 with 16 elements";
inline constexpr std::array<std::string_view, 3> kReceiptPeerFields = {"peer_id", "installation_id",
                                                                       "role"};
inline constexpr std::string_view kReceiptPeerTypeText = "struct ReceiptPeer";
inline constexpr std::string_view kReceiptPeerShortArrayText = "struct ReceiptPeer with 3 elements";

// ---- relay admission ticket
inline constexpr std::size_t kTicketMaxBytes = 1024;
// Agrees with the test hub, whose tickets expire 600 s after issue. kTicketTtl words this as an
// exact lifetime, not an upper bound.
inline constexpr long kTicketTtlSeconds = 600;
inline constexpr long kTicketGraceSeconds = 120;

// The actual size goes in the first slot and the bound in the second; swapped arguments would
// still format without an error.
inline constexpr std::string_view kTicketTooLarge =
    "serialized ticket is {} bytes; the frozen bound is {}";
inline constexpr std::string_view kTicketSegments =
    "expected exactly two base64url segments separated by '.'";
inline constexpr std::string_view kTicketPayloadEncoding = "payload is not base64url: {}";
inline constexpr std::string_view kTicketSignatureEncoding = "signature is not base64url: {}";
inline constexpr std::string_view kTicketJson =
    "strict canonical-JSON parse failed (exact field set): {}";
inline constexpr std::string_view kTicketNotJsonValue = "ticket is not a JSON value: {}";
inline constexpr std::string_view kTicketRenderFailed = "canonical JSON render failed";
// Differs from kTicketJson: a payload can parse with the right members and still not be written in
// the canonical form.
inline constexpr std::string_view kTicketNotCanonical =
    "payload is not the canonical JSON encoding of the ticket";
inline constexpr std::string_view kTicketNonce = "nonce must be 32 lowercase hex chars";
// Takes two arguments where kLeaseTimestamp takes one, so the two timestamp texts are not
// interchangeable.
inline constexpr std::string_view kTicketTimestamp = "unparseable RFC-3339 timestamp {}: {}";
// The character between the two names is U+2212 MINUS SIGN.
inline constexpr std::string_view kTicketTtl =
    "expires_at \u2212 issued_at is {}s; the frozen TTL is exactly {}s";
inline constexpr std::string_view kTicketDeadlineRange = "admission deadline is out of range";

// The same order as the parameters of the test hub's issue_ticket.
inline constexpr std::array<std::string_view, 5> kTicketFields = {
    "installation_id", "peer_id", "issued_at", "expires_at", "nonce"};
inline constexpr std::string_view kTicketTypeText = "struct RelayAdmissionTicket";
inline constexpr std::string_view kTicketShortArrayText =
    "struct RelayAdmissionTicket with 5 elements";

// ---- base64 decoder descriptions
inline constexpr std::string_view kB64InvalidSymbol = "Invalid symbol {}, offset {}.";
inline constexpr std::string_view kB64InvalidLength = "Invalid input length: {}";
inline constexpr std::string_view kB64InvalidLastSymbol = "Invalid last symbol {}, offset {}.";
inline constexpr std::string_view kB64InvalidPadding = "Invalid padding";

}  // namespace corvane_eligibility::texts
