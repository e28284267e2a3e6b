#pragma once
// Model and cloud profile manifests: strict reading from a JSON tree, validation, canonical
// bytes and the "cvp1:" profile id.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_types/core.hpp"
#include "corvane_types/texts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/error.hpp"

namespace corvane_types::manifest {

// Why a manifest record is refused. Texts quote what they carry; a refused digest or revision
// keeps the root error as its cause.
struct ManifestErrorSpec {
  enum class Kind : std::uint8_t {
    SchemaVersion,
    InvalidHfRepo,
    InvalidArtifactPath,
    EmptyArtifacts,
    InvalidQuantizationMethod,
    QuantizationBits,
    RuntimeName,
    EmptyRuntimeVersion,
    DecodingAbiVersion,
    InvalidDigest,
    InvalidHfRevision,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::SchemaVersion, texts::kSchemaVersion},
      {Kind::InvalidHfRepo, texts::kInvalidHfRepo},
      {Kind::InvalidArtifactPath, texts::kInvalidArtifactPath},
      {Kind::EmptyArtifacts, texts::kEmptyArtifacts},
      {Kind::InvalidQuantizationMethod, texts::kInvalidQuantizationMethod},
      {Kind::QuantizationBits, texts::kQuantizationBits},
      {Kind::RuntimeName, texts::kRuntimeName},
      {Kind::EmptyRuntimeVersion, texts::kEmptyRuntimeVersion},
      {Kind::DecodingAbiVersion, texts::kDecodingAbiVersion},
      {Kind::InvalidDigest, texts::kInvalidDigest},
      {Kind::InvalidHfRevision, texts::kInvalidHfRevision},
  };
  using Causes = platform::error::Causes<CoreError>;
};
using ManifestError = platform::error::Error<ManifestErrorSpec>;

// A JSON reader error whose message is the manifest error's text.
platform::json::Error to_reader_error(const ManifestError& error);

enum class SpecCapability : std::uint8_t {
  proposal_tokens,
  logprobs,
  batch_verify,
  tree_attention
};
std::string_view to_string(SpecCapability c);

struct RawArtifactHash;
struct ArtifactHash {
  std::string path;
  Sha256Digest sha256;
  // The digest rule first, then the path rule.
  static std::expected<ArtifactHash, ManifestError> try_from(RawArtifactHash raw);
  // The whole `artifact_hashes` list.
  static platform::json::Result<std::vector<ArtifactHash>> deserialize(const boost::json::value& v);
  friend bool operator==(const ArtifactHash&, const ArtifactHash&) = default;
};
struct RawArtifactHash {
  std::string path;
  std::string sha256;
  static RawArtifactHash from(const ArtifactHash& a) { return {a.path, a.sha256.str()}; }
};

struct RawQuantization;
struct QuantizationDescriptor {
  std::string method;
  std::uint8_t bits = 0;
  static std::expected<QuantizationDescriptor, ManifestError> try_from(RawQuantization raw);
  static platform::json::Result<QuantizationDescriptor> deserialize(const boost::json::value& v);
  friend bool operator==(const QuantizationDescriptor&, const QuantizationDescriptor&) = default;
};
struct RawQuantization {
  std::string method;
  std::uint8_t bits = 0;
  static RawQuantization from(const QuantizationDescriptor& q) { return {q.method, q.bits}; }
};

struct RawRuntime;
struct RuntimeDescriptor {
  std::string name;
  std::string version;
  Sha256Digest build_hash;
  // build_hash, then name, then version.
  static std::expected<RuntimeDescriptor, ManifestError> try_from(RawRuntime raw);
  static platform::json::Result<RuntimeDescriptor> deserialize(const boost::json::value& v);
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};
struct RawRuntime {
  std::string name;
  std::string version;
  std::string build_hash;
  static RawRuntime from(const RuntimeDescriptor& r) {
    return {r.name, r.version, r.build_hash.str()};
  }
};

// The whole `speculative_capabilities` list: names, or {"name": null}.
platform::json::Result<std::vector<SpecCapability>> deserialize_capabilities(
    const boost::json::value& v);

class ModelProfileManifest;

// The JSON form of a model profile manifest: the four hash and revision texts unchecked, the
// sub-records already checked while read.
struct RawManifest {
  std::uint16_t schema_version = 0;
  std::string hf_repo;
  std::string hf_revision;
  std::vector<ArtifactHash> artifact_hashes;
  std::string tokenizer_hash;
  std::string chat_template_hash;
  std::string architecture_hash;
  QuantizationDescriptor quantization;
  RuntimeDescriptor runtime;
  std::uint16_t decoding_abi_version = 0;
  std::vector<SpecCapability> speculative_capabilities;

  static RawManifest from(const ModelProfileManifest& m);
  // Object form (every member, no other; members read in name order) or array form (the eleven
  // values in declared order).
  static platform::json::Result<RawManifest> deserialize(const boost::json::value& v);
  // The ordinary record serialisation: all eleven members in declared order.
  boost::json::value to_json() const;
};

class ModelProfileManifest {
 public:
  // Checks hf_repo, then a non-empty artifact list, then decoding_abi_version >= 1.
  static std::expected<ModelProfileManifest, ManifestError> create(
      std::string hf_repo, HfRevision hf_revision, std::vector<ArtifactHash> artifact_hashes,
      Sha256Digest tokenizer_hash, Sha256Digest chat_template_hash, Sha256Digest architecture_hash,
      QuantizationDescriptor quantization, RuntimeDescriptor runtime,
      std::uint16_t decoding_abi_version, std::vector<SpecCapability> speculative_capabilities);
  // Checks schema_version, hf_revision, the three identity hashes, then what `create` checks.
  static std::expected<ModelProfileManifest, ManifestError> try_from(RawManifest raw);
  // RawManifest::deserialize, then try_from; both stages fail as reader errors.
  static platform::json::Result<ModelProfileManifest> deserialize(const boost::json::value& v);

  std::uint16_t schema_version() const { return schema_version_; }
  const std::string& hf_repo() const { return hf_repo_; }
  const HfRevision& hf_revision() const { return hf_revision_; }
  const std::vector<ArtifactHash>& artifact_hashes() const { return artifact_hashes_; }
  const Sha256Digest& tokenizer_hash() const { return tokenizer_hash_; }
  const Sha256Digest& chat_template_hash() const { return chat_template_hash_; }
  const Sha256Digest& architecture_hash() const { return architecture_hash_; }
  const QuantizationDescriptor& quantization() const { return quantization_; }
  const RuntimeDescriptor& runtime() const { return runtime_; }
  std::uint16_t decoding_abi_version() const { return decoding_abi_version_; }
  const std::vector<SpecCapability>& speculative_capabilities() const {
    return speculative_capabilities_;
  }

  std::vector<std::uint8_t> canonical_json() const;
  // "cvp1:" and the 64 lowercase hex digits of SHA-256 over canonical_json.
  std::string derive_profile_id() const;

  friend bool operator==(const ModelProfileManifest&, const ModelProfileManifest&) = default;

 private:
  ModelProfileManifest(std::string hf_repo, HfRevision hf_revision,
                       std::vector<ArtifactHash> artifact_hashes, Sha256Digest tokenizer_hash,
                       Sha256Digest chat_template_hash, Sha256Digest architecture_hash,
                       QuantizationDescriptor quantization, RuntimeDescriptor runtime,
                       std::uint16_t decoding_abi_version,
                       std::vector<SpecCapability> speculative_capabilities);
  std::uint16_t schema_version_ = 2;
  std::string hf_repo_;
  HfRevision hf_revision_;
  std::vector<ArtifactHash> artifact_hashes_;
  Sha256Digest tokenizer_hash_;
  Sha256Digest chat_template_hash_;
  Sha256Digest architecture_hash_;
  QuantizationDescriptor quantization_;
  RuntimeDescriptor runtime_;
  std::uint16_t decoding_abi_version_ = 1;
  std::vector<SpecCapability> speculative_capabilities_;
};

// owner/name, each part non-empty and made of A-Z a-z 0-9 . _ -
bool valid_hf_repo(std::string_view text);

// ---- cloud profile manifest

enum class CloudFamily : std::uint8_t { cloud };
enum class CloudProviderId : std::uint8_t { deepseek, openrouter };
enum class CloudWire : std::uint8_t { openai_chat_v1 };
std::string_view to_string(CloudFamily v);
std::string_view to_string(CloudProviderId v);
std::string_view to_string(CloudWire v);

struct CloudManifestErrorSpec {
  enum class Kind : std::uint8_t { SchemaVersion, InvalidModel, ContextTokens, MaxOutputTokens };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::SchemaVersion, texts::kCloudSchemaVersion},
      {Kind::InvalidModel, texts::kCloudInvalidModel},
      {Kind::ContextTokens, texts::kCloudContextTokens},
      {Kind::MaxOutputTokens, texts::kCloudMaxOutputTokens},
  };
};
using CloudManifestError = platform::error::Error<CloudManifestErrorSpec>;

struct CloudProfileManifest {
  std::uint16_t schema_version = 2;
  CloudFamily family = CloudFamily::cloud;
  CloudProviderId provider = CloudProviderId::deepseek;
  std::string model;
  std::uint32_t context_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  CloudWire wire = CloudWire::openai_chat_v1;

  // JSON types only; ranges and characters are `validated`'s.
  static platform::json::Result<CloudProfileManifest> deserialize(const boost::json::value& v);
  // schema_version, model, context_tokens, max_output_tokens: the first failure wins.
  std::expected<CloudProfileManifest, CloudManifestError> validated() &&;
  boost::json::value to_json() const;
  std::vector<std::uint8_t> canonical_json() const;
  std::string derive_profile_id() const;

  friend bool operator==(const CloudProfileManifest&, const CloudProfileManifest&) = default;
};

// True when `v` is an object whose `family` member is exactly the string "cloud".
bool is_cloud_manifest(const boost::json::value& v);

}  // namespace corvane_types::manifest
