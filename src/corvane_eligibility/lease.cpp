/*
 * Turns a lease from its wire text into an EligibilityLease and decides whether its signature and
 * dates hold. from_wire splits and decodes the two segments, reads the JSON through
 * read_lease_json and stores the signature, but judges neither signature nor dates. verify then
 * rebuilds the signed bytes from the fields with signed_payload, checks them against the hub key
 * and goes on to check_terms. Callers must therefore run verify after from_wire before relying on
 * a lease. No state is shared; the current time comes in as text.
 */
#include "corvane_eligibility/lease.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "corvane_eligibility/base64url.hpp"
#include "corvane_eligibility/texts.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/fatal.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/texts.hpp"

namespace corvane_eligibility::lease {
namespace {

namespace json = platform::json;
// Positions in texts::kLeaseFields, used both as the field number handed to read_field and as bit
// numbers in kShape. Order must match that table; moving one entry alone would store values in the
// wrong member.
enum Field : std::size_t {
  kPeerId,
  kInstallationId,
  kModelProfileId,
  kIssuedAt,
  kExpiresAt,
  kLeaseExpiresAt,
  kCanHost,
  kCanConsume,
  kSlots,
  kVerifiedCapacity,
  kQueueWeight,
  kAuditEpoch,
  kChallengeId,
  kNonce,
  kIssuerSignature,
};

// The optional bits are 10 and 14. The array form may be one element short, which leaves off the
// trailing issuer signature; queue_weight sits in the middle, so a positional array cannot skip
// it.
const json::RecordShape kShape{
    .type_text = texts::kLeaseTypeText,
    .short_array_text = texts::kLeaseShortArrayText,
    .fields = texts::kLeaseFields,
    .optional_fields = (std::uint64_t{1} << kQueueWeight) | (std::uint64_t{1} << kIssuerSignature),
    .min_array_elements = texts::kLeaseFields.size() - 1,
    .deny_unknown_fields = false,
};

// Leaves out untouched when the read failed.
json::Result<void> assign(std::string& out, json::Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// A capacity word as a string, or the one-member object form {"word": null}.
json::Result<CapacityClass> read_capacity(json::TextReader& r) {
  const auto next = r.peek_nonws();
  if (next == '"') {
    auto index = r.read_variant(texts::kCapacityWords);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<CapacityClass>(*index);
  }
  if (next != '{') return std::unexpected(r.invalid_type_here(texts::kCapacityTypeText));
  // Counts one nesting level, given back by leave at the end. The error returns skip leave because
  // the caller abandons the reader on failure.
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.advance();
  // An empty object is refused here, since a closing brace is not a quote.
  if (r.peek_nonws() != '"') return std::unexpected(r.invalid_type_here(texts::kCapacityTypeText));
  std::string scratch;
  auto name = r.parse_string(scratch);
  if (!name) return std::unexpected(std::move(name.error()));
  // The table size serves as "not found", being one past the last valid index.
  std::size_t index = texts::kCapacityWords.size();
  for (std::size_t i = 0; i < texts::kCapacityWords.size(); ++i) {
    if (texts::kCapacityWords[i] == *name) index = i;
  }
  if (index == texts::kCapacityWords.size()) {
    return std::unexpected(r.place(json::unknown_variant(*name, texts::kCapacityWords)));
  }
  if (r.peek_nonws() != ':') {
    return std::unexpected(
        r.error_here(json::Error::Kind::syntax, std::string(json::texts::kExpectedColon)));
  }
  r.advance();
  // Three outcomes: a reader error, a value other than null, which is a type error, or null, which
  // is accepted.
  auto is_null = r.read_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (!*is_null) return std::unexpected(r.invalid_type_here(json::texts::kExpectedUnitVariant));
  // A comma fails here too, so a second member is refused.
  if (r.peek_nonws() != '}') {
    return std::unexpected(
        r.error_here(json::Error::Kind::syntax, std::string(texts::kExpectedCloseBrace)));
  }
  r.advance();
  r.leave();
  return static_cast<CapacityClass>(index);
}

// Stores one value into the member its index selects. Members not present in the text keep the
// defaults of EligibilityLease, such as a queue_weight of 1.
json::Result<void> read_field(json::TextReader& r, EligibilityLease& l, std::size_t field) {
  switch (field) {
    case kPeerId:
      return assign(l.peer_id, r.read_string());
    case kInstallationId:
      return assign(l.installation_id, r.read_string());
    case kModelProfileId:
      return assign(l.model_profile_id, r.read_string());
    case kIssuedAt:
      return assign(l.issued_at, r.read_string());
    case kExpiresAt:
      return assign(l.expires_at, r.read_string());
    case kLeaseExpiresAt:
      return assign(l.lease_expires_at, r.read_string());
    case kCanHost:
    case kCanConsume: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      (field == kCanHost ? l.can_host : l.can_consume) = *b;
      return {};
    }
    case kSlots:
    case kQueueWeight: {
      // The limit of 255 makes the narrowing cast below lossless.
      auto n = r.read_unsigned(std::numeric_limits<std::uint8_t>::max(), "u8");
      if (!n) return std::unexpected(std::move(n.error()));
      (field == kSlots ? l.slots : l.queue_weight) = static_cast<std::uint8_t>(*n);
      return {};
    }
    case kVerifiedCapacity: {
      auto c = read_capacity(r);
      if (!c) return std::unexpected(std::move(c.error()));
      l.verified_capacity = *c;
      return {};
    }
    case kAuditEpoch: {
      auto n = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::unexpected(std::move(n.error()));
      l.audit_epoch = *n;
      return {};
    }
    case kChallengeId:
      return assign(l.challenge_id, r.read_string());
    case kNonce:
      return assign(l.nonce, r.read_string());
    case kIssuerSignature:
      return assign(l.issuer_signature, r.read_string());
    default:
      // Unknown members are allowed, so their values are passed over to bring the reader to the
      // next member.
      return r.skip_value();
  }
}

// Exact length, fixed prefix, then lowercase hex digits; "A" to "F" are refused. The prefix test
// comes first, so substr starts within the text.
bool is_profile_id(std::string_view id) {
  if (id.size() != texts::kProfileIdLength || !id.starts_with(texts::kProfileIdPrefix)) {
    return false;
  }
  for (char c : id.substr(texts::kProfileIdPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Inverse of the cast in read_capacity. The index is unchecked, so c must be one of the declared
// enumerators.
std::string_view capacity_word(CapacityClass c) noexcept {
  return texts::kCapacityWords[static_cast<std::size_t>(c)];
}

std::expected<EligibilityLease, json::Error> read_lease_json(std::string_view text) {
  // The whole payload's nesting is limited, members passed over included.
  json::TextReader reader(text, json::kDefaultMaxDepth, json::SkipDepth::bounded);
  EligibilityLease lease;
  // The callback works on the same reader that drives the record, so read_field must consume
  // exactly one value per call.
  auto seen = reader.read_record(
      kShape, [&](std::size_t field) { return read_field(reader, lease, field); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return lease;
}

// Splits at the first dot. In "a.b.c" the signature segment is "b.c", and its dot, being outside
// the base64url alphabet, makes decoding fail. Faults are reported in the order payload,
// signature, JSON, all as Malformed with a prefix telling which.
std::expected<EligibilityLease, LeaseError> EligibilityLease::from_wire(std::string_view wire) {
  const std::size_t dot = wire.find('.');
  if (dot == std::string_view::npos) {
    return std::unexpected(
        LeaseError::make<LeaseError::Kind::Malformed>(texts::kLeaseMissingSeparator));
  }
  auto payload = detail::decode_base64url_either(wire.substr(0, dot));
  if (!payload) {
    return std::unexpected(LeaseError::make<LeaseError::Kind::Malformed>(
        std::string(texts::kLeasePayloadPrefix) + payload.error().to_string()));
  }
  auto signature = detail::decode_base64url_either(wire.substr(dot + 1));
  if (!signature) {
    return std::unexpected(LeaseError::make<LeaseError::Kind::Malformed>(
        std::string(texts::kLeaseSignaturePrefix) + signature.error().to_string()));
  }
  // A view into payload, which must stay alive and unchanged while the JSON is read.
  const std::string_view json_text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto lease = read_lease_json(json_text);
  if (!lease) {
    return std::unexpected(LeaseError::make<LeaseError::Kind::Malformed>(
        std::string(texts::kLeaseJsonPrefix) + lease.error().to_string()));
  }
  // Replaces any issuer_signature the JSON carried, so the segment after the dot is the one verify
  // checks. Its length is not tested until then.
  lease->issuer_signature =
      platform::codec::base64_encode(*signature, platform::codec::Base64Form::Standard);
  return std::move(*lease);
}

// Built from the fields rather than kept from the wire, so member order, spacing and unknown
// members do not affect the result. issuer_signature is left out because it signs these bytes. A
// new signed field must be added here as well as in read_field.
std::vector<std::uint8_t> EligibilityLease::signed_payload() const {
  boost::json::object o;
  o["peer_id"] = peer_id;
  o["installation_id"] = installation_id;
  o["model_profile_id"] = model_profile_id;
  o["issued_at"] = issued_at;
  o["expires_at"] = expires_at;
  o["lease_expires_at"] = lease_expires_at;
  o["can_host"] = can_host;
  o["can_consume"] = can_consume;
  o["slots"] = static_cast<std::uint64_t>(slots);
  o["verified_capacity"] = capacity_word(verified_capacity);
  // A weight of 1 is the default and stays out of the signed form.
  if (queue_weight != 1) o["queue_weight"] = static_cast<std::uint64_t>(queue_weight);
  o["audit_epoch"] = audit_epoch;
  o["challenge_id"] = challenge_id;
  o["nonce"] = nonce;
  auto bytes = corvane_types::canonical::canonical_json(boost::json::value(std::move(o)));
  // The return type has no room for an error, so a failed canonical form goes to fatal. The object
  // holds just strings, booleans and integers.
  if (!bytes) platform::codec::fatal(texts::kLeasePayloadFloat);
  return std::move(*bytes);
}

std::expected<void, LeaseError> EligibilityLease::verify(
    const platform::crypto::Ed25519VerifyingKey& hub_key, std::string_view now) const {
  auto signature =
      platform::codec::base64_decode(issuer_signature, platform::codec::Base64Form::Standard);
  // An Ed25519 signature is 64 bytes. Undecodable text, a wrong length and a failed key check all
  // give the same SignatureInvalid.
  if (!signature || signature->size() != 64) {
    return std::unexpected(LeaseError::make<LeaseError::Kind::SignatureInvalid>());
  }
  if (!hub_key.verify(signed_payload(), *signature)) {
    return std::unexpected(LeaseError::make<LeaseError::Kind::SignatureInvalid>());
  }
  // Terms come last, so an expiry or profile fault is reported only for a lease whose signature
  // held.
  return check_terms(now);
}

// Stops at the first fault: profile id, then expiry, then the bound against the lease end. An
// unreadable now is reported as Timestamp, just like an unreadable field.
std::expected<void, LeaseError> EligibilityLease::check_terms(std::string_view now) const {
  if (!is_profile_id(model_profile_id)) {
    return std::unexpected(
        LeaseError::make<LeaseError::Kind::InvalidProfileId>(json::debug_quote(model_profile_id)));
  }
  auto expires = parse_rfc3339(expires_at);
  if (!expires) return std::unexpected(std::move(expires.error()));
  auto current = parse_rfc3339(now);
  if (!current) return std::unexpected(std::move(current.error()));
  // Positive once now is later than expires_at. Exactly the allowance still passes; 7 seconds
  // beyond it gives Expired with 7, not the full distance.
  const std::int64_t past = platform::codec::whole_seconds_between(*current, *expires);
  if (past > texts::kExpirySkewSeconds) {
    return std::unexpected(
        LeaseError::make<LeaseError::Kind::Expired>(past - texts::kExpirySkewSeconds));
  }
  auto lease_end = parse_rfc3339(lease_expires_at);
  if (!lease_end) return std::unexpected(std::move(lease_end.error()));
  // Positive when expires_at lies after the lease end, and negative, which passes, when it lies
  // before. As above, the error carries just the excess over the allowance.
  const std::int64_t overhang = platform::codec::whole_seconds_between(*expires, *lease_end);
  if (overhang > texts::kLeaseOverhangSeconds) {
    return std::unexpected(LeaseError::make<LeaseError::Kind::ExpiresBeyondLease>(
        overhang - texts::kLeaseOverhangSeconds));
  }
  return {};
}

std::expected<platform::codec::DateTime, LeaseError> parse_rfc3339(std::string_view text) {
  // The qualification is needed: the bare name would call this function again.
  auto parsed = platform::codec::parse_rfc3339(text);
  if (!parsed)
    return std::unexpected(LeaseError::make<LeaseError::Kind::Timestamp>(json::debug_quote(text)));
  return *parsed;
}

}  // namespace corvane_eligibility::lease
