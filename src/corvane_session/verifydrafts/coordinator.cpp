/*
 * Checks each verifier reply against the one request in flight and, once every check passes, moves
 * the accepted seq, round and prefix hash forward together. A request has to go through
 * track_request first, because admit_result compares the reply with that stored copy. Requests
 * leave through settle_outstanding, which keeps the nonce so that a late reply is ignored instead
 * of counted. A failed check goes to violation, whose poison then stops both tracking and
 * admission. The timing functions share no state with this and keep a smoothed average per
 * verifier id.
 */
#include "corvane_session/verifydrafts/coordinator.hpp"

#include <fmt/core.h>

#include "corvane_identity/installation.hpp"
#include "corvane_session/verifydrafts/signing.hpp"

namespace corvane_session::verifydrafts {

// The profile id is checked before the params hash, so a config with both malformed reports the
// profile id.
std::expected<VerifyDraftsCoordinator, CoordinatorConfigError> VerifyDraftsCoordinator::create(
    CoordinatorConfig config) {
  if (!is_profile_id_form(config.profile_id))
    return std::unexpected(CoordinatorConfigError::make<CoordinatorConfigError::Kind::ProfileId>());
  if (!is_hash_text(config.generation_params_hash))
    return std::unexpected(
        CoordinatorConfigError::make<CoordinatorConfigError::Kind::ParamsHash>());
  return VerifyDraftsCoordinator(std::move(config));
}

// The later initializers read config_, not the moved-from parameter. This works because config_ is
// declared first in the class and so is initialized first.
VerifyDraftsCoordinator::VerifyDraftsCoordinator(CoordinatorConfig config)
    : config_(std::move(config)),
      verifier_installation_(
          corvane_identity::installation::installation_id_for(config_.verifier_key.bytes())),
      verifier_peer_(corvane_identity::installation::peer_id_for(config_.verifier_key.bytes())),
      committed_prefix_hash_(GENESIS_PREFIX_HASH) {}

void VerifyDraftsCoordinator::settle_outstanding() {
  if (!outstanding_) return;
  settled_nonces_.insert(std::move(outstanding_->nonce));
  outstanding_.reset();
}

std::expected<void, TrackError> VerifyDraftsCoordinator::track_request(
    const VerifyDrafts& request) {
  if (poison_) return std::unexpected(TrackError::make<TrackError::Kind::Poisoned>());
  if (request.session_id != config_.session_id)
    return std::unexpected(TrackError::make<TrackError::Kind::FieldMismatch>("session_id"));
  if (request.profile_id != config_.profile_id)
    return std::unexpected(TrackError::make<TrackError::Kind::FieldMismatch>("profile_id"));
  if (request.generation_params_hash != config_.generation_params_hash)
    return std::unexpected(
        TrackError::make<TrackError::Kind::FieldMismatch>("generation_params_hash"));
  // Settling waits until the field checks have passed, so a refused request leaves the earlier one
  // in flight. The new nonce must be fresh: replies to one already settled would be ignored as
  // stale.
  settle_outstanding();
  outstanding_ = OutstandingVerifyRequest{
      request.nonce,         request.profile_id, request.parent_prefix_hash,
      request.window_tokens, request.round,      request.seq};
  return {};
}

bool VerifyDraftsCoordinator::abandon_outstanding_request() {
  const bool had = outstanding_.has_value();
  settle_outstanding();
  return had;
}

std::uint32_t VerifyDraftsCoordinator::violations_of(std::string_view peer_id) const {
  const auto it = violations_.find(std::string(peer_id));
  return it == violations_.end() ? 0 : it->second;
}

ResultVerdict VerifyDraftsCoordinator::violation(std::string_view remote_peer_id,
                                                 ResultViolation v) {
  // The subscript starts an unknown peer at zero. Counts are kept per peer, but the poison set at
  // a peer's second violation covers the whole coordinator.
  auto& count = violations_[std::string(remote_peer_id)];
  if (count < UINT32_MAX) ++count;
  if (count >= 2) {
    poison_ = std::string(texts::kPoisonResult);
    return ResultViolated{std::move(v), true};
  }
  return ResultViolated{std::move(v), false};
}

ResultVerdict VerifyDraftsCoordinator::admit_result(const boost::json::value& reply,
                                                    std::string_view remote_peer_id) {
  using K = ResultViolation::Kind;
  if (poison_) return ResultIgnored{IgnoreReason::poisoned};
  auto parsed = VerifyDraftsResult::parse(reply);
  if (!parsed)
    return violation(remote_peer_id,
                     ResultViolation::make<K::Unparsable>(parsed.error().to_string()));
  const VerifyDraftsResult& result = *parsed;
  // The signature is checked before any field is compared, so the later verdicts concern what the
  // verifier's key really signed.
  if (auto ok = verify_verify_drafts_result_signature(result, config_.verifier_key); !ok)
    return violation(remote_peer_id,
                     ResultViolation::make<K::BadSignature>(ok.error().to_string()));
  if (remote_peer_id != verifier_peer_)
    return violation(remote_peer_id, ResultViolation::make<K::OtherPeer>());
  // This comes before the test for an outstanding request, so a repeat of an accepted result is
  // reported as stale and not as no_request.
  if (settled_nonces_.contains(result.nonce_echo)) return ResultIgnored{IgnoreReason::stale};
  if (!outstanding_) return ResultIgnored{IgnoreReason::no_request};
  const OutstandingVerifyRequest& request = *outstanding_;
  if (result.nonce_echo != request.nonce)
    return violation(remote_peer_id, ResultViolation::make<K::NonceEcho>());
  if (result.session_id != config_.session_id)
    return violation(remote_peer_id, ResultViolation::make<K::FieldMismatch>("session_id"));
  if (result.protocol_version != PROTOCOL_VERSION)
    return violation(remote_peer_id, ResultViolation::make<K::FieldMismatch>("protocol_version"));
  if (result.round != request.round)
    return violation(remote_peer_id, ResultViolation::make<K::FieldMismatch>("round"));
  // Seqs must rise strictly but may skip: after 4, a 4 is refused and a 9 passes. The first result
  // may carry any seq.
  if (last_seq_ && result.seq <= *last_seq_)
    return violation(remote_peer_id, ResultViolation::make<K::FieldMismatch>("seq"));
  const std::size_t window = request.window_tokens.size();
  if (result.accepted_prefix_len > window)
    return violation(remote_peer_id, ResultViolation::make<K::AcceptedBeyondWindow>());
  // With a window of 5, accepting 2 requires a divergence point of 2, while accepting all 5
  // requires none. An empty optional equals no number, so a missing point on a partial window
  // fails too.
  const bool divergence_fits = result.accepted_prefix_len == window
                                   ? !result.divergence_point.has_value()
                                   : result.divergence_point == result.accepted_prefix_len;
  if (!divergence_fits) return violation(remote_peer_id, ResultViolation::make<K::Divergence>());
  auto tokens = result.accepted_tokens(request.window_tokens);
  // The hash is recomputed from the parent stored with the request and the tokens the result
  // implies, so the verifier's own hash is only compared.
  const auto chained = compute_prefix_hash(request.parent_prefix_hash, tokens);
  if (!chained || *chained != result.new_prefix_hash)
    return violation(remote_peer_id, ResultViolation::make<K::PrefixHash>());

  // `request` refers into outstanding_, which this call clears, so the tokens had to be built
  // before it.
  settle_outstanding();
  last_seq_ = result.seq;
  committed_prefix_hash_ = result.new_prefix_hash;
  last_round_ = result.round;
  return ResultAccepted{std::move(tokens)};
}

VerifierTiming& VerifierTimings::tracker(std::string_view verifier_id) {
  // The map's transparent comparator allows a lookup by string_view; a string is built only for a
  // new entry. References to map entries stay valid when others are added.
  auto it = entries_.find(verifier_id);
  if (it == entries_.end())
    it = entries_
             .emplace(std::string(verifier_id),
                      VerifierTiming{std::nullopt, alpha_.value_or(DEFAULT_TIMING_ALPHA), 0})
             .first;
  return it->second;
}

std::pair<VerifierTiming&, double> VerifierTimings::record_round(std::string_view verifier_id,
                                                                 std::uint64_t sample_ms) {
  auto& entry = tracker(verifier_id);
  const auto sample = static_cast<double>(sample_ms);
  // The first sample becomes the average as it is. With alpha 0.25, 100 followed by 200 gives 0.25
  // * 200 + 0.75 * 100 = 125.
  const double average =
      entry.average_ms ? entry.alpha * sample + (1.0 - entry.alpha) * *entry.average_ms : sample;
  entry.average_ms = average;
  return {entry, average};
}

}  // namespace corvane_session::verifydrafts
