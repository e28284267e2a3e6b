#pragma once
// The signing rule of the three signed records (pin carrier, window request, result): Ed25519
// over the canonical JSON of the written record without "signature", the 64 bytes carried as
// padded standard base64 (88 characters). A check also proves that "sender" is the installation
// id of the key the session knows for the other side.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_session/negotiation.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_session::verifydrafts {

// The label is "pin_carrier", "verify_drafts" or "verify_drafts_result"; Canonical also shows
// the canonical writer's text.
struct SignatureCheckErrorSpec {
  enum class Kind : std::uint8_t { SenderMismatch, Canonical, NotBase64, NotSixtyFourBytes, Bad };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::SenderMismatch, texts::kSigSenderMismatch},
      {Kind::Canonical, texts::kSigCanonical},
      {Kind::NotBase64, texts::kSigNotBase64},
      {Kind::NotSixtyFourBytes, texts::kSigNotSixtyFour},
      {Kind::Bad, texts::kSigBad},
  };
};
using SignatureCheckError = platform::error::Error<SignatureCheckErrorSpec>;

// Canonical JSON of the written record without "signature".
std::expected<std::vector<std::uint8_t>, corvane_types::canonical::CanonicalError> signing_preimage(
    const negotiation::WirePinCarrier& carrier);
std::expected<std::vector<std::uint8_t>, corvane_types::canonical::CanonicalError> signing_preimage(
    const VerifyDrafts& request);
std::expected<std::vector<std::uint8_t>, corvane_types::canonical::CanonicalError> signing_preimage(
    const VerifyDraftsResult& result);

// The signature text for the record's "signature"; what that key holds while signing does not
// matter.
std::expected<std::string, SignatureCheckError> sign_pin_carrier(
    const negotiation::WirePinCarrier& carrier, const platform::crypto::Ed25519SigningKey& key);
std::expected<std::string, SignatureCheckError> sign_verify_drafts(
    const VerifyDrafts& request, const platform::crypto::Ed25519SigningKey& key);
std::expected<std::string, SignatureCheckError> sign_verify_drafts_result(
    const VerifyDraftsResult& result, const platform::crypto::Ed25519SigningKey& key);

// The same, signed with the installation's key.
std::expected<std::string, SignatureCheckError> sign_pin_carrier(
    const negotiation::WirePinCarrier& carrier,
    const corvane_identity::installation::InstallationIdentity& identity);
std::expected<std::string, SignatureCheckError> sign_verify_drafts(
    const VerifyDrafts& request,
    const corvane_identity::installation::InstallationIdentity& identity);
std::expected<std::string, SignatureCheckError> sign_verify_drafts_result(
    const VerifyDraftsResult& result,
    const corvane_identity::installation::InstallationIdentity& identity);

// Sender, preimage, base64, length and Ed25519 checks, in this order.
std::expected<void, SignatureCheckError> verify_pin_carrier_signature(
    const negotiation::WirePinCarrier& carrier, const platform::crypto::Ed25519VerifyingKey& key);
std::expected<void, SignatureCheckError> verify_verify_drafts_signature(
    const VerifyDrafts& request, const platform::crypto::Ed25519VerifyingKey& key);
std::expected<void, SignatureCheckError> verify_verify_drafts_result_signature(
    const VerifyDraftsResult& result, const platform::crypto::Ed25519VerifyingKey& key);

}  // namespace corvane_session::verifydrafts
