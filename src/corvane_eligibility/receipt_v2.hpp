#pragma once
// Job receipt v2: signed by the serving node, countersigned by the requester, reported to the
// hub under its digest. Signing and digesting are plain functions of the receipt.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_eligibility/texts.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"
#include "platform/json/error.hpp"

namespace corvane_eligibility::receipt_v2 {

// The detail is the text of the failed step.
struct ReceiptErrorSpec {
  enum class Kind : std::uint8_t { Canonical, Signature };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Canonical, texts::kReceiptCanonical},
      {Kind::Signature, texts::kReceiptSignature},
  };
  static constexpr Kind detail_kinds[] = {Kind::Canonical, Kind::Signature};
};
using ReceiptError = platform::error::Error<ReceiptErrorSpec>;

struct Sha256Hex {
  // 64 lowercase hex digits of the SHA-256 of `bytes`.
  static std::string value(std::span<const std::uint8_t> bytes);
};

struct ReceiptPeer {
  std::string peer_id;
  std::string installation_id;
  std::string role;

  boost::json::object to_json() const;
  static platform::json::Result<ReceiptPeer> from_json(const boost::json::value& v);
  friend bool operator==(const ReceiptPeer&, const ReceiptPeer&) = default;
};

struct ReceiptV2 {
  std::string request_id;
  std::string profile_id;
  std::string preset;
  std::string mode_id;
  std::string cohort_digest;
  std::vector<ReceiptPeer> peers;
  std::string started_at;
  std::string ended_at;
  std::string outcome;
  std::uint64_t accepted_tokens = 0;
  std::uint64_t verified_tokens = 0;
  std::uint64_t endpoint_seconds = 0;
  std::string usage_digest;
  boost::json::value budgets;
  std::string server_signature;     // base64url without padding; empty until signed
  std::string requester_signature;  // base64url without padding; empty until countersigned

  // The JSON form: the 16 members in declared order.
  boost::json::value to_json() const;
  // Reads an object (unknown members skipped) or the 16-element positional array.
  static platform::json::Result<ReceiptV2> from_json(const boost::json::value& v);

  // Canonical JSON of the JSON form with either signature member dropped unless kept; nothing
  // when `budgets` holds a floating-point number.
  std::optional<std::vector<std::uint8_t>> canonical_with(bool keep_server,
                                                          bool keep_requester) const;

  // Signs the receipt without both signatures; sets `server_signature`.
  std::expected<void, ReceiptError> sign_server(const platform::crypto::Ed25519SigningKey& key);
  // Signs the receipt with the server's signature kept; sets `requester_signature`.
  std::expected<void, ReceiptError> sign_requester(const platform::crypto::Ed25519SigningKey& key);
  // "sha256:" + hex of the canonical form with both signatures.
  std::expected<std::string, ReceiptError> receipt_digest() const;
  // "sha256:" + hex of the sorted "peer_id:role" labels as a canonical JSON array.
  static std::expected<std::string, ReceiptError> cohort_digest_of(
      std::span<const ReceiptPeer> peers);

  friend bool operator==(const ReceiptV2&, const ReceiptV2&) = default;
};

// The `peers` member as the JSON form writes it.
boost::json::array peers_to_json(std::span<const ReceiptPeer> peers);
void write_peers(boost::json::object& into, std::span<const ReceiptPeer> peers);
platform::json::Result<std::vector<ReceiptPeer>> peers_from_json(const boost::json::value& v);

}  // namespace corvane_eligibility::receipt_v2
