#pragma once
// The round records of a verify-drafts session: the proposer's signed window request and prefix
// commit, the verifier's signed result, rejection and round cancel; the generation-parameters
// hash and the form checks the gate and the coordinator apply after reading.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_session/negotiation.hpp"
#include "corvane_session/session.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/json/error.hpp"

namespace corvane_session::verifydrafts {

// ---- records read by the lenient or the strict record reader

// Refuses one request or commit.
struct RejectionFrame {
  std::string session_id;
  negotiation::FrameRejectReason code = negotiation::FrameRejectReason::bad_frame;
  std::optional<std::uint64_t> round;      // none when refused before the round was read
  std::optional<std::string> prefix_hash;  // the verifier's committed prefix hash

  boost::json::object to_json() const;
  // A missing or null "round" or "prefix_hash" reads as none.
  static platform::json::Result<RejectionFrame> from_json(const boost::json::value& v);
  friend bool operator==(const RejectionFrame&, const RejectionFrame&) = default;
};

// Cancels one round.
struct CancelRoundFrame {
  std::string session_id;
  std::uint64_t round = 0;
  negotiation::CancelRoundReason reason = negotiation::CancelRoundReason::parent_mismatch;

  boost::json::object to_json() const;
  static platform::json::Result<CancelRoundFrame> from_json(const boost::json::value& v);
  friend bool operator==(const CancelRoundFrame&, const CancelRoundFrame&) = default;
};

// The proposer's commit after a result, as it travels: the values of `CommitPrefix`.
struct WirePrefixCommit : CommitPrefix {
  static WirePrefixCommit from(const CommitPrefix& c);
  CommitPrefix to_commit_prefix() const;
  // The form of the hashes and the profile id; the gate checks the rest against the session.
  bool passes_strict_carrier_schema() const;

  boost::json::object to_json() const;
  // Strict: a key the commit does not have is refused.
  static platform::json::Result<WirePrefixCommit> from_json(const boost::json::value& v);
  friend bool operator==(const WirePrefixCommit&, const WirePrefixCommit&) = default;
};

// ---- the two signed round records and their strict readers

// The detail is the key for MissingKey and UnknownKey, the JSON reader's message for Malformed.
struct VerifyDraftsParseErrorSpec {
  enum class Kind : std::uint8_t { NotObject, MissingKey, UnknownKey, Malformed, EmptyWindow };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NotObject, texts::kParseNotObject},     {Kind::MissingKey, texts::kParseMissingKey},
      {Kind::UnknownKey, texts::kParseUnknownKey},   {Kind::Malformed, texts::kParseMalformed},
      {Kind::EmptyWindow, texts::kParseEmptyWindow},
  };
  static constexpr Kind detail_kinds[] = {Kind::MissingKey, Kind::UnknownKey, Kind::Malformed};
};
using VerifyDraftsParseError = platform::error::Error<VerifyDraftsParseErrorSpec>;

// Proposer to verifier: verify this window.
struct VerifyDrafts {
  std::string session_id;
  std::string protocol_version;
  std::uint64_t seq = 0;
  std::uint64_t round = 0;
  std::string profile_id;
  std::string parent_prefix_hash;
  std::string generation_params_hash;
  std::vector<std::uint32_t> window_tokens;
  std::string proposer_id;
  std::string nonce;
  std::uint32_t deadline_ms = 0;
  std::string sender;
  std::string signature;

  boost::json::object to_json() const;
  // Exactly the 13 keys: the first absent one in declared order, then the first unknown one in
  // byte order, then the first badly typed value, then an empty window.
  static std::expected<VerifyDrafts, VerifyDraftsParseError> parse(const boost::json::value& v);
  friend bool operator==(const VerifyDrafts&, const VerifyDrafts&) = default;
};

// Verifier to proposer: this much of the window holds.
struct VerifyDraftsResult {
  std::string session_id;
  std::string protocol_version;
  std::uint64_t seq = 0;
  std::uint64_t round = 0;
  std::uint32_t accepted_prefix_len = 0;
  std::optional<std::uint32_t> divergence_point;  // the key is present, null for none
  std::optional<std::uint32_t> correction;
  std::string new_prefix_hash;
  std::uint32_t verify_pass_ms = 0;
  std::string nonce_echo;
  std::string sender;
  std::string signature;

  // The first `accepted_prefix_len` of `window` (at most all of it), then the correction when
  // there is one.
  std::vector<std::uint32_t> accepted_tokens(std::span<const std::uint32_t> window) const;

  boost::json::object to_json() const;
  // Exactly the 12 keys, checked as for `VerifyDrafts` (no window rule).
  static std::expected<VerifyDraftsResult, VerifyDraftsParseError> parse(
      const boost::json::value& v);
  friend bool operator==(const VerifyDraftsResult&, const VerifyDraftsResult&) = default;
};

// ---- generation parameters and their hash

// The sampling settings a session is pinned to.
struct GenerationParams {
  std::optional<std::uint64_t> seed;
  float temperature = 0;
  float top_p = 0;
  std::uint32_t top_k = 0;
  friend bool operator==(const GenerationParams&, const GenerationParams&) = default;
};

// Canonical keeps the canonical writer's error.
struct ParamsHashErrorSpec {
  enum class Kind : std::uint8_t { NonIntegral, Canonical };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NonIntegral, texts::kParamsNonIntegral},
      {Kind::Canonical, texts::kParamsCanonical},
  };
  using Causes = platform::error::Causes<corvane_types::canonical::CanonicalError>;
};
using ParamsHashError = platform::error::Error<ParamsHashErrorSpec>;

// SHA-256 hex of the canonical {"seed","temperature","top_k","top_p"} object; temperature and
// top_p must be whole numbers that fit a signed 64-bit integer, or the hash fails closed.
std::expected<std::string, ParamsHashError> batch_generation_params_hash(const GenerationParams& g);

// ---- form checks

// "cvp1:" followed by 64 characters of [0-9a-f].
bool is_profile_id_form(std::string_view text) noexcept;

// The accept echoes the offer, grants no more than asked in any budget field, and discloses a
// batch-verifying engine of the offered backend with a window in 1..=WINDOW_CAP.
bool eligible_batch_verifier(const negotiation::SessionOffer& offer,
                             const negotiation::SessionAccept& accept);

}  // namespace corvane_session::verifydrafts
