#include "corvane_eligibility/receipt_v2.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <limits>

#include "corvane_eligibility/texts.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane_eligibility::receipt_v2 {
namespace {

namespace json = platform::json;
using boost::json::value;

// How a parsed value is named in type errors.
json::Unexpected describe(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return json::Unexpected::null();
    case boost::json::kind::bool_:
      return json::Unexpected::boolean(v.get_bool());
    case boost::json::kind::int64:
      return v.get_int64() < 0
                 ? json::Unexpected::signed_int(v.get_int64())
                 : json::Unexpected::unsigned_int(static_cast<std::uint64_t>(v.get_int64()));
    case boost::json::kind::uint64:
      return json::Unexpected::unsigned_int(v.get_uint64());
    case boost::json::kind::double_:
      return json::Unexpected::floating(v.get_double());
    case boost::json::kind::string:
      return json::Unexpected::string(v.get_string());
    case boost::json::kind::array:
      return json::Unexpected::sequence();
    case boost::json::kind::object:
      return json::Unexpected::map();
  }
  return json::Unexpected::other("value");
}

json::Result<void> read_text(const value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(describe(v), "a string"));
  out = std::string(v.get_string());
  return {};
}

json::Result<void> read_u64(const value& v, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return {};
  }
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::unexpected(json::invalid_value(describe(v), "u64"));
    out = static_cast<std::uint64_t>(v.get_int64());
    return {};
  }
  return std::unexpected(json::invalid_type(describe(v), "u64"));
}

// A record from an object (unknown members skipped, all fields required) or a positional array
// of exactly the field count, in the manner of the text reader.
json::Result<void> read_record(const value& v, std::span<const std::string_view> fields,
                               std::string_view type_text, std::string_view short_array_text,
                               auto&& read_field) {
  if (v.is_array()) {
    const auto& a = v.get_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= a.size()) return std::unexpected(json::invalid_length(a.size(), short_array_text));
      if (auto r = read_field(i, a[i]); !r) return r;
    }
    if (a.size() > fields.size()) {
      return std::unexpected(json::invalid_length(a.size(), texts::kLongArrayText));
    }
    return {};
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(describe(v), type_text));
  std::uint64_t seen = 0;
  for (const auto& member : v.get_object()) {
    const auto it = std::find(fields.begin(), fields.end(), std::string_view(member.key()));
    if (it == fields.end()) continue;
    const auto i = static_cast<std::size_t>(it - fields.begin());
    if (auto r = read_field(i, member.value()); !r) return r;
    seen |= std::uint64_t{1} << i;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0) return std::unexpected(json::missing_field(fields[i]));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> canonical(const value& v) {
  auto bytes = corvane_types::canonical::canonical_json(v);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string digest_text(std::span<const std::uint8_t> bytes) {
  return std::string(texts::kDigestPrefix) + Sha256Hex::value(bytes);
}

std::expected<std::string, ReceiptError> sign(const ReceiptV2& r, bool keep_server,
                                              std::string_view failure,
                                              const platform::crypto::Ed25519SigningKey& key) {
  const auto bytes = r.canonical_with(keep_server, false);
  if (!bytes) return std::unexpected(ReceiptError(ReceiptError::Kind::Canonical, std::string(failure)));
  const auto signature = key.sign(*bytes);
  return platform::codec::base64_encode(signature, platform::codec::Base64Form::UrlSafeNoPad);
}

}  // namespace

std::string ReceiptError::to_string() const {
  return fmt::format(fmt::runtime(kind_ == Kind::Canonical ? texts::kReceiptCanonical
                                                           : texts::kReceiptSignature),
                     detail_);
}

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
  auto r = read_record(v, texts::kReceiptPeerFields, texts::kReceiptPeerTypeText,
                       texts::kReceiptPeerShortArrayText,
                       [&](std::size_t i, const value& m) -> json::Result<void> {
                         switch (i) {
                           case 0:
                             return read_text(m, p.peer_id);
                           case 1:
                             return read_text(m, p.installation_id);
                           default:
                             return read_text(m, p.role);
                         }
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

boost::json::array peers_to_json(std::span<const ReceiptPeer> peers) {
  boost::json::array a;
  a.reserve(peers.size());
  for (const auto& p : peers) a.emplace_back(p.to_json());
  return a;
}

void write_peers(boost::json::object& into, std::span<const ReceiptPeer> peers) {
  into["peers"] = peers_to_json(peers);
}

json::Result<std::vector<ReceiptPeer>> peers_from_json(const value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(describe(v), "a sequence"));
  std::vector<ReceiptPeer> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    auto p = ReceiptPeer::from_json(e);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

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
  auto ok = read_record(
      v, texts::kReceiptFields, texts::kReceiptTypeText, texts::kReceiptShortArrayText,
      [&](std::size_t i, const value& m) -> json::Result<void> {
        switch (i) {
          case 0: return read_text(m, r.request_id);
          case 1: return read_text(m, r.profile_id);
          case 2: return read_text(m, r.preset);
          case 3: return read_text(m, r.mode_id);
          case 4: return read_text(m, r.cohort_digest);
          case 5: {
            auto peers = peers_from_json(m);
            if (!peers) return std::unexpected(std::move(peers.error()));
            r.peers = std::move(*peers);
            return {};
          }
          case 6: return read_text(m, r.started_at);
          case 7: return read_text(m, r.ended_at);
          case 8: return read_text(m, r.outcome);
          case 9: return read_u64(m, r.accepted_tokens);
          case 10: return read_u64(m, r.verified_tokens);
          case 11: return read_u64(m, r.endpoint_seconds);
          case 12: return read_text(m, r.usage_digest);
          case 13: r.budgets = m; return {};
          case 14: return read_text(m, r.server_signature);
          default: return read_text(m, r.requester_signature);
        }
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::optional<std::vector<std::uint8_t>> ReceiptV2::canonical_with(bool keep_server,
                                                                   bool keep_requester) const {
  boost::json::value v = to_json();
  auto& o = v.get_object();
  if (!keep_server) o.erase("server_signature");
  if (!keep_requester) o.erase("requester_signature");
  return canonical(v);
}

std::expected<void, ReceiptError> ReceiptV2::sign_server(
    const platform::crypto::Ed25519SigningKey& key) {
  auto s = sign(*this, false, texts::kPhase1RenderFailed, key);
  if (!s) return std::unexpected(std::move(s.error()));
  server_signature = std::move(*s);
  return {};
}

std::expected<void, ReceiptError> ReceiptV2::sign_requester(
    const platform::crypto::Ed25519SigningKey& key) {
  auto s = sign(*this, true, texts::kPhase2RenderFailed, key);
  if (!s) return std::unexpected(std::move(s.error()));
  requester_signature = std::move(*s);
  return {};
}

std::expected<std::string, ReceiptError> ReceiptV2::receipt_digest() const {
  const auto bytes = canonical_with(true, true);
  if (!bytes) {
    return std::unexpected(
        ReceiptError(ReceiptError::Kind::Canonical, std::string(texts::kFinalRenderFailed)));
  }
  return digest_text(*bytes);
}

std::expected<std::string, ReceiptError> ReceiptV2::cohort_digest_of(
    std::span<const ReceiptPeer> peers) {
  std::vector<std::string> labels;
  labels.reserve(peers.size());
  for (const auto& p : peers) labels.push_back(p.peer_id + ":" + p.role);
  std::stable_sort(labels.begin(), labels.end());  // bytewise: std::string compares as unsigned
  boost::json::array a;
  a.reserve(labels.size());
  for (auto& l : labels) a.emplace_back(l);
  const auto bytes = canonical(a);
  if (!bytes) {
    return std::unexpected(
        ReceiptError(ReceiptError::Kind::Canonical, std::string(texts::kCohortNotCanonical)));
  }
  return digest_text(*bytes);
}

}  // namespace corvane_eligibility::receipt_v2
