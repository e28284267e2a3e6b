#pragma once
// Every display text of corvane_types, in one place.

#include <string_view>

namespace corvane_types::texts {

// canonical
inline constexpr std::string_view kCanonicalSerialization =
    "canonical JSON serialization failed: {}";
inline constexpr std::string_view kCanonicalFloatRejected =
    "canonical JSON rejected a floating-point number";

// root text types
inline constexpr std::string_view kInvalidRevision = "invalid HF revision: {}";
inline constexpr std::string_view kInvalidSha256 = "invalid SHA-256: {}";

// model profile manifest
inline constexpr std::string_view kSchemaVersion = "schema_version must be 2, got {}";
inline constexpr std::string_view kInvalidHfRepo = "invalid hf_repo: {}";
inline constexpr std::string_view kInvalidArtifactPath = "invalid artifact path: {}";
inline constexpr std::string_view kEmptyArtifacts = "artifact_hashes must not be empty";
inline constexpr std::string_view kInvalidQuantizationMethod = "invalid quantization method: {}";
inline constexpr std::string_view kQuantizationBits = "quantization bits must be 1..=8, got {}";
inline constexpr std::string_view kRuntimeName = "runtime.name must be \"llama.cpp\", got {}";
inline constexpr std::string_view kEmptyRuntimeVersion = "runtime.version must not be empty";
inline constexpr std::string_view kDecodingAbiVersion = "decoding_abi_version must be >= 1, got {}";
inline constexpr std::string_view kInvalidDigest = "invalid digest: {}";
inline constexpr std::string_view kInvalidHfRevision = "invalid hf_revision: {}";

// cloud profile manifest
inline constexpr std::string_view kCloudSchemaVersion = "schema_version must be 2";
inline constexpr std::string_view kCloudInvalidModel =
    "model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum";
inline constexpr std::string_view kCloudContextTokens =
    "context_tokens out of range (1024..=2_000_000)";
inline constexpr std::string_view kCloudMaxOutputTokens =
    "max_output_tokens out of range (1..=1_000_000)";

// profile ids
inline constexpr std::string_view kProfileIdPrefix = "cvp1:";
inline constexpr std::string_view kRuntimeNameLlamaCpp = "llama.cpp";

}  // namespace corvane_types::texts
