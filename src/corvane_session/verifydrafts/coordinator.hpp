#pragma once
// The proposer's rule keeper for one verify-drafts session, the mirror of the verifier's gate:
// it remembers the request in flight and the settled nonces, keeps the proposer's copy of the
// prefix-hash chain, checks every result against the request, and poisons itself at a verifier's
// second violation. Beside it, the measured round times per verifier and the count of rounds in
// which a verifier reported more engine time than the round took. No input or output, no clock.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_session/session.hpp"
#include "corvane_session/texts.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_session::verifydrafts {

struct CoordinatorConfig {
  std::string session_id;
  std::string profile_id;
  std::string generation_params_hash;
  platform::crypto::Ed25519VerifyingKey verifier_key;
};

struct CoordinatorConfigErrorSpec {
  enum class Kind : std::uint8_t { ProfileId, ParamsHash };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::ProfileId, texts::kCoordProfileId},
      {Kind::ParamsHash, texts::kCoordParamsHash},
  };
};
using CoordinatorConfigError = platform::error::Error<CoordinatorConfigErrorSpec>;

struct OutstandingVerifyRequest {
  std::string nonce;
  std::string profile_id;
  std::string parent_prefix_hash;
  std::vector<std::uint32_t> window_tokens;
  std::uint64_t round = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const OutstandingVerifyRequest&,
                         const OutstandingVerifyRequest&) = default;
};

// The detail is the field name for FieldMismatch; the reader's or the signature check's text for
// the first two kinds.
struct ResultViolationSpec {
  enum class Kind : std::uint8_t {
    Unparsable,            // not a `VerifyDraftsResult`
    BadSignature,          // the verifier's key does not verify it
    OtherPeer,             // it came from another peer than the verifier
    NonceEcho,             // answers another request
    FieldMismatch,         // "session_id", "protocol_version", "round" or "seq"
    AcceptedBeyondWindow,  // accepted_prefix_len > window length
    Divergence,            // divergence_point does not fit accepted_prefix_len
    PrefixHash,            // new_prefix_hash does not follow from the chain
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Unparsable, texts::kViolationParse},
      {Kind::BadSignature, texts::kViolationSignature},
      {Kind::OtherPeer, texts::kViolationOtherPeer},
      {Kind::NonceEcho, texts::kViolationNonce},
      {Kind::FieldMismatch, texts::kViolationField},
      {Kind::AcceptedBeyondWindow, texts::kViolationBeyondWindow},
      {Kind::Divergence, texts::kViolationDivergence},
      {Kind::PrefixHash, texts::kViolationPrefixHash},
  };
  static constexpr Kind detail_kinds[] = {Kind::Unparsable, Kind::BadSignature,
                                          Kind::FieldMismatch};
};
using ResultViolation = platform::error::Error<ResultViolationSpec>;

struct ResultAccepted {
  std::vector<std::uint32_t> tokens;  // what the proposer commits for the round
  friend bool operator==(const ResultAccepted&, const ResultAccepted&) = default;
};
struct ResultViolated {
  ResultViolation violation;
  bool poisoned = false;  // this violation has just poisoned the coordinator
  friend bool operator==(const ResultViolated&, const ResultViolated&) = default;
};
enum class IgnoreReason : std::uint8_t { no_request, stale, poisoned };
struct ResultIgnored {
  IgnoreReason reason;
  friend bool operator==(const ResultIgnored&, const ResultIgnored&) = default;
};
using ResultVerdict = std::variant<ResultAccepted, ResultViolated, ResultIgnored>;

// The detail is the field, "session_id", "profile_id" or "generation_params_hash", for
// FieldMismatch.
struct TrackErrorSpec {
  enum class Kind : std::uint8_t { FieldMismatch, Poisoned };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::FieldMismatch, texts::kTrackField},
      {Kind::Poisoned, texts::kTrackPoisoned},
  };
  static constexpr Kind detail_kinds[] = {Kind::FieldMismatch};
};
using TrackError = platform::error::Error<TrackErrorSpec>;

class VerifyDraftsCoordinator {
 public:
  static std::expected<VerifyDraftsCoordinator, CoordinatorConfigError> create(
      CoordinatorConfig config);

  // Registers the signed request about to be sent; one still outstanding is settled.
  std::expected<void, TrackError> track_request(const VerifyDrafts& request);
  // A reply that claims to be a result, and the peer id the transport reports for its sender.
  ResultVerdict admit_result(const boost::json::value& reply, std::string_view remote_peer_id);
  // Settles the outstanding request; whether there was one.
  bool abandon_outstanding_request();
  // Counts the violation against the peer; the second one poisons.
  ResultVerdict violation(std::string_view remote_peer_id, ResultViolation v);

  const CoordinatorConfig& config() const noexcept { return config_; }
  const std::string& verifier_installation_id() const noexcept { return verifier_installation_; }
  const std::string& verifier_peer_id() const noexcept { return verifier_peer_; }
  const std::string& committed_prefix_hash() const noexcept { return committed_prefix_hash_; }
  const std::optional<OutstandingVerifyRequest>& outstanding() const noexcept {
    return outstanding_;
  }
  const std::optional<std::string>& poison() const noexcept { return poison_; }
  std::optional<std::uint64_t> last_accepted_seq() const noexcept { return last_seq_; }
  std::optional<std::uint64_t> last_accepted_round() const noexcept { return last_round_; }
  std::uint32_t violations_of(std::string_view peer_id) const;

 private:
  explicit VerifyDraftsCoordinator(CoordinatorConfig config);
  void settle_outstanding();

  CoordinatorConfig config_;
  std::string verifier_installation_;
  std::string verifier_peer_;
  std::optional<std::uint64_t> last_seq_;
  std::optional<std::uint64_t> last_round_;
  std::string committed_prefix_hash_;
  std::optional<OutstandingVerifyRequest> outstanding_;
  std::optional<std::string> poison_;
  std::unordered_set<std::string> settled_nonces_;
  std::unordered_map<std::string, std::uint32_t> violations_;
};

// ---- round times per verifier

inline constexpr double DEFAULT_TIMING_ALPHA = 0.25;
// A verifier may report up to this much more engine time than the proposer measured.
inline constexpr std::uint64_t LIE_SLACK_MS = 25;

struct VerifierTiming {
  std::optional<double> average_ms;
  double alpha = DEFAULT_TIMING_ALPHA;
  std::uint32_t lies = 0;
  friend bool operator==(const VerifierTiming&, const VerifierTiming&) = default;
};

class VerifierTimings {
 public:
  explicit VerifierTimings(std::optional<double> alpha = std::nullopt) : alpha_(alpha) {}

  // The verifier's entry, created with no average and no lies.
  VerifierTiming& tracker(std::string_view verifier_id);
  // Folds a measured round time into the verifier's average: the entry and the new average.
  std::pair<VerifierTiming&, double> record_round(std::string_view verifier_id,
                                                  std::uint64_t sample_ms);

 private:
  std::optional<double> alpha_;
  std::map<std::string, VerifierTiming, std::less<>> entries_;
};

// Where a round with an impossible verification time is reported.
template <class T>
concept VerifyTelemetry = requires(T& t, std::string_view session_id, std::string_view peer_id) {
  t.verify_ms_lie(session_id, peer_id);
};

// The lie rule, for every accepted result: a reported verify time above the measured round time
// plus the slack counts one lie for the verifier and is reported. True when the round is a lie.
template <VerifyTelemetry Telemetry>
bool apply_lie_rule(VerifierTimings& timings, Telemetry& telemetry, std::string_view session_id,
                    std::string_view verifier_id, std::uint32_t verify_pass_ms,
                    std::uint64_t measured_ms) {
  const std::uint64_t allowed =
      measured_ms > UINT64_MAX - LIE_SLACK_MS ? UINT64_MAX : measured_ms + LIE_SLACK_MS;
  if (verify_pass_ms <= allowed) return false;
  auto& entry = timings.tracker(verifier_id);
  if (entry.lies < UINT32_MAX) ++entry.lies;
  telemetry.verify_ms_lie(session_id, verifier_id);
  return true;
}

}  // namespace corvane_session::verifydrafts
