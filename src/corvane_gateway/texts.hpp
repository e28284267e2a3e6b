// The gateway's fixed texts, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane_gateway::texts {

// Executor start failures.
inline constexpr std::string_view kNoPeer = "no eligible peer for profile";
inline constexpr std::string_view kRetryable = "retryable executor failure (peer hint: {})";
inline constexpr std::string_view kFatal = "fatal executor failure: {}";

// Gateway errors.
inline constexpr std::string_view kNonLoopback =
    "refusing to bind non-loopback address {}; the gateway is 127.0.0.1-only";
inline constexpr std::string_view kGatewayIo = "gateway io error: {}";

// Routes and headers.
inline constexpr std::string_view kModelsPath = "/v1/models";
inline constexpr std::string_view kChatPath = "/v1/chat/completions";
// Its value comes from clamped_header_value, which gives nothing when no field was clamped.
inline constexpr std::string_view kClampedHeader = "x-cvp-clamped";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kEventStreamType = "text/event-stream";
inline constexpr std::string_view kNoCache = "no-cache";
inline constexpr std::string_view kOwnedBy = "corvane";
inline constexpr std::string_view kReplyIdPrefix = "chatcmpl-";
inline constexpr std::string_view kChatCompletion = "chat.completion";
inline constexpr std::string_view kChatCompletionChunk = "chat.completion.chunk";
// A server-sent event is this prefix, the payload and the blank line of kEventEnd. The payload
// must not contain a raw line break, or the rest of it would no longer belong to the data line.
inline constexpr std::string_view kDataPrefix = "data: ";
inline constexpr std::string_view kEventEnd = "\n\n";
// Already a complete event, with prefix and blank line included, so neither is to be added to it.
inline constexpr std::string_view kDone = "data: [DONE]\n\n";

// Limits.
inline constexpr std::size_t kBodyLimit = 2'097'152;
// Connections served at once, and how long one may take for a request head: enough for every
// local program, and a program that opens thousands of connections and sends nothing, or a
// byte at a time, cannot starve the others of descriptors.
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::chrono::milliseconds kHeadTimeout{5000};
// In bytes, summed over the content of all messages and inclusive. The number is also written out
// in kPromptTooLarge, so change the two together.
inline constexpr std::size_t kPromptLimit = 32768;
// The max_tokens cap for a model that the profile list does not contain. A listed model uses its
// own cap, which may be lower or higher.
inline constexpr std::uint32_t kDefaultCap = 2048;
inline constexpr std::uint32_t kRetries = 2;

// Error codes and messages.
inline constexpr std::string_view kInvalidBody = "invalid_body";
// The placeholder takes the reader's own error text, which names the fault and its position.
inline constexpr std::string_view kInvalidBodyMessage =
    "request body is not a valid chat.completions payload: {}";
inline constexpr std::string_view kEmptyMessages = "messages must not be empty";
// The placeholder is the zero-based index of the message, so the second message is reported as
// messages[1]. The limit of 32 is spelled out here and must match kRoleLimit.
inline constexpr std::string_view kBadRole =
    "messages[{}].role must be a short plain word (at most 32 bytes, no line break, control "
    "character or template marker)";
inline constexpr std::size_t kRoleLimit = 32;
inline constexpr std::string_view kPayloadTooLarge = "payload_too_large";
// Takes one argument, the actual size. The maximum is part of the text and not filled in from
// kPromptLimit.
inline constexpr std::string_view kPromptTooLarge = "prompt is {} bytes; the maximum is 32768";
inline constexpr std::string_view kCodeNoPeer = "no_peer";
inline constexpr std::string_view kCodeNoEligiblePeer = "no_eligible_peer";
inline constexpr std::string_view kCodeInterrupted = "interrupted";
inline constexpr std::string_view kCodeStreamEnded = "stream_ended";
// A failure because the node's engine is not running (restarting past the wait, or gone for
// good); answered with a retryable 503.
inline constexpr std::string_view kCodeEngineUnavailable = "engine_unavailable";
inline constexpr std::string_view kEngineUnavailableMessage =
    "the local engine is not running (it stopped and could not be restarted); restart the node";
inline constexpr std::string_view kNoEligiblePeerMessage =
    "no eligible peer for the requested profile";
inline constexpr std::string_view kInterruptedPlain =
    "stream interrupted after {} tokens; no retry (ADR-007)";
// Unlike kInterruptedPlain, this text has no placeholder and gives no token count.
inline constexpr std::string_view kInterruptedStream =
    "stream interrupted after first token; no retry (ADR-007)";
inline constexpr std::string_view kExecutorFailed = "executor failed: {}";
// The form with a reason takes two arguments, where kExecutorFailed takes one.
inline constexpr std::string_view kExecutorFailedBecause = "executor failed: {} ({})";
inline constexpr std::string_view kStreamFailed = "executor stream failed";
inline constexpr std::string_view kStreamFailedBecause = "executor stream failed ({})";

// Refusal of requests that do not come from a local program (browser pages).
inline constexpr std::string_view kForbiddenOrigin = "forbidden_origin";
inline constexpr std::string_view kForbiddenOriginMessage =
    "requests must come from a local program: the Host must be a loopback name and an Origin, "
    "when sent, a loopback origin";

// Requests whose Host cannot be judged.
inline constexpr std::string_view kInvalidHost = "invalid_host";
inline constexpr std::string_view kInvalidHostMessage =
    "an HTTP/1.1 request must carry exactly one Host header";

// Audit lines.
inline constexpr std::string_view kAuditNoPeer = "event=executor.no_peer request_id={}";
inline constexpr std::string_view kAuditRetryable =
    "event=executor.retryable request_id={} peer_hint={} emitted_tokens={} retries_left={}";
inline constexpr std::string_view kAuditFatal = "event=executor.fatal request_id={} code={}";
inline constexpr std::string_view kAuditEndedEarly =
    "event=stream.ended_early request_id={} emitted_tokens={}";
inline constexpr std::string_view kAuditAccepted =
    "event=stream.accepted request_id={} queue_position={} eta_ms={}";
inline constexpr std::string_view kAuditCompleted =
    "event=stream.completed request_id={} finish_reason={} output_tokens={}";
// Two token counts appear here: `server_interrupted_after` and `emitted_tokens` are separate
// arguments, so their order matters and a swap would still compile.
inline constexpr std::string_view kAuditStreamError =
    "event=stream.error request_id={} code={} retryable={} server_interrupted_after={} "
    "emitted_tokens={}";
// Has no request_id, because the prompt is measured before normalize draws or stores one.
inline constexpr std::string_view kAuditPromptTooLarge =
    "event=request.rejected code=payload_too_large prompt_bytes={}";
// normalize fills the seven placeholders by position, so a reordered key needs its argument moved
// too. The model goes through audit::value first, because it is client text of any length and may
// hold line breaks.
inline constexpr std::string_view kAuditNormalized =
    "event=request.normalized request_id={} model={} messages={} prompt_bytes={} max_tokens={} "
    "deadline_ms={} clamps={}";
inline constexpr std::string_view kAuditClamped = "event=request.clamped request_id={} fields={}";
// Colon and comma, with no spaces, keep the whole list one token in a line of space-separated
// key=value pairs: fields=deadline_ms:1000,max_tokens:1. The header form below uses "=" and ", "
// and would break that up.
inline constexpr std::string_view kAuditClampPair = "{}:{}";
inline constexpr std::string_view kAuditClampSeparator = ",";
// The clamped header's value: "max_tokens=2048, top_k=1".
inline constexpr std::string_view kClampPair = "{}={}";
inline constexpr std::string_view kClampSeparator = ", ";

// Debug forms.
inline constexpr std::string_view kDebugNone = "None";
// The placeholder takes the text of the inner value; an absent value is written as kDebugNone,
// without brackets.
inline constexpr std::string_view kDebugSome = "Some({})";
inline constexpr std::string_view kDebugStop = "Stop";
inline constexpr std::string_view kDebugLength = "Length";
inline constexpr std::string_view kDebugCancelled = "Cancelled";
inline constexpr std::string_view kDebugError = "Error";

// What the request reader expects, as its errors quote it.
inline constexpr std::string_view kShapeBody = "struct ChatCompletionsBody";
// The count is fixed text and must equal the size of kBodyFields, or the error for an array of the
// wrong length would name the wrong number.
inline constexpr std::string_view kShapeBodyArray = "struct ChatCompletionsBody with 9 elements";
inline constexpr std::string_view kShapeMessage = "struct IncomingMessage";
// The 2 stands for role and content, the entries of kMessageFields, and has to follow that array
// in the same way.
inline constexpr std::string_view kShapeMessageArray = "struct IncomingMessage with 2 elements";

}  // namespace corvane_gateway::texts
