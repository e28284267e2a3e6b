/*
 * Plays the issuing hub for tests: it holds one Ed25519 key and produces signed leases, catalogs
 * and relay tickets. What gets signed differs by document: a lease signs its own signed_payload(),
 * a catalog signs its canonical form before the signature member is added, and a ticket signs the
 * very payload bytes it sends. Leases and tickets are two unpadded URL-safe base64 segments joined
 * by a dot, while a catalog is a JSON object with a standard base64 signature. Broken setup ends
 * in a fatal call instead of an error result.
 */
#include "corvane_eligibility/testsupport/test_hub.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/fatal.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_eligibility::testsupport {
namespace {

using platform::codec::Base64Form;

// The span borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Canonical rendering fails on floating-point numbers. The result is dereferenced right after the
// check, so this relies on fatal not returning.
std::vector<std::uint8_t> canonical_or_die(const boost::json::value& v) {
  auto bytes = corvane_types::canonical::canonical_json(v);
  if (!bytes) platform::codec::fatal("test hub: record holds a floating-point number");
  return std::move(*bytes);
}

}  // namespace

// The bytes count from 1 to 32. A fixed seed gives the same key on each run, so tests can repeat
// signatures exactly.
std::array<std::uint8_t, 32> development_hub_seed() {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  return seed;
}

// The temporary array lives until the delegated constructor has finished, and the span is used
// only there, to derive the key.
TestHub::TestHub() : TestHub(std::span<const std::uint8_t, 32>(development_hub_seed())) {}

TestHub::TestHub(std::span<const std::uint8_t, 32> seed)
    : key_(platform::crypto::Ed25519SigningKey::from_seed(seed)) {}

platform::crypto::Ed25519VerifyingKey TestHub::verifying_key() const {
  auto k = platform::crypto::Ed25519VerifyingKey::from_bytes(key_.public_key());
  if (!k) platform::codec::fatal("test hub: own public key refused");
  return *k;
}

std::string TestHub::public_key_hex() const {
  return platform::codec::hex_encode(key_.public_key());
}

std::vector<std::uint8_t> TestHub::sign(std::span<const std::uint8_t> message) const {
  const auto s = key_.sign(message);
  return {s.begin(), s.end()};
}

// Members are serialized in the order they are added here, since the object keeps insertion order.
// The capacity class is written as its word, not as a number.
boost::json::object TestHub::lease_json(const lease::EligibilityLease& l) {
  boost::json::object o;
  o["peer_id"] = l.peer_id;
  o["installation_id"] = l.installation_id;
  o["model_profile_id"] = l.model_profile_id;
  o["issued_at"] = l.issued_at;
  o["expires_at"] = l.expires_at;
  o["lease_expires_at"] = l.lease_expires_at;
  o["can_host"] = l.can_host;
  o["can_consume"] = l.can_consume;
  o["slots"] = static_cast<std::uint64_t>(l.slots);
  o["verified_capacity"] = lease::capacity_word(l.verified_capacity);
  o["queue_weight"] = static_cast<std::uint64_t>(l.queue_weight);
  o["audit_epoch"] = l.audit_epoch;
  o["challenge_id"] = l.challenge_id;
  o["nonce"] = l.nonce;
  return o;
}

// Joins the two parts without checking that the signature belongs to the payload, so mismatched
// pairs can be built as well.
std::string TestHub::lease_wire(std::span<const std::uint8_t> payload,
                                std::span<const std::uint8_t> signature) {
  return platform::codec::base64_encode(payload, Base64Form::UrlSafeNoPad) + "." +
         platform::codec::base64_encode(signature, Base64Form::UrlSafeNoPad);
}

// The signature is made over the bytes signed_payload() returns, not over the JSON text serialized
// here. A new lease field therefore has to be considered in both places.
std::string TestHub::issue_lease(const lease::EligibilityLease& l) const {
  const std::string payload = boost::json::serialize(lease_json(l));
  return lease_wire(bytes_of(payload), sign(l.signed_payload()));
}

// Builds a lease issued at the given time and expiring 300 seconds later, so 12:00:00Z gives
// 12:05:00Z. The issue time is kept as the caller wrote it, and both expiry fields get the same
// text.
lease::EligibilityLease TestHub::sample_lease(std::string_view now_rfc3339) {
  auto now = platform::codec::parse_rfc3339(now_rfc3339);
  if (!now) platform::codec::fatal("test hub: sample lease needs an RFC 3339 time");
  platform::codec::DateTime expires = *now;
  expires.unix_seconds += 300;
  auto expires_text = platform::codec::format_rfc3339(expires);
  if (!expires_text) platform::codec::fatal("test hub: sample lease expiry out of range");
  lease::EligibilityLease l;
  l.peer_id = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  l.installation_id = "8eU1GnrdyXfTHMy7ycRZkExyEbR5WvDBKFMaQCEkjt8d";
  l.model_profile_id = "cvp1:" + std::string(64, 'a');
  l.issued_at = std::string(now_rfc3339);
  l.expires_at = *expires_text;
  l.lease_expires_at = *expires_text;
  l.can_host = true;
  l.can_consume = true;
  l.slots = 2;
  l.verified_capacity = lease::CapacityClass::gpu_mid;
  l.queue_weight = 1;
  l.audit_epoch = 7;
  l.challenge_id = "challenge-1";
  l.nonce = "nonce-1";
  return l;
}

// Signs the three members first and adds the signature to a copy afterwards. A checker has to take
// the signature member out again before rendering the canonical bytes. A floating-point number in
// the profiles is fatal here.
boost::json::object TestHub::issue_catalog(std::uint64_t version, std::string_view generated_at,
                                           const boost::json::array& profiles) const {
  boost::json::object signed_part;
  signed_part["catalogVersion"] = version;
  signed_part["generatedAt"] = generated_at;
  signed_part["profiles"] = profiles;
  const auto signature = sign(canonical_or_die(signed_part));
  boost::json::object doc = signed_part;
  doc["signature"] = platform::codec::base64_encode(signature, Base64Form::Standard);
  return doc;
}

// The values are not checked, so a test can issue a correctly signed ticket with a bad nonce or
// lifetime. The payload is rendered once and used for both segments, so the signature covers
// exactly the bytes sent.
std::string TestHub::issue_ticket(std::string_view installation_id, std::string_view peer_id,
                                  std::string_view issued_at, std::string_view expires_at,
                                  std::string_view nonce) const {
  boost::json::object o;
  o["installation_id"] = installation_id;
  o["peer_id"] = peer_id;
  o["issued_at"] = issued_at;
  o["expires_at"] = expires_at;
  o["nonce"] = nonce;
  const auto payload = canonical_or_die(o);
  return platform::codec::base64_encode(payload, Base64Form::UrlSafeNoPad) + "." +
         platform::codec::base64_encode(sign(payload), Base64Form::UrlSafeNoPad);
}

// Sixteen random bytes become 32 lowercase hex characters, the form the ticket parser requires.
// The value changes from call to call, so tests that compare fixed text need their own nonce.
std::string TestHub::ticket_nonce() {
  return platform::codec::hex_encode(platform::codec::random_array<16>());
}

}  // namespace corvane_eligibility::testsupport
