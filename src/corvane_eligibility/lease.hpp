#pragma once
// The hub-signed eligibility lease: its wire form, the bytes the hub signs, and the test a node
// runs before serving a peer that presents one. Pure functions; the caller supplies the time.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/format/to_string.hpp"
#include "platform/json/error.hpp"

namespace corvane_eligibility::lease {

enum class CapacityClass : std::uint8_t { cpu, gpu_entry, gpu_mid, gpu_high };

std::string_view capacity_word(CapacityClass c) noexcept;

class LeaseError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,           // detail
    SignatureInvalid,    // -
    InvalidProfileId,    // the id
    Expired,             // seconds
    ExpiresBeyondLease,  // seconds
    Timestamp,           // the text
  };

  static LeaseError malformed(std::string detail) {
    return {Kind::Malformed, std::move(detail), 0};
  }
  static LeaseError signature_invalid() { return {Kind::SignatureInvalid, {}, 0}; }
  static LeaseError invalid_profile_id(std::string id) {
    return {Kind::InvalidProfileId, std::move(id), 0};
  }
  static LeaseError expired(std::int64_t s) { return {Kind::Expired, {}, s}; }
  static LeaseError expires_beyond_lease(std::int64_t s) {
    return {Kind::ExpiresBeyondLease, {}, s};
  }
  static LeaseError timestamp(std::string text) { return {Kind::Timestamp, std::move(text), 0}; }

  Kind kind() const noexcept { return kind_; }
  // Detail of Malformed, the id of InvalidProfileId, the text of Timestamp.
  const std::string& text() const noexcept { return text_; }
  // Seconds of Expired and ExpiresBeyondLease.
  std::int64_t seconds() const noexcept { return seconds_; }

  std::string to_string() const;
  friend bool operator==(const LeaseError&, const LeaseError&) = default;

 private:
  LeaseError(Kind kind, std::string text, std::int64_t seconds)
      : kind_(kind), text_(std::move(text)), seconds_(seconds) {}
  Kind kind_;
  std::string text_;
  std::int64_t seconds_;
};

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

  // Signature under the hub key, profile id form, expiry with its allowance, and the bound of
  // `expires_at` against `lease_expires_at`; `now` is RFC 3339 text.
  std::expected<void, LeaseError> verify(const platform::crypto::Ed25519VerifyingKey& hub_key,
                                         std::string_view now) const;

  friend bool operator==(const EligibilityLease&, const EligibilityLease&) = default;
};

// Reads the lease JSON (object or positional array) under the strict reader rules; the error is
// the reader's, with its line and column.
std::expected<EligibilityLease, platform::json::Error> read_lease_json(std::string_view json);

std::expected<platform::codec::DateTime, LeaseError> parse_rfc3339(std::string_view text);

}  // namespace corvane_eligibility::lease
