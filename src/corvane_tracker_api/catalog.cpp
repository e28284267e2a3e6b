/*
 * Turns a received catalogue document into a VerifiedCatalog, or into an Invalid error naming the
 * first check that failed. The checks run in a fixed order: signature present, three members
 * present, canonical bytes, key, signature text, the signature itself, and last the member types.
 * The signed members are copied into an object of their own, and both the verification and the
 * result draw on that copy.
 */
#include "corvane_tracker_api/catalog.hpp"

#include <boost/json/object.hpp>

#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/texts.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_tracker_api {
namespace {

TrackerError invalid(std::string_view text) {
  return TrackerError::make<TrackerError::Kind::Invalid>(text);
}

template <class Detail>
TrackerError invalid(fmt::format_string<const Detail&> format, const Detail& detail) {
  return TrackerError::make<TrackerError::Kind::Invalid>(fmt::format(format, detail));
}

}  // namespace

std::expected<VerifiedCatalog, TrackerError> verify_catalog_envelope(const boost::json::value& doc,
                                                                     std::string_view hub_key_hex) {
  const auto* obj = doc.if_object();
  // A document that is not an object takes the same path as one without a signature.
  const boost::json::value* signature = obj ? obj->if_contains(texts::kMemberSignature) : nullptr;
  if (signature == nullptr || !signature->is_string())
    return std::unexpected(invalid(texts::kCatalogMissingSignature));

  // The signed object: the three members exactly as received, whatever their types for now.
  boost::json::object signed_members;
  // The order decides which absence is reported when several members are missing.
  const std::pair<std::string_view, std::string_view> wanted[] = {
      {texts::kMemberCatalogVersion, texts::kCatalogMissingVersion},
      {texts::kMemberGeneratedAt, texts::kCatalogMissingGeneratedAt},
      {texts::kMemberProfiles, texts::kCatalogMissingProfiles},
  };
  for (const auto& [name, missing] : wanted) {
    const auto* member = obj->if_contains(name);
    if (member == nullptr) return std::unexpected(invalid(missing));
    // Other members of the document are not copied, so they neither affect the signature nor reach
    // the result.
    signed_members.emplace(name, *member);
  }
  auto canonical = corvane_types::canonical::canonical_json(signed_members);
  if (!canonical) return std::unexpected(invalid(texts::kCatalogCanonical));

  // Trimming comes first because the pinned key ends in a line feed, which is not a hex digit.
  auto key_bytes = platform::codec::hex_decode(corvane_telemetry::white_space::trim(hub_key_hex));
  if (!key_bytes) return std::unexpected(invalid(texts::kHubKeyHex, key_bytes.error()));
  if (key_bytes->size() != 32) return std::unexpected(invalid(texts::kHubKeyLength));
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(*key_bytes);
  if (!key) return std::unexpected(invalid(texts::kHubKey, key.error()));

  const auto& signature_text = signature->get_string();
  auto signature_bytes =
      platform::codec::base64_decode(std::string_view(signature_text.data(), signature_text.size()),
                                     platform::codec::Base64Form::Standard);
  if (!signature_bytes)
    return std::unexpected(invalid(texts::kSignatureBase64, signature_bytes.error()));
  // Text can be valid Base64 and still have the wrong length, so the size is checked separately
  // from the decoding.
  if (signature_bytes->size() != 64) return std::unexpected(invalid(texts::kSignatureLength));

  if (!key->verify(*canonical, *signature_bytes))
    return std::unexpected(invalid(texts::kCatalogSignatureFailed));

  // Types are looked at only once the bytes are known to be the hub's.
  const auto& version = signed_members.at(texts::kMemberCatalogVersion);
  VerifiedCatalog out;
  // Boost.JSON parses integers as int64 when they fit and as uint64 above that, so both kinds are
  // accepted. Negative numbers, strings and other types end in the error.
  if (version.is_uint64()) {
    out.catalog_version = version.get_uint64();
  } else if (version.is_int64() && version.get_int64() >= 0) {
    out.catalog_version = static_cast<std::uint64_t>(version.get_int64());
  } else {
    return std::unexpected(invalid(texts::kCatalogVersionType));
  }
  const auto& generated_at = signed_members.at(texts::kMemberGeneratedAt);
  if (!generated_at.is_string()) return std::unexpected(invalid(texts::kGeneratedAtType));
  out.generated_at = std::string(generated_at.get_string());
  const auto& profiles = signed_members.at(texts::kMemberProfiles);
  if (!profiles.is_array()) return std::unexpected(invalid(texts::kProfilesType));
  // The elements are taken as they are; their contents are not checked here.
  out.profiles.assign(profiles.get_array().begin(), profiles.get_array().end());
  return out;
}

}  // namespace corvane_tracker_api
