/*
 * Turns JSON trees into manifest records and turns those records back into canonical bytes, whose
 * SHA-256 gives the profile id. A model manifest passes through two stages:
 * RawManifest::deserialize reads the fields and already checks the nested records, then try_from
 * parses the remaining texts and hands over to create. A cloud manifest is read straight into its
 * final struct, and its ranges stay unchecked until the caller runs validated. Reading is driven
 * by the field and name tables below, whose positions serve as switch indexes and enum values, so
 * tables, switches and enums have to change together. While a model manifest is read, rule
 * failures are converted into reader errors, so the caller handles one error type.
 */
#include "corvane_types/manifest.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <limits>
#include <span>
#include <type_traits>

#include "corvane_types/canonical.hpp"
#include "corvane_types/texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/value_reader.hpp"

namespace corvane_types::manifest {

namespace pj = platform::json;
using boost::json::value;

namespace {

// A name's position is its enum value: to_string indexes this table with the enum, and
// deserialize_capabilities casts the found index back. "batch_verify" sits at 2 and so does
// SpecCapability::batch_verify. Reordering one side alone would silently swap meanings.
constexpr std::array<std::string_view, 4> kCapabilityNames = {"proposal_tokens", "logprobs",
                                                              "batch_verify", "tree_attention"};
constexpr std::array<std::string_view, 1> kFamilyNames = {"cloud"};
// Same position rule as the capability names: "deepseek" is 0 and "openrouter" is 1, as in
// CloudProviderId.
constexpr std::array<std::string_view, 2> kProviderNames = {"deepseek", "openrouter"};
constexpr std::array<std::string_view, 1> kWireNames = {"openai-chat-v1"};

// The position here is the index that the switch in RawManifest::deserialize receives, for example
// 7 for "quantization". Moving or inserting a name means renumbering the cases there.
constexpr std::array<std::string_view, 11> kManifestFields = {"schema_version",
                                                              "hf_repo",
                                                              "hf_revision",
                                                              "artifact_hashes",
                                                              "tokenizer_hash",
                                                              "chat_template_hash",
                                                              "architecture_hash",
                                                              "quantization",
                                                              "runtime",
                                                              "decoding_abi_version",
                                                              "speculative_capabilities"};
constexpr std::array<std::string_view, 2> kArtifactFields = {"path", "sha256"};
constexpr std::array<std::string_view, 2> kQuantizationFields = {"method", "bits"};
constexpr std::array<std::string_view, 3> kRuntimeFields = {"name", "version", "build_hash"};
// Positions match the cases in CloudProfileManifest::deserialize, with "wire" at 6 falling to its
// default branch.
constexpr std::array<std::string_view, 7> kCloudFields = {
    "schema_version", "family", "provider", "model", "context_tokens", "max_output_tokens", "wire"};

const pj::RecordShape kManifestShape{
    texts::kShapeManifest, texts::kShapeManifestArray, kManifestFields, 0, std::nullopt, true};
const pj::RecordShape kArtifactShape{texts::kShapeArtifactHash,
                                     texts::kShapeArtifactHashArray,
                                     kArtifactFields,
                                     0,
                                     std::nullopt,
                                     true};
const pj::RecordShape kQuantizationShape{texts::kShapeQuantization,
                                         texts::kShapeQuantizationArray,
                                         kQuantizationFields,
                                         0,
                                         std::nullopt,
                                         true};
const pj::RecordShape kRuntimeShape{
    texts::kShapeRuntime, texts::kShapeRuntimeArray, kRuntimeFields, 0, std::nullopt, true};
const pj::RecordShape kCloudShape{texts::kShapeCloudManifest,
                                  texts::kShapeCloudManifestArray,
                                  kCloudFields,
                                  0,
                                  std::nullopt,
                                  true};

// Small adapters so each field reader is one line.
template <class T, class E>
pj::Result<void> assign(T& slot, std::expected<T, E> r) {
  // On failure the slot keeps its earlier value and the error is passed on, converted to the
  // reader's error type.
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

// The limit handed to the reader comes from the slot's own type, 255 for a std::uint8_t, and the
// narrowing cast below relies on the reader holding to it. The name argument is written by hand at
// each call, so it must be changed along with the slot's type.
template <class T>
pj::Result<void> assign_unsigned(T& slot, const value& v, std::string_view name) {
  auto r = pj::unsigned_from(v, std::numeric_limits<T>::max(), name);
  if (!r) return std::unexpected(r.error());
  slot = static_cast<T>(*r);
  return {};
}

// Bridges the two error types: the try_from functions fail with a ManifestError, while the readers
// must return a reader error. The text is carried over and the Kind is not, so code that needs the
// Kind has to call try_from itself.
template <class T>
pj::Result<T> reader_result(std::expected<T, ManifestError> r) {
  if (!r) return std::unexpected(to_reader_error(r.error()));
  return std::move(*r);
}

// An empty string gives true, because no character fails the test. Callers that need some text
// therefore check for empty separately.
bool all_of_class(std::string_view s, bool (*ok)(char)) {
  return std::all_of(s.begin(), s.end(), ok);
}
// The ASCII ranges are spelled out, so the answer does not depend on the locale as std::isalnum
// does. Bytes of non-ASCII UTF-8 characters fall outside them and are refused.
bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
// The slash is left out on purpose of the split in valid_hf_repo: a second slash lands in the name
// part and fails here.
bool repo_char(char c) {
  return alnum(c) || c == '.' || c == '_' || c == '-';
}
// Adds the slash to the repo characters. Both artifact paths and cloud model names are tested with
// this, so widening it for one widens it for the other.
bool path_char(char c) {
  return alnum(c) || c == '.' || c == '_' || c == '/' || c == '-';
}
// Narrower than the repo characters, with no dot or dash: "q4_k" passes and "q4-k" does not.
bool method_char(char c) {
  return alnum(c) || c == '_';
}

// Shared by both manifest kinds. The id depends on the canonical bytes alone, so a change in how a
// record is serialised changes the ids of existing manifests.
std::string profile_id_of(const std::vector<std::uint8_t>& canonical) {
  const auto digest = platform::crypto::sha256(canonical);
  return std::string(texts::kProfileIdPrefix) + platform::codec::hex_encode(digest);
}

// Calling value() on a failed result throws, so adding a floating-point member to either to_json
// would surface here as an exception.
std::vector<std::uint8_t> canonical_bytes(const value& v) {
  // Records hold no floating-point number, so the canonical writer cannot refuse them.
  return canonical::canonical_json(v).value();
}

}  // namespace

// ---- errors

pj::Error to_reader_error(const ManifestError& error) {
  return pj::custom(error.to_string());
}

// There is no bounds check, so the argument must be a declared enumerator. The returned view
// points at a string literal and stays valid for the whole run; the three overloads below work the
// same way.
std::string_view to_string(SpecCapability c) {
  return kCapabilityNames[static_cast<int>(c)];
}
std::string_view to_string(CloudFamily v) {
  return kFamilyNames[static_cast<int>(v)];
}
std::string_view to_string(CloudProviderId v) {
  return kProviderNames[static_cast<int>(v)];
}
std::string_view to_string(CloudWire v) {
  return kWireNames[static_cast<int>(v)];
}

// ---- text rules

bool valid_hf_repo(std::string_view text) {
  // Splits at the first slash. "a/b/c" becomes "a" and "b/c", and the second part is then refused
  // for its slash.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = text.substr(0, slash);
  // For "owner/" the start position equals the length, which substr accepts, giving an empty name
  // that the next test refuses.
  const auto name = text.substr(slash + 1);
  return !owner.empty() && !name.empty() && all_of_class(owner, repo_char) &&
         all_of_class(name, repo_char);
}

// ---- sub-records

std::expected<ArtifactHash, ManifestError> ArtifactHash::try_from(RawArtifactHash raw) {
  auto digest = Sha256Digest::parse(std::move(raw.sha256));
  if (!digest)
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::InvalidDigest>(std::move(digest.error())));
  // The empty test is needed because all_of_class accepts an empty string. The path is still
  // intact here, since just the digest text was moved out above.
  if (raw.path.empty() || !all_of_class(raw.path, path_char))
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::InvalidArtifactPath>(pj::debug_quote(raw.path)));
  return ArtifactHash{std::move(raw.path), std::move(*digest)};
}

// Each element is read into raw texts and then checked by try_from at once, so a list that comes
// back holds checked entries. Elements are appended as read, with no sorting or duplicate test. An
// empty list is not refused here but later, in ModelProfileManifest::create.
pj::Result<std::vector<ArtifactHash>> ArtifactHash::deserialize(const value& v) {
  std::vector<ArtifactHash> out;
  auto r = pj::sequence_from(v, [&](const value& e) -> pj::Result<void> {
    RawArtifactHash raw;
    auto rec = pj::record_from(e, kArtifactShape, [&](std::size_t i, const value& f) {
      // Index 0 is "path" and index 1 is "sha256", following kArtifactFields.
      return assign(i == 0 ? raw.path : raw.sha256, pj::string_from(f));
    });
    if (!rec) return std::unexpected(rec.error());
    auto a = reader_result(ArtifactHash::try_from(std::move(raw)));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<QuantizationDescriptor, ManifestError> QuantizationDescriptor::try_from(
    RawQuantization raw) {
  if (raw.method.empty() || !all_of_class(raw.method, method_char))
    return std::unexpected(ManifestError::make<ManifestError::Kind::InvalidQuantizationMethod>(
        pj::debug_quote(raw.method)));
  // Accepts 1 to 8 inclusive, so 0 and 9 fail. The cast passes the number as a plain unsigned,
  // since std::uint8_t is normally a character type and could be printed as one.
  if (raw.bits < 1 || raw.bits > 8)
    return std::unexpected(ManifestError::make<ManifestError::Kind::QuantizationBits>(
        static_cast<unsigned>(raw.bits)));
  return QuantizationDescriptor{std::move(raw.method), raw.bits};
}

pj::Result<QuantizationDescriptor> QuantizationDescriptor::deserialize(const value& v) {
  RawQuantization raw;
  auto rec = pj::record_from(v, kQuantizationShape, [&](std::size_t i, const value& f) {
    // The two fields differ in type, but both helpers return the same result type, which lets one
    // conditional serve. A bits value of 300 is over the u8 limit given to the reader, while 9
    // fits and is refused later by try_from.
    return i == 0 ? assign(raw.method, pj::string_from(f)) : assign_unsigned(raw.bits, f, "u8");
  });
  if (!rec) return std::unexpected(rec.error());
  return reader_result(QuantizationDescriptor::try_from(std::move(raw)));
}

std::expected<RuntimeDescriptor, ManifestError> RuntimeDescriptor::try_from(RawRuntime raw) {
  auto digest = Sha256Digest::parse(std::move(raw.build_hash));
  if (!digest)
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::InvalidDigest>(std::move(digest.error())));
  // The match is exact, case included, so one runtime name is accepted.
  if (raw.name != texts::kRuntimeNameLlamaCpp)
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::RuntimeName>(pj::debug_quote(raw.name)));
  // The version has no character rule; it just has to be non-empty.
  if (raw.version.empty())
    return std::unexpected(ManifestError::make<ManifestError::Kind::EmptyRuntimeVersion>());
  return RuntimeDescriptor{std::move(raw.name), std::move(raw.version), std::move(*digest)};
}

pj::Result<RuntimeDescriptor> RuntimeDescriptor::deserialize(const value& v) {
  RawRuntime raw;
  auto rec = pj::record_from(v, kRuntimeShape, [&](std::size_t i, const value& f) {
    // The pointers stand in kRuntimeFields order and are indexed without a bounds check. A fourth
    // field in that table needs a fourth pointer here, or the index would run past the array.
    std::string* slots[] = {&raw.name, &raw.version, &raw.build_hash};
    return assign(*slots[i], pj::string_from(f));
  });
  if (!rec) return std::unexpected(rec.error());
  return reader_result(RuntimeDescriptor::try_from(std::move(raw)));
}

// The cast is valid because the index comes from kCapabilityNames, which mirrors the enum.
// Repeated names are kept, and an empty list is accepted by create as well.
pj::Result<std::vector<SpecCapability>> deserialize_capabilities(const value& v) {
  std::vector<SpecCapability> out;
  auto r = pj::sequence_from(v, [&](const value& e) -> pj::Result<void> {
    auto index = pj::variant_from(e, kCapabilityNames);
    if (!index) return std::unexpected(index.error());
    out.push_back(static_cast<SpecCapability>(*index));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// ---- model profile manifest

pj::Result<RawManifest> RawManifest::deserialize(const value& v) {
  std::uint16_t schema_version = 0, decoding_abi_version = 0;
  std::string hf_repo, hf_revision, tokenizer_hash, chat_template_hash, architecture_hash;
  std::vector<ArtifactHash> artifact_hashes;
  // These two are optional so that they can start out unset until cases 7 and 8 fill them. They
  // are dereferenced at the end without a test, which relies on record_from succeeding only after
  // it has delivered every listed field.
  std::optional<QuantizationDescriptor> quantization;
  std::optional<RuntimeDescriptor> runtime;
  std::vector<SpecCapability> capabilities;
  auto rec =
      pj::record_from(v, kManifestShape, [&](std::size_t i, const value& f) -> pj::Result<void> {
        switch (i) {
          case 0:
            return assign_unsigned(schema_version, f, "u16");
          case 1:
            return assign(hf_repo, pj::string_from(f));
          case 2:
            return assign(hf_revision, pj::string_from(f));
          case 3:
            return assign(artifact_hashes, ArtifactHash::deserialize(f));
          case 4:
            return assign(tokenizer_hash, pj::string_from(f));
          case 5:
            return assign(chat_template_hash, pj::string_from(f));
          case 6:
            return assign(architecture_hash, pj::string_from(f));
          // assign deduces one type for both slot and result, so an optional slot cannot go
          // through it. The runtime case below is written out for the same reason.
          case 7: {
            auto q = QuantizationDescriptor::deserialize(f);
            if (!q) return std::unexpected(q.error());
            quantization = std::move(*q);
            return {};
          }
          case 8: {
            auto r = RuntimeDescriptor::deserialize(f);
            if (!r) return std::unexpected(r.error());
            runtime = std::move(*r);
            return {};
          }
          case 9:
            return assign_unsigned(decoding_abi_version, f, "u16");
          // Takes index 10, the capabilities. A field added to the table without its own case
          // would also land here and be read as a capability list.
          default:
            return assign(capabilities, deserialize_capabilities(f));
        }
      });
  if (!rec) return std::unexpected(rec.error());
  // The values are matched to members by position. Several neighbours are plain strings, so
  // swapping two of them would still compile and would put a hash under the wrong name.
  return RawManifest{schema_version,
                     std::move(hf_repo),
                     std::move(hf_revision),
                     std::move(artifact_hashes),
                     std::move(tokenizer_hash),
                     std::move(chat_template_hash),
                     std::move(architecture_hash),
                     std::move(*quantization),
                     std::move(*runtime),
                     decoding_abi_version,
                     std::move(capabilities)};
}

// Goes the opposite way to try_from, copying the checked values and turning the revision and
// digests back into text. It is also positional, so it must follow the member order of
// RawManifest.
RawManifest RawManifest::from(const ModelProfileManifest& m) {
  return RawManifest{m.schema_version(),
                     m.hf_repo(),
                     m.hf_revision().str(),
                     m.artifact_hashes(),
                     m.tokenizer_hash().str(),
                     m.chat_template_hash().str(),
                     m.architecture_hash().str(),
                     m.quantization(),
                     m.runtime(),
                     m.decoding_abi_version(),
                     m.speculative_capabilities()};
}

// The keys are typed again here and must match the field tables, otherwise the output could not be
// read back. Renaming a key also alters the canonical bytes and with them the profile id.
value RawManifest::to_json() const {
  boost::json::array artifacts;
  for (const auto& a : artifact_hashes)
    artifacts.push_back(boost::json::object{{"path", a.path}, {"sha256", a.sha256.str()}});
  boost::json::array caps;
  for (auto c : speculative_capabilities) caps.push_back(boost::json::string(to_string(c)));
  return boost::json::object{
      {"schema_version", schema_version},
      {"hf_repo", hf_repo},
      {"hf_revision", hf_revision},
      {"artifact_hashes", std::move(artifacts)},
      {"tokenizer_hash", tokenizer_hash},
      {"chat_template_hash", chat_template_hash},
      {"architecture_hash", architecture_hash},
      {"quantization",
       boost::json::object{{"method", quantization.method}, {"bits", quantization.bits}}},
      {"runtime", boost::json::object{{"name", runtime.name},
                                      {"version", runtime.version},
                                      {"build_hash", runtime.build_hash.str()}}},
      {"decoding_abi_version", decoding_abi_version},
      {"speculative_capabilities", std::move(caps)},
  };
}

// Checks nothing itself and is private, so construction from parts goes through create. The schema
// version is not a parameter: it stays at its default of 2, the one version try_from accepts.
ModelProfileManifest::ModelProfileManifest(
    std::string hf_repo, HfRevision hf_revision, std::vector<ArtifactHash> artifact_hashes,
    Sha256Digest tokenizer_hash, Sha256Digest chat_template_hash, Sha256Digest architecture_hash,
    QuantizationDescriptor quantization, RuntimeDescriptor runtime,
    std::uint16_t decoding_abi_version, std::vector<SpecCapability> speculative_capabilities)
    : hf_repo_(std::move(hf_repo)),
      hf_revision_(std::move(hf_revision)),
      artifact_hashes_(std::move(artifact_hashes)),
      tokenizer_hash_(std::move(tokenizer_hash)),
      chat_template_hash_(std::move(chat_template_hash)),
      architecture_hash_(std::move(architecture_hash)),
      quantization_(std::move(quantization)),
      runtime_(std::move(runtime)),
      decoding_abi_version_(decoding_abi_version),
      speculative_capabilities_(std::move(speculative_capabilities)) {}

// The revision and digests arrive as parsed types, so just the plain values are tested here. The
// artifact entries, quantization and runtime are taken as given; their rules live in their own
// try_from functions.
std::expected<ModelProfileManifest, ManifestError> ModelProfileManifest::create(
    std::string hf_repo, HfRevision hf_revision, std::vector<ArtifactHash> artifact_hashes,
    Sha256Digest tokenizer_hash, Sha256Digest chat_template_hash, Sha256Digest architecture_hash,
    QuantizationDescriptor quantization, RuntimeDescriptor runtime,
    std::uint16_t decoding_abi_version, std::vector<SpecCapability> speculative_capabilities) {
  if (!valid_hf_repo(hf_repo))
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::InvalidHfRepo>(pj::debug_quote(hf_repo)));
  if (artifact_hashes.empty())
    return std::unexpected(ManifestError::make<ManifestError::Kind::EmptyArtifacts>());
  // The value is unsigned, so 0 is the one number refused.
  if (decoding_abi_version < 1)
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::DecodingAbiVersion>(decoding_abi_version));
  return ModelProfileManifest(std::move(hf_repo), std::move(hf_revision),
                              std::move(artifact_hashes), std::move(tokenizer_hash),
                              std::move(chat_template_hash), std::move(architecture_hash),
                              std::move(quantization), std::move(runtime), decoding_abi_version,
                              std::move(speculative_capabilities));
}

std::expected<ModelProfileManifest, ManifestError> ModelProfileManifest::try_from(RawManifest raw) {
  // This is the first test in try_from, but deserialize has read the whole record by then. A
  // manifest with version 3 and a bad artifact path is therefore reported for the path.
  if (raw.schema_version != 2)
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::SchemaVersion>(raw.schema_version));
  auto revision = HfRevision::parse(std::move(raw.hf_revision));
  if (!revision)
    return std::unexpected(
        ManifestError::make<ManifestError::Kind::InvalidHfRevision>(std::move(revision.error())));
  // Moves the text out of raw, so each hash field can be passed just once. The parse error is
  // moved into the ManifestError as its cause.
  auto digest = [](std::string& text) -> std::expected<Sha256Digest, ManifestError> {
    auto d = Sha256Digest::parse(std::move(text));
    if (!d)
      return std::unexpected(
          ManifestError::make<ManifestError::Kind::InvalidDigest>(std::move(d.error())));
    return std::move(*d);
  };
  auto tokenizer = digest(raw.tokenizer_hash);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto chat_template = digest(raw.chat_template_hash);
  if (!chat_template) return std::unexpected(std::move(chat_template.error()));
  auto architecture = digest(raw.architecture_hash);
  if (!architecture) return std::unexpected(std::move(architecture.error()));
  // The version is not handed on, because it is known to be 2 at this point.
  return create(std::move(raw.hf_repo), std::move(*revision), std::move(raw.artifact_hashes),
                std::move(*tokenizer), std::move(*chat_template), std::move(*architecture),
                std::move(raw.quantization), std::move(raw.runtime), raw.decoding_abi_version,
                std::move(raw.speculative_capabilities));
}

pj::Result<ModelProfileManifest> ModelProfileManifest::deserialize(const value& v) {
  auto raw = RawManifest::deserialize(v);
  if (!raw) return std::unexpected(raw.error());
  return reader_result(try_from(std::move(*raw)));
}

// The bytes are built from the checked record and not from the input text, so the layout of the
// JSON that was read does not affect them.
std::vector<std::uint8_t> ModelProfileManifest::canonical_json() const {
  return canonical_bytes(RawManifest::from(*this).to_json());
}

std::string ModelProfileManifest::derive_profile_id() const {
  return profile_id_of(canonical_json());
}

// ---- cloud profile manifest

pj::Result<CloudProfileManifest> CloudProfileManifest::deserialize(const value& v) {
  // Starts from the struct's defaults and overwrites them field by field. Success here means the
  // types fit, no more: a manifest with context_tokens 5 is returned and fails only in validated.
  CloudProfileManifest m;
  auto rec =
      pj::record_from(v, kCloudShape, [&](std::size_t i, const value& f) -> pj::Result<void> {
        auto variant = [&](auto& slot,
                           std::span<const std::string_view> names) -> pj::Result<void> {
          auto index = pj::variant_from(f, names);
          if (!index) return std::unexpected(index.error());
          // Inside the lambda slot is a reference, so its type has to be stripped to the enum
          // itself before the index can be cast. The cast relies on the name table passed in
          // having the same order as that enum.
          slot = static_cast<std::remove_reference_t<decltype(slot)>>(*index);
          return {};
        };
        switch (i) {
          case 0:
            return assign_unsigned(m.schema_version, f, "u16");
          case 1:
            return variant(m.family, kFamilyNames);
          case 2:
            return variant(m.provider, kProviderNames);
          case 3:
            return assign(m.model, pj::string_from(f));
          case 4:
            return assign_unsigned(m.context_tokens, f, "u32");
          case 5:
            return assign_unsigned(m.max_output_tokens, f, "u32");
          default:
            return variant(m.wire, kWireNames);
        }
      });
  if (!rec) return std::unexpected(rec.error());
  return m;
}

// Callable only on an rvalue, as in std::move(m).validated(). The record is moved out at the very
// end, so after a failure the source object still holds its values.
std::expected<CloudProfileManifest, CloudManifestError> CloudProfileManifest::validated() && {
  using K = CloudManifestError::Kind;
  if (schema_version != 2) return std::unexpected(CloudManifestError::make<K::SchemaVersion>());
  // The empty test must come first, because front() on an empty string is undefined. Length is
  // counted in bytes, so 100 passes and 101 fails. The first character has a stricter rule than
  // the rest: "a/b" passes, while "/b" and ".b" do not.
  if (model.empty() || model.size() > 100 || !alnum(model.front()) ||
      !all_of_class(model, path_char))
    return std::unexpected(CloudManifestError::make<K::InvalidModel>());
  // Both ends are included: 1024 and 2000000 pass, 1023 and 2000001 fail.
  if (context_tokens < 1024 || context_tokens > 2'000'000)
    return std::unexpected(CloudManifestError::make<K::ContextTokens>());
  if (max_output_tokens < 1 || max_output_tokens > 1'000'000)
    return std::unexpected(CloudManifestError::make<K::MaxOutputTokens>());
  return std::move(*this);
}

// Writes the enums through the same name tables the reader uses, so the names match in both
// directions. It does not call validated, and neither do the canonical bytes or the id built on
// it, so validate first when the id must stand for a checked manifest.
value CloudProfileManifest::to_json() const {
  return boost::json::object{
      {"schema_version", schema_version},
      {"family", boost::json::string(to_string(family))},
      {"provider", boost::json::string(to_string(provider))},
      {"model", model},
      {"context_tokens", context_tokens},
      {"max_output_tokens", max_output_tokens},
      {"wire", boost::json::string(to_string(wire))},
  };
}

std::vector<std::uint8_t> CloudProfileManifest::canonical_json() const {
  return canonical_bytes(to_json());
}

std::string CloudProfileManifest::derive_profile_id() const {
  return profile_id_of(canonical_json());
}

// Looks at one member without reading the record, so a true result does not mean the manifest will
// deserialize. A manifest in array form gives false, whatever its values.
bool is_cloud_manifest(const value& v) {
  if (!v.is_object()) return false;
  const auto* family = v.get_object().if_contains("family");
  // if_contains returns null when the member is missing, and the type test must precede
  // get_string, which requires a string. An object such as {"cloud": null} in this place gives
  // false.
  return family && family->is_string() && family->get_string() == "cloud";
}

}  // namespace corvane_types::manifest
