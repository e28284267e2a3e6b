/*
 * Turns a receipt into JSON and back, and derives signatures and digests from its canonical bytes.
 * Signing runs in two phases: the server signs with both signature members removed, then the
 * requester signs with the server's signature included, and the receipt digest covers both. The
 * order matters, because a new server signature changes the bytes under the requester's signature
 * and under the digest. Fields are read by position in a shape table, which ties the table order
 * to the reading code.
 */
#include "corvane_eligibility/receipt_v2.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <limits>

#include "corvane_eligibility/texts.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/value_reader.hpp"

namespace corvane_eligibility::receipt_v2 {
namespace {

namespace json = platform::json;
using boost::json::value;

// The reader callback receives a field's index in this list, so the order of the names must match
// the switch in ReceiptV2::from_json. With optional_fields at 0, no member may be left out.
const json::RecordShape kReceiptShape{
    .type_text = texts::kReceiptTypeText,
    .short_array_text = texts::kReceiptShortArrayText,
    .fields = texts::kReceiptFields,
    .optional_fields = 0,
    .min_array_elements = std::nullopt,
    .deny_unknown_fields = false,
};
// The field order here must match the pointer array in ReceiptPeer::from_json.
const json::RecordShape kPeerShape{
    .type_text = texts::kReceiptPeerTypeText,
    .short_array_text = texts::kReceiptPeerShortArrayText,
    .fields = texts::kReceiptPeerFields,
    .optional_fields = 0,
    .min_array_elements = std::nullopt,
    .deny_unknown_fields = false,
};

// The target is assigned only after a successful read, so a failure leaves it as it was.
json::Result<void> read_text(const value& v, std::string& out) {
  auto s = json::string_from(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// The full 64-bit range is accepted, and "u64" is the type name handed to the reader along with
// that limit.
json::Result<void> read_u64(const value& v, std::uint64_t& out) {
  auto n = json::unsigned_from(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

// Drops the reason for a failure. Callers supply their own text, which names the step that could
// not be rendered.
std::optional<std::vector<std::uint8_t>> canonical(const value& v) {
  auto bytes = corvane_types::canonical::canonical_json(v);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string digest_text(std::span<const std::uint8_t> bytes) {
  return std::string(texts::kDigestPrefix) + Sha256Hex::value(bytes);
}

// Shared by both phases. The requester's signature is always left out, so signing again never
// covers an earlier countersignature. If the bytes can't be rendered, the caller's failure text is
// returned and the key is not used.
std::expected<std::string, ReceiptError> sign(const ReceiptV2& r, bool keep_server,
                                              std::string_view failure,
                                              const platform::crypto::Ed25519SigningKey& key) {
  const auto bytes = r.canonical_with(keep_server, false);
  if (!bytes)
    return std::unexpected(ReceiptError::make<ReceiptError::Kind::Canonical>(std::string(failure)));
  const auto signature = key.sign(*bytes);
  return platform::codec::base64_encode(signature, platform::codec::Base64Form::UrlSafeNoPad);
}

}  // namespace

std::string Sha256Hex::value(std::span<const std::uint8_t> bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

boost::json::object ReceiptPeer::to_json() const {
  boost::json::object o;
  o["peer_id"] = peer_id;
  o["installation_id"] = installation_id;
  o["role"] = role;
  return o;
}

json::Result<ReceiptPeer> ReceiptPeer::from_json(const value& v) {
  ReceiptPeer p;
  // Index i of the peer shape selects the string to fill, so reordering either list alone would
  // put values into the wrong members.
  std::string* const members[] = {&p.peer_id, &p.installation_id, &p.role};
  auto r = json::record_from(
      v, kPeerShape, [&](std::size_t i, const value& m) { return read_text(m, *members[i]); });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

boost::json::array peers_to_json(std::span<const ReceiptPeer> peers) {
  boost::json::array a;
  a.reserve(peers.size());
  for (const auto& p : peers) a.emplace_back(p.to_json());
  return a;
}

// Sets the member by key, so an existing "peers" value is replaced rather than duplicated.
void write_peers(boost::json::object& into, std::span<const ReceiptPeer> peers) {
  into["peers"] = peers_to_json(peers);
}

json::Result<std::vector<ReceiptPeer>> peers_from_json(const value& v) {
  std::vector<ReceiptPeer> out;
  // A peer that can't be read ends the sequence with its error, and the peers collected so far are
  // discarded instead of being returned as a partial list.
  auto r = json::sequence_from(v, [&](const value& e) -> json::Result<void> {
    auto p = ReceiptPeer::from_json(e);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Unsigned receipts still carry both signature members, as empty strings. Removing them for
// signing is left to canonical_with.
boost::json::value ReceiptV2::to_json() const {
  boost::json::object o;
  o["request_id"] = request_id;
  o["profile_id"] = profile_id;
  o["preset"] = preset;
  o["mode_id"] = mode_id;
  o["cohort_digest"] = cohort_digest;
  write_peers(o, peers);
  o["started_at"] = started_at;
  o["ended_at"] = ended_at;
  o["outcome"] = outcome;
  o["accepted_tokens"] = accepted_tokens;
  o["verified_tokens"] = verified_tokens;
  o["endpoint_seconds"] = endpoint_seconds;
  o["usage_digest"] = usage_digest;
  o["budgets"] = budgets;
  o["server_signature"] = server_signature;
  o["requester_signature"] = requester_signature;
  return o;
}

json::Result<ReceiptV2> ReceiptV2::from_json(const value& v) {
  ReceiptV2 r;
  auto ok =
      json::record_from(v, kReceiptShape, [&](std::size_t i, const value& m) -> json::Result<void> {
        switch (i) {
          case 0:
            return read_text(m, r.request_id);
          case 1:
            return read_text(m, r.profile_id);
          case 2:
            return read_text(m, r.preset);
          case 3:
            return read_text(m, r.mode_id);
          case 4:
            return read_text(m, r.cohort_digest);
          case 5: {
            auto peers = peers_from_json(m);
            if (!peers) return std::unexpected(std::move(peers.error()));
            r.peers = std::move(*peers);
            return {};
          }
          case 6:
            return read_text(m, r.started_at);
          case 7:
            return read_text(m, r.ended_at);
          case 8:
            return read_text(m, r.outcome);
          case 9:
            return read_u64(m, r.accepted_tokens);
          case 10:
            return read_u64(m, r.verified_tokens);
          case 11:
            return read_u64(m, r.endpoint_seconds);
          case 12:
            return read_text(m, r.usage_digest);
          case 13:
            // Budgets are copied as any JSON value without a type check. A floating-point number
            // in them is noticed only when the receipt is rendered for signing or digesting.
            r.budgets = m;
            return {};
          case 14:
            return read_text(m, r.server_signature);
          // Takes the last field, index 15. A field added to the shape needs its own case, or its
          // value would land in requester_signature.
          default:
            return read_text(m, r.requester_signature);
        }
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::optional<std::vector<std::uint8_t>> ReceiptV2::canonical_with(bool keep_server,
                                                                   bool keep_requester) const {
  boost::json::value v = to_json();
  auto& o = v.get_object();
  // The key itself goes, not just its value: the signed bytes contain no server_signature at all,
  // which differs from an empty one. Whoever checks a signature must drop the same members.
  if (!keep_server) o.erase("server_signature");
  if (!keep_requester) o.erase("requester_signature");
  return canonical(v);
}

// May run again on a signed receipt, since the old signature is not part of the input. On failure
// the stored signature stays unchanged.
std::expected<void, ReceiptError> ReceiptV2::sign_server(
    const platform::crypto::Ed25519SigningKey& key) {
  auto s = sign(*this, false, texts::kPhase1RenderFailed, key);
  if (!s) return std::unexpected(std::move(s.error()));
  server_signature = std::move(*s);
  return {};
}

// Needs the final server_signature in place, because that text goes into the signed bytes. If it
// is still empty, the requester signs an empty member.
std::expected<void, ReceiptError> ReceiptV2::sign_requester(
    const platform::crypto::Ed25519SigningKey& key) {
  auto s = sign(*this, true, texts::kPhase2RenderFailed, key);
  if (!s) return std::unexpected(std::move(s.error()));
  requester_signature = std::move(*s);
  return {};
}

std::expected<std::string, ReceiptError> ReceiptV2::receipt_digest() const {
  // Both signatures count, so the digest is final only after countersigning, and replacing either
  // one gives a different digest.
  const auto bytes = canonical_with(true, true);
  if (!bytes) {
    return std::unexpected(
        ReceiptError::make<ReceiptError::Kind::Canonical>(std::string(texts::kFinalRenderFailed)));
  }
  return digest_text(*bytes);
}

// Works only from the peers passed in and does not touch the receipt's cohort_digest field, which
// the caller has to set.
std::expected<std::string, ReceiptError> ReceiptV2::cohort_digest_of(
    std::span<const ReceiptPeer> peers) {
  std::vector<std::string> labels;
  labels.reserve(peers.size());
  // The installation_id is left out, so peers that differ only there give equal labels. Duplicates
  // are kept and affect the digest.
  for (const auto& p : peers) labels.push_back(p.peer_id + ":" + p.role);
  // Sorting makes the digest independent of peer order: "b:host", "a:client" and the reverse both
  // become "a:client", "b:host".
  std::stable_sort(labels.begin(), labels.end());  // bytewise: std::string compares as unsigned
  boost::json::array a;
  a.reserve(labels.size());
  for (auto& l : labels) a.emplace_back(l);
  // With no peers this renders an empty array, so an empty cohort still has a digest.
  const auto bytes = canonical(a);
  if (!bytes) {
    return std::unexpected(
        ReceiptError::make<ReceiptError::Kind::Canonical>(std::string(texts::kCohortNotCanonical)));
  }
  return digest_text(*bytes);
}

}  // namespace corvane_eligibility::receipt_v2
