/*
 * Signs and checks three record types along one shared path. The public functions add a fixed
 * label and forward to sign_record or verify_record, which pick the signing_preimage overload by
 * the record's type. Both directions therefore work on the same bytes, built by preimage_of. A
 * change in how those bytes are made makes signatures from the two sides disagree, so signer and
 * checker must change together. Failures come back as values, with the label naming the record in
 * all kinds but Bad.
 */
#include "corvane_session/verifydrafts/signing.hpp"

#include <fmt/core.h>

#include "corvane_session/texts.hpp"
#include "platform/codec/base64.hpp"

namespace corvane_session::verifydrafts {
namespace {

namespace canonical = corvane_types::canonical;
using Preimage = std::expected<std::vector<std::uint8_t>, canonical::CanonicalError>;

// Takes the JSON value by value, so removing the signature key edits a private copy and leaves the
// record alone. Erasing an absent key does nothing, so a record written without a signature gives
// the same bytes as a signed one.
Preimage preimage_of(boost::json::value v) {
  // get_object() below needs an object, so this test has to come first.
  if (!v.is_object())
    return std::unexpected(
        canonical::CanonicalError::make<canonical::CanonicalError::Kind::Serialization>(
            texts::kSignedNotObject));
  v.get_object().erase(texts::kSignatureKey);
  return canonical::canonical_json(v);
}

// Signer can be a raw signing key or an installation identity; all that is needed is sign() over
// the bytes, with a result base64_encode accepts. The record is not modified: the caller stores
// the returned text in it.
template <class Record, class Signer>
std::expected<std::string, SignatureCheckError> sign_record(const Record& record,
                                                            std::string_view label,
                                                            const Signer& signer) {
  const auto bytes = signing_preimage(record);
  if (!bytes)
    return std::unexpected(
        SignatureCheckError::make<SignatureCheckError::Kind::Canonical>(label, bytes.error()));
  return platform::codec::base64_encode(signer.sign(*bytes), platform::codec::Base64Form::Standard);
}

template <class Record>
std::expected<void, SignatureCheckError> verify_record(
    const Record& record, std::string_view label,
    const platform::crypto::Ed25519VerifyingKey& key) {
  // Compares the claimed sender with the id derived from the key before anything is serialized or
  // decoded. A record from another installation is thus reported as SenderMismatch, whatever state
  // its signature is in.
  if (record.sender != corvane_identity::installation::installation_id_for(key.bytes()))
    return std::unexpected(
        SignatureCheckError::make<SignatureCheckError::Kind::SenderMismatch>(label));
  const auto bytes = signing_preimage(record);
  if (!bytes)
    return std::unexpected(
        SignatureCheckError::make<SignatureCheckError::Kind::Canonical>(label, bytes.error()));
  const auto signature =
      platform::codec::base64_decode(record.signature, platform::codec::Base64Form::Standard);
  if (!signature)
    return std::unexpected(SignatureCheckError::make<SignatureCheckError::Kind::NotBase64>(label));
  // Well-formed base64 can still have the wrong length: "AAAA" decodes to 3 bytes and stops here,
  // so verify() is handed exactly 64.
  if (signature->size() != 64)
    return std::unexpected(
        SignatureCheckError::make<SignatureCheckError::Kind::NotSixtyFourBytes>(label));
  if (!key.verify(*bytes, *signature))
    return std::unexpected(SignatureCheckError::make<SignatureCheckError::Kind::Bad>());
  return {};
}

}  // namespace

Preimage signing_preimage(const negotiation::WirePinCarrier& carrier) {
  return preimage_of(carrier.to_json());
}
Preimage signing_preimage(const VerifyDrafts& request) {
  return preimage_of(request.to_json());
}
Preimage signing_preimage(const VerifyDraftsResult& result) {
  return preimage_of(result.to_json());
}

std::expected<std::string, SignatureCheckError> sign_pin_carrier(
    const negotiation::WirePinCarrier& carrier, const platform::crypto::Ed25519SigningKey& key) {
  return sign_record(carrier, texts::kLabelPinCarrier, key);
}
std::expected<std::string, SignatureCheckError> sign_verify_drafts(
    const VerifyDrafts& request, const platform::crypto::Ed25519SigningKey& key) {
  return sign_record(request, texts::kLabelVerifyDrafts, key);
}
std::expected<std::string, SignatureCheckError> sign_verify_drafts_result(
    const VerifyDraftsResult& result, const platform::crypto::Ed25519SigningKey& key) {
  return sign_record(result, texts::kLabelVerifyDraftsResult, key);
}

std::expected<std::string, SignatureCheckError> sign_pin_carrier(
    const negotiation::WirePinCarrier& carrier,
    const corvane_identity::installation::InstallationIdentity& identity) {
  return sign_record(carrier, texts::kLabelPinCarrier, identity);
}
std::expected<std::string, SignatureCheckError> sign_verify_drafts(
    const VerifyDrafts& request,
    const corvane_identity::installation::InstallationIdentity& identity) {
  return sign_record(request, texts::kLabelVerifyDrafts, identity);
}
std::expected<std::string, SignatureCheckError> sign_verify_drafts_result(
    const VerifyDraftsResult& result,
    const corvane_identity::installation::InstallationIdentity& identity) {
  return sign_record(result, texts::kLabelVerifyDraftsResult, identity);
}

std::expected<void, SignatureCheckError> verify_pin_carrier_signature(
    const negotiation::WirePinCarrier& carrier, const platform::crypto::Ed25519VerifyingKey& key) {
  return verify_record(carrier, texts::kLabelPinCarrier, key);
}
std::expected<void, SignatureCheckError> verify_verify_drafts_signature(
    const VerifyDrafts& request, const platform::crypto::Ed25519VerifyingKey& key) {
  return verify_record(request, texts::kLabelVerifyDrafts, key);
}
std::expected<void, SignatureCheckError> verify_verify_drafts_result_signature(
    const VerifyDraftsResult& result, const platform::crypto::Ed25519VerifyingKey& key) {
  return verify_record(result, texts::kLabelVerifyDraftsResult, key);
}

}  // namespace corvane_session::verifydrafts
