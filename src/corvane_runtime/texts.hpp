// Fixed texts of the engine interface and of the engine server adapter.
#pragma once

#include <string_view>

namespace corvane_runtime::texts {

// The engine interface's errors, one per case, and the values they show.
inline constexpr std::string_view kTaskId = "task-{}";
// The placeholders of these texts are filled by position, so their number and order must match the
// arguments given for the error kind.
inline constexpr std::string_view kErrUnsupported = "runtime capability not supported: {}";
inline constexpr std::string_view kErrHttp = "http transport failure: {}";
// The unit is part of the text, so the argument is a bare count: 60000 gives "after 60000 ms".
inline constexpr std::string_view kErrTimeout = "operation timed out after {} ms";
// Takes status, code and message in that order, as in "runtime api error 429 kv_budget_exceeded:
// x".
inline constexpr std::string_view kErrApi = "runtime api error {} {}: {}";
inline constexpr std::string_view kErrMalformedResponse = "malformed runtime response: {}";
// An empty id leaves the text ending in a colon and a space, which the tests expect.
inline constexpr std::string_view kErrInvalidProfile = "invalid profile id: {}";
inline constexpr std::string_view kErrTokenOutOfRange = "token id {} outside runtime vocabulary";
// The argument is a TaskId that prints its own "task-" prefix, hence "task task-7 was cancelled".
inline constexpr std::string_view kErrCancelled = "task {} was cancelled";
inline constexpr std::string_view kErrNotLoaded = "handle {} is not loaded";
// Wraps one of the two details below, so a reader sees the prefix and then the broken rule.
inline constexpr std::string_view kErrInvalidDescriptor = "invalid runtime descriptor: {}";
inline constexpr std::string_view kVersionEmpty = "version is empty";
// The value arrives already quoted and escaped, so this text adds no quotes of its own.
inline constexpr std::string_view kBuildHashShape = "build_hash must be 64 lowercase hex chars: {}";

inline constexpr std::string_view kEngineName = "llama.cpp";
inline constexpr std::string_view kUnpinnedVersion = "adapter-http-v1";
inline constexpr std::string_view kClientBuildFailed = "client build failed: {}";
inline constexpr std::string_view kBodyReadFailed = "body read failed: {}";
inline constexpr std::string_view kReplyMalformed = "{}: {}";
inline constexpr std::string_view kUnknownCode = "unknown";
inline constexpr std::string_view kPrefillEmpty = "prefill of empty token span";
inline constexpr std::string_view kDecodeStepEmpty = "decode_step with empty prefix; prefill first";
inline constexpr std::string_view kNoChoices = "completions response had no choices";
inline constexpr std::string_view kEmptyText = "completions response produced empty text";
inline constexpr std::string_view kTokenizeNoIds = "tokenize returned no ids";
// The server's id comes first and the vocabulary's second; both are plain placeholders, so a swap
// would go unnoticed by the formatter.
inline constexpr std::string_view kIdDisagreement =
    "token id disagreement: server says {}, pinned vocab says {}";
// Either value may be missing, so each slot takes a ready-made text and not a raw number.
inline constexpr std::string_view kNotInVocab =
    "generated token (id {}, bytes {}) not in the pinned vocabulary";
// How a generated token's id and bytes show in that text: absent, or the byte values.
inline constexpr std::string_view kAbsent = "None";
// The square brackets are literal text around the single placeholder.
inline constexpr std::string_view kPresentBytes = "Some([{}])";

// Streams.
inline constexpr std::string_view kStreamEmpty =
    "decode_stream_events with empty prefix; prefill first";
inline constexpr std::string_view kStreamChunk = "streaming completion chunk: {}";
// The placeholder is the size limit in bytes, not the length of the event.
inline constexpr std::string_view kStreamEventTooLong = "an event of the stream runs past {} bytes";
inline constexpr std::string_view kGenerationError = "generation_error";
inline constexpr std::string_view kStreamErrorMessage = "engine reported a streaming error";
// Differs from the next text in what is absent: here both id and bytes are, there the id is and no
// vocabulary is attached.
inline constexpr std::string_view kNoRepresentation =
    "streaming chunk carried no token representation (id and bytes both absent)";
inline constexpr std::string_view kNoIdNoVocab =
    "streaming chunk carried no token id and no vocab is attached";

// The bundle's check against the pin document.
inline constexpr std::string_view kPinsInvalid = "embedded runtime-pins.json invalid: {}";
inline constexpr std::string_view kPinsNoPlatform = "runtime-pins has no entry for {}";
// The variant comes before the platform key, the same order as in the NoVariant case of the pin
// errors. The quotes set off the variant only.
inline constexpr std::string_view kPinsNoVariant = "runtime-pins has no '{}' variant for {}";
// Has no placeholder, matching the NoParent case, which carries no values.
inline constexpr std::string_view kPinsNoParent = "engine exe has no parent directory";
inline constexpr std::string_view kPinsDirectoryMissing = "engine directory missing: {}";
inline constexpr std::string_view kPinsFileUnreadable = "bundled file {}: {}";
// File name, then the hash found, then the hash pinned. Both hashes look alike, so only this order
// tells a reader which one is on disk.
inline constexpr std::string_view kPinsFileMismatch = "bundled file {}: sha256 {} != pinned {}";

// Cancel.
inline constexpr std::string_view kCancelRuntime = "cancel runtime: {}";
inline constexpr std::string_view kCancelClient = "cancel client: {}";
inline constexpr std::string_view kCancelBuild = "cancel build failed: {}";
inline constexpr std::string_view kCancelPanicked = "cancel thread panicked";
inline constexpr std::string_view kCancelThread = "cancel thread: {}";

// Paths.
inline constexpr std::string_view kPathModels = "/v1/models";
inline constexpr std::string_view kPathTokenize = "/tokenize";
inline constexpr std::string_view kPathDetokenize = "/detokenize";
inline constexpr std::string_view kPathCompletions = "/v1/completions";
inline constexpr std::string_view kPathCancel = "/cancel";

}  // namespace corvane_runtime::texts
