#pragma once
// The hub-signed eligibility lease: its wire form, the bytes the hub signs, and the test a node
// runs before serving a peer that presents one. Pure functions; the caller supplies the time.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_eligibility/texts.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"
#include "platform/json/error.hpp"

namespace corvane_eligibility::lease {

enum class CapacityClass : std::uint8_t { cpu, gpu_entry, gpu_mid, gpu_high };

std::string_view capacity_word(CapacityClass c) noexcept;

// Why a lease is refused. Malformed keeps its detail text for callers; profile ids and
// timestamps are quoted in the display.
struct LeaseErrorSpec {
  enum class Kind : std::uint8_t {
    Malformed,           // detail
    SignatureInvalid,    // -
    InvalidProfileId,    // the id
    Expired,             // seconds
    ExpiresBeyondLease,  // seconds
    Timestamp,           // the text
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Malformed, texts::kLeaseMalformed},
      {Kind::SignatureInvalid, texts::kLeaseSignatureInvalid},
      {Kind::InvalidProfileId, texts::kLeaseInvalidProfileId},
      {Kind::Expired, texts::kLeaseExpired},
      {Kind::ExpiresBeyondLease, texts::kLeaseExpiresBeyondLease},
      {Kind::Timestamp, texts::kLeaseTimestamp},
  };
  static constexpr Kind detail_kinds[] = {Kind::Malformed};
};
using LeaseError = platform::error::Error<LeaseErrorSpec>;

struct EligibilityLease {
  std::string peer_id;
  std::string installation_id;
  std::string model_profile_id;
  std::string issued_at;
  std::string expires_at;
  std::string lease_expires_at;
  bool can_host = false;
  bool can_consume = false;
  std::uint8_t slots = 0;
  CapacityClass verified_capacity = CapacityClass::cpu;
  std::uint8_t queue_weight = 1;
  std::uint64_t audit_epoch = 0;
  std::string challenge_id;
  std::string nonce;
  // Standard base64 with padding of the wire form's signature segment.
  std::string issuer_signature;

  // Payload segment "." signature segment, both base64url (unpadded or padded).
  static std::expected<EligibilityLease, LeaseError> from_wire(std::string_view wire);

  // Canonical JSON of fields 1 to 14; `queue_weight` left out when it is 1.
  std::vector<std::uint8_t> signed_payload() const;

  // Signature under the hub key, then `check_terms`.
  std::expected<void, LeaseError> verify(const platform::crypto::Ed25519VerifyingKey& hub_key,
                                         std::string_view now) const;
  // All `verify` checks but the signature: profile id form, expiry with its allowance, and the
  // bound of `expires_at` against `lease_expires_at`; `now` is RFC 3339 text.
  std::expected<void, LeaseError> check_terms(std::string_view now) const;

  friend bool operator==(const EligibilityLease&, const EligibilityLease&) = default;
};

// Reads the lease JSON (object or positional array) under the strict reader rules; the error is
// the reader's, with its line and column.
std::expected<EligibilityLease, platform::json::Error> read_lease_json(std::string_view json);

std::expected<platform::codec::DateTime, LeaseError> parse_rfc3339(std::string_view text);

}  // namespace corvane_eligibility::lease
