/*
 * Holds the wording of errors, the parts they are built from and two fixed identifiers as
 * compile-time constants. Texts with {} are templates that take one argument for each pair of
 * braces, in order; the others are used as they stand. Some texts are nested, with one finished
 * message filling the slot of another. The manifest tests spell the messages out in full, so a
 * change of wording here has to be made there too.
 */
#pragma once
// Every display text of corvane_types, in one place.

#include <string_view>

namespace corvane_types::texts {

// canonical
inline constexpr std::string_view kCanonicalSerialization =
    "canonical JSON serialization failed: {}";
// Has no slot, so the message does not show which number was refused.
inline constexpr std::string_view kCanonicalFloatRejected =
    "canonical JSON rejected a floating-point number";
// The two Debug texts are a second rendering of the same two faults: a bare name, and a name with
// its cause in parentheses.
inline constexpr std::string_view kCanonicalFloatRejectedDebug = "FloatRejected";
inline constexpr std::string_view kCanonicalSerializationDebug = "Serialization({})";

// root text types
inline constexpr std::string_view kInvalidRevision = "invalid HF revision: {}";
inline constexpr std::string_view kInvalidSha256 = "invalid SHA-256: {}";

// model profile manifest
inline constexpr std::string_view kSchemaVersion = "schema_version must be 2, got {}";
// The slot has no quotes around it, because the argument arrives already quoted and escaped. The
// same holds for the other texts that show a refused string.
inline constexpr std::string_view kInvalidHfRepo = "invalid hf_repo: {}";
inline constexpr std::string_view kInvalidArtifactPath = "invalid artifact path: {}";
inline constexpr std::string_view kEmptyArtifacts = "artifact_hashes must not be empty";
inline constexpr std::string_view kInvalidQuantizationMethod = "invalid quantization method: {}";
// Both ends of 1..=8 are allowed. Numbers that do not fit u8 never get this text, as they fail
// earlier, while being read.
inline constexpr std::string_view kQuantizationBits = "quantization bits must be 1..=8, got {}";
// Repeats the name kept in kRuntimeNameLlamaCpp, so the two have to change together.
inline constexpr std::string_view kRuntimeName = "runtime.name must be \"llama.cpp\", got {}";
inline constexpr std::string_view kEmptyRuntimeVersion = "runtime.version must not be empty";
inline constexpr std::string_view kDecodingAbiVersion = "decoding_abi_version must be >= 1, got {}";
// Wraps the complete digest error, as in: invalid digest: invalid SHA-256: "x". The revision text
// below nests in the same way.
inline constexpr std::string_view kInvalidDigest = "invalid digest: {}";
inline constexpr std::string_view kInvalidHfRevision = "invalid hf_revision: {}";

// cloud profile manifest
inline constexpr std::string_view kCloudSchemaVersion = "schema_version must be 2";
// The cloud texts state the rule but not the refused value. Their limits are plain text, so
// changing a check does not change what is said here.
inline constexpr std::string_view kCloudInvalidModel =
    "model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum";
inline constexpr std::string_view kCloudContextTokens =
    "context_tokens out of range (1024..=2_000_000)";
inline constexpr std::string_view kCloudMaxOutputTokens =
    "max_output_tokens out of range (1..=1_000_000)";

// profile ids
inline constexpr std::string_view kProfileIdPrefix = "cvp1:";
// The match is exact and case-sensitive: "Llama.cpp" and "llama_cpp" are both refused.
inline constexpr std::string_view kRuntimeNameLlamaCpp = "llama.cpp";

// GGUF reading and identity
namespace gguf {
inline constexpr std::string_view kCanonicalFailed = "canonical serialization: {}";
inline constexpr std::string_view kLengthMismatch =
    "tokenizer.ggml.tokens/token_type length mismatch";
inline constexpr std::string_view kIo = "gguf io: {}";
inline constexpr std::string_view kBadMagic = "not a GGUF file (bad magic)";
inline constexpr std::string_view kUnsupportedVersion = "unsupported GGUF version {} (only v3)";
inline constexpr std::string_view kMalformed = "malformed GGUF metadata: {}";
inline constexpr std::string_view kMissingKey =
    "GGUF metadata missing required key {} (fail-closed)";
inline constexpr std::string_view kUnusableType = "GGUF key {} has an unusable value type";
// Takes a label first and the cause second. With kLabelU32 and kShortRead it gives "u32: failed to
// fill whole buffer".
inline constexpr std::string_view kLabelled = "{}: {}";
inline constexpr std::string_view kShortRead = "failed to fill whole buffer";
inline constexpr std::string_view kUnsupportedValueType = "unsupported value type {}";
// Labels of the reads, as the messages name them.
inline constexpr std::string_view kLabelMagic = "magic";
// Types of the same width share a label: one byte for u8 and bool, two for u16 and i16, eight for
// u64, i64 and f64. Such a message tells the width, not the exact type.
inline constexpr std::string_view kLabelU8 = "u8/bool";
inline constexpr std::string_view kLabelU16 = "u16/i16";
inline constexpr std::string_view kLabelI32 = "i32";
inline constexpr std::string_view kLabelF32 = "f32";
inline constexpr std::string_view kLabelU64Like = "u64/i64/f64";
// Kept apart from kLabelI32, so a failure inside an array can be told from one on a single value.
inline constexpr std::string_view kLabelI32Element = "i32 element";
inline constexpr std::string_view kLabelString = "string";
inline constexpr std::string_view kLabelU32 = "u32";
inline constexpr std::string_view kLabelU64 = "u64";
}  // namespace gguf

// What the manifest reader expects, as its errors quote it.
inline constexpr std::string_view kShapeManifest = "struct RawManifest";
// The array shapes include the element count, which has to follow the number of fields in the
// record.
inline constexpr std::string_view kShapeManifestArray = "struct RawManifest with 11 elements";
inline constexpr std::string_view kShapeArtifactHash = "struct RawArtifactHash";
inline constexpr std::string_view kShapeArtifactHashArray =
    "struct RawArtifactHash with 2 elements";
inline constexpr std::string_view kShapeQuantization = "struct RawQuantization";
inline constexpr std::string_view kShapeQuantizationArray =
    "struct RawQuantization with 2 elements";
inline constexpr std::string_view kShapeRuntime = "struct RawRuntime";
inline constexpr std::string_view kShapeRuntimeArray = "struct RawRuntime with 3 elements";
inline constexpr std::string_view kShapeCloudManifest = "struct CloudProfileManifest";
inline constexpr std::string_view kShapeCloudManifestArray =
    "struct CloudProfileManifest with 7 elements";

}  // namespace corvane_types::texts
