/*
 * Holds compile-time string tables that a message codec can index or print without allocating. Two
 * parallel arrays name the message kinds, a group of constants gives fixed error wording, and a
 * macro stamps out one small struct per record with its field names and two descriptive texts. The
 * structs have no instance data, so code reads them through the type, as in Usage::fields.
 */
#pragma once
// The wire names and fixed texts of the peer message codec.

#include <array>
#include <string_view>

namespace corvane_transport::message::texts {

// Position is the key here: entry i must describe the same message as entry i of kKindNames. Index
// 3, for example, is "token_delta" here and "TokenDelta" there, so an insertion or reordering has
// to be made in both arrays.
inline constexpr std::array<std::string_view, 12> kTags = {
    "handshake", "handshake_ack", "inference_request", "token_delta",
    "usage",     "stream_error",  "cancelled",         "completed",
    "cancel",    "receipt_ack",   "accepted",          "control"};
inline constexpr std::array<std::string_view, 12> kKindNames = {
    "Handshake", "HandshakeAck", "InferenceRequest", "TokenDelta", "Usage",    "StreamError",
    "Cancelled", "Completed",    "Cancel",           "ReceiptAck", "Accepted", "Control"};

inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kNewtypeVariant = "newtype variant";
inline constexpr std::string_view kNonFinite =
    "sampling temperature and top_p must be finite numbers";

// Count has to equal the number of names given. Too many names fail to compile, but too few leave
// empty strings at the end of fields. Short is spelled out by hand because it is pasted between
// string literals, so it must be a literal and must be changed together with Count. Usage yields
// "struct Usage" and "struct Usage with 4 elements".
#define CORVANE_RECORD_TEXTS(Name, Count, Short, ...)                              \
  struct Name {                                                                    \
    static constexpr std::array<std::string_view, Count> fields = {__VA_ARGS__};   \
    static constexpr std::string_view type_text = "struct " #Name;                 \
    static constexpr std::string_view short_text = "struct " #Name " with " Short; \
  };

// The order of the names sets their index in fields.
CORVANE_RECORD_TEXTS(JobReceiptPeer, 3, "3 elements", "peer_id", "installation_id", "role")
CORVANE_RECORD_TEXTS(JobReceipt, 16, "16 elements", "request_id", "profile_id", "preset", "mode_id",
                     "cohort_digest", "peers", "started_at", "ended_at", "outcome",
                     "accepted_tokens", "verified_tokens", "endpoint_seconds", "usage_digest",
                     "budgets", "server_signature", "requester_signature")
CORVANE_RECORD_TEXTS(ChatMessage, 2, "2 elements", "role", "content")
CORVANE_RECORD_TEXTS(Sampling, 4, "4 elements", "temperature", "top_p", "top_k", "seed")
CORVANE_RECORD_TEXTS(Handshake, 9, "9 elements", "protocol_version", "peer_id", "installation_id",
                     "profile_id", "runtime_name", "runtime_build", "ts", "nonce", "signature")
CORVANE_RECORD_TEXTS(HandshakeAck, 4, "4 elements", "ok", "error_code", "queue_position", "eta_ms")
CORVANE_RECORD_TEXTS(InferenceRequest, 8, "8 elements", "request_id", "profile_id",
                     "capability_token", "messages", "sampling", "max_tokens", "deadline_ms",
                     "stream")
CORVANE_RECORD_TEXTS(TokenDelta, 3, "3 elements", "request_id", "delta", "index")
CORVANE_RECORD_TEXTS(Usage, 4, "4 elements", "prompt_tokens", "completion_tokens", "prefill_ms",
                     "decode_ms")
CORVANE_RECORD_TEXTS(StreamError, 4, "4 elements", "request_id", "code", "message",
                     "retryable_peer_hint")
CORVANE_RECORD_TEXTS(Cancelled, 2, "2 elements", "request_id", "reason")
CORVANE_RECORD_TEXTS(Completed, 3, "3 elements", "request_id", "finish_reason", "job_receipt")
CORVANE_RECORD_TEXTS(Cancel, 2, "2 elements", "request_id", "reason")
CORVANE_RECORD_TEXTS(ReceiptAck, 1, "1 element", "request_id")
CORVANE_RECORD_TEXTS(Accepted, 3, "3 elements", "request_id", "queue_position", "eta_ms")
CORVANE_RECORD_TEXTS(Control, 2, "2 elements", "kind", "nonce")
#undef CORVANE_RECORD_TEXTS

}  // namespace corvane_transport::message::texts
