#pragma once
// A stand-in hub key that issues real signed records: leases, catalogue documents and relay
// admission tickets. Used by tests and by the local testbed hub; never by the product.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_eligibility/lease.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_eligibility::testsupport {

// The seed of the development hub key: 32 bytes 0x01, 0x02, ... 0x20.
std::array<std::uint8_t, 32> development_hub_seed();

class TestHub {
 public:
  TestHub();  // the development hub key
  explicit TestHub(std::span<const std::uint8_t, 32> seed);

  const platform::crypto::Ed25519SigningKey& signing_key() const { return key_; }
  platform::crypto::Ed25519VerifyingKey verifying_key() const;
  // The public key as 64 lowercase hex digits, the form of the pinned-key build setting.
  std::string public_key_hex() const;

  // ---- leases
  // The wire text of `lease`: base64url of its JSON (every member 1 to 14, `queue_weight`
  // written out even when 1) "." base64url of the signature over `signed_payload()`.
  std::string issue_lease(const lease::EligibilityLease& lease) const;
  // A lease that passes `verify` at `now` (expires_at = now + 300 s, lease_expires_at the same).
  static lease::EligibilityLease sample_lease(std::string_view now_rfc3339);
  // The lease JSON member by member in declared order (no `issuer_signature`).
  static boost::json::object lease_json(const lease::EligibilityLease& lease);
  // Joins raw payload bytes and signature bytes into a wire text (unpadded base64url).
  static std::string lease_wire(std::span<const std::uint8_t> payload,
                                std::span<const std::uint8_t> signature);

  // ---- catalogue
  // {"catalogVersion", "generatedAt", "profiles", "signature"}: standard padded base64 of the
  // signature over the canonical JSON of the first three members.
  boost::json::object issue_catalog(std::uint64_t version, std::string_view generated_at,
                                    const boost::json::array& profiles) const;

  // ---- relay admission tickets
  // base64url (unpadded) of the canonical payload "." base64url of its signature; expires_at is
  // issued_at + 600 s written in the same form.
  std::string issue_ticket(std::string_view installation_id, std::string_view peer_id,
                           std::string_view issued_at, std::string_view expires_at,
                           std::string_view nonce) const;
  // A fresh 32-hex-digit nonce.
  static std::string ticket_nonce();

  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

 private:
  platform::crypto::Ed25519SigningKey key_;
};

}  // namespace corvane_eligibility::testsupport
