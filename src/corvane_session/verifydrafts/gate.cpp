/*
 * Decides which signed draft requests the verifier works on and which commits advance its
 * prefix-hash chain, with at most one round outstanding. A round passes through
 * admit_verify_drafts, then complete_dispatch, then apply_prefix_commit, and phase_ records how
 * far it has come. Admission checks a request against the sender's last seq, the seen nonces, the
 * chain and the budgets, and records it only after the last check. Completion stores the result so
 * that the commit can be compared with it. Poison, once set, refuses later requests and commits.
 */
#include "corvane_session/verifydrafts/gate.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "corvane_identity/installation.hpp"
#include "corvane_session/texts.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/write.hpp"

namespace corvane_session::verifydrafts {
namespace {

using negotiation::CancelRoundReason;
using negotiation::FrameRejectReason;

// Stops at the maximum instead of wrapping: max - 5 plus 10 gives max. A wrapped sum would make a
// far deadline look past, or a spent budget look unused.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether the frame written compactly is longer than a peer frame may be. A tree read from a frame
// holds nothing the writer refuses; one that does cannot have come off the wire.
bool larger_than_a_frame(const boost::json::value& frame) {
  auto text = platform::json::to_text(frame);
  return !text || text->size() > MAX_FRAME_BYTES;
}

}  // namespace

std::expected<VerifyDraftsGate, GateConfigError> VerifyDraftsGate::create(GateConfig config) {
  // Extending the hash by no tokens serves as a check of its form, since this value becomes the
  // first link of the chain.
  if (!compute_prefix_hash(config.initial_prefix_hash, {}))
    return std::unexpected(GateConfigError::make<GateConfigError::Kind::InitialPrefixHash>(
        platform::json::debug_quote(config.initial_prefix_hash)));
  // Subtracting one on both sides tests two bounds at once. A window of 0 wraps to the largest
  // unsigned value and fails along with those above WINDOW_CAP, while WINDOW_CAP itself passes.
  if (config.engine.batch_window_max - 1U > WINDOW_CAP - 1U)
    return std::unexpected(GateConfigError::make<GateConfigError::Kind::WindowOutOfRange>());
  if (config.budget.max_endpoints == 0 || config.budget.max_endpoint_seconds == 0 ||
      config.budget.max_output_tokens == 0)
    return std::unexpected(GateConfigError::make<GateConfigError::Kind::ZeroBudget>());
  return VerifyDraftsGate(std::move(config));
}

VerifyDraftsGate::VerifyDraftsGate(GateConfig config)
    : config_(std::move(config)),
      proposer_installation_(
          corvane_identity::installation::installation_id_for(config_.proposer_key.bytes())),
      proposer_peer_(corvane_identity::installation::peer_id_for(config_.proposer_key.bytes())),
      next_result_seq_(config_.first_result_seq),
      committed_prefix_hash_(config_.initial_prefix_hash) {}

// Absent fields leave the current values alone, and a false poison flag does not clear poison.
// Nonces are added to those already seen, while a seeded seq replaces the sender's previous one.
void VerifyDraftsGate::seed_pre_state(const GatePreStateSeed& seed) {
  if (seed.poisoned_by_profile_mismatch) poison_ = std::string(texts::kPoisonProfile);
  if (seed.session_expiry_ms) config_.session_expiry_ms = *seed.session_expiry_ms;
  for (const auto& [sender, seq] : seed.sender_seqs) seq_by_sender_[sender] = seq;
  for (const auto& nonce : seed.seen_nonces) nonces_seen_.insert(nonce);
  if (seed.tokens_used) tokens_used_ = *seed.tokens_used;
  if (seed.endpoint_ms_used) endpoint_ms_used_ = *seed.endpoint_ms_used;
  if (seed.last_admitted_round) last_admitted_round_ = *seed.last_admitted_round;
}

// The frame carries the current committed hash, which tells the proposer where the chain stands.
// The round is empty when the frame was refused before its round could be read.
RejectionFrame VerifyDraftsGate::reject(FrameRejectReason code,
                                        std::optional<std::uint64_t> round) const {
  return RejectionFrame{config_.session_id, code, round, committed_prefix_hash_};
}

CancelRoundFrame VerifyDraftsGate::cancel(CancelRoundReason reason, std::uint64_t round) const {
  return CancelRoundFrame{config_.session_id, round, reason};
}

std::uint32_t VerifyDraftsGate::count_mismatch(const std::string& sender) {
  auto& count = mismatches_[sender];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  return count;
}

// Only the round and its phase go. Its nonce, seq and round number stay recorded, so the proposer
// needs a new, higher round to try again.
void VerifyDraftsGate::drop_outstanding() noexcept {
  outstanding_.reset();
  phase_ = GatePhase::idle;
}

void VerifyDraftsGate::abandon_outstanding() {
  drop_outstanding();
}

// Time spent counts against the endpoint budget at the next admission. Completing or committing a
// round does not charge it.
void VerifyDraftsGate::charge_endpoint_ms(std::uint64_t ms) noexcept {
  endpoint_ms_used_ = saturating_add(endpoint_ms_used_, ms);
}

AdmitVerdict VerifyDraftsGate::admit_verify_drafts(const boost::json::value& frame,
                                                   std::uint64_t received_ms, std::uint64_t now_ms,
                                                   std::string_view remote_peer_id) {
  // The committed phase lasts until the next admission attempt. This step and the expiry below run
  // before the peer is checked, so a frame from any peer triggers them.
  if (phase_ == GatePhase::committed) phase_ = GatePhase::idle;
  // An unfinished round keeps its place until its deadline plus the grace time; from that moment a
  // new request can replace it.
  if ((phase_ == GatePhase::admitted || phase_ == GatePhase::verified) && outstanding_ &&
      now_ms >= saturating_add(outstanding_->deadline_ms, ROUND_GRACE_MS))
    drop_outstanding();
  if (remote_peer_id != proposer_peer_) return reject(FrameRejectReason::bad_frame, std::nullopt);

  // The phase is busy while the checks run, which makes dispatch_ready false. A refusal puts back
  // the phase found, so an earlier round still in progress is not disturbed.
  const GatePhase found = phase_;
  phase_ = GatePhase::busy;
  AdmitVerdict verdict = admit_checked(frame, received_ms, now_ms);
  if (!std::holds_alternative<Admitted>(verdict)) phase_ = found;
  return verdict;
}

// The order of the checks decides which reason the proposer sees. Apart from a profile mismatch,
// which poisons, a refusal records nothing, so a request turned away as overloaded does not use up
// its nonce or seq.
AdmitVerdict VerifyDraftsGate::admit_checked(const boost::json::value& frame,
                                             std::uint64_t received_ms, std::uint64_t now_ms) {
  if (larger_than_a_frame(frame)) return reject(FrameRejectReason::payload_too_large, std::nullopt);
  auto parsed = VerifyDrafts::parse(frame);
  if (!parsed) return reject(FrameRejectReason::bad_frame, std::nullopt);
  VerifyDrafts& req = *parsed;
  const std::uint64_t round = req.round;

  if (req.protocol_version != PROTOCOL_VERSION || !is_hash_text(req.parent_prefix_hash) ||
      !is_hash_text(req.generation_params_hash) || !is_profile_id_form(req.profile_id))
    return reject(FrameRejectReason::bad_frame, round);
  if (!verify_verify_drafts_signature(req, config_.proposer_key))
    return reject(FrameRejectReason::bad_frame, round);
  if (req.session_id != config_.session_id ||
      req.generation_params_hash != config_.generation_params_hash)
    return reject(FrameRejectReason::bad_frame, round);
  // Poison, expiry and replay are reported only after the signature and session have been proven,
  // so other senders get bad_frame.
  if (poison_) return reject(FrameRejectReason::cancelled_by_peer, round);
  if (now_ms >= config_.session_expiry_ms) return reject(FrameRejectReason::expired_token, round);
  // The seq must be above the sender's last admitted one: after 7, both 7 and 5 count as replays.
  // An unknown sender may start anywhere.
  if (const auto it = seq_by_sender_.find(req.sender);
      it != seq_by_sender_.end() && it->second >= req.seq)
    return reject(FrameRejectReason::replayed_request, round);
  if (nonces_seen_.contains(req.nonce)) return reject(FrameRejectReason::replayed_request, round);
  if (req.profile_id != config_.profile_id) {
    count_mismatch(req.sender);
    poison_ = std::string(texts::kPoisonProfile);
    return reject(FrameRejectReason::profile_mismatch, round);
  }
  // Rounds may skip ahead but not repeat. The comparison is with the last admitted round, so a
  // dropped round's number stays used.
  if (round <= last_admitted_round_) return cancel(CancelRoundReason::round_mismatch, round);
  if (req.parent_prefix_hash != committed_prefix_hash_)
    return cancel(CancelRoundReason::parent_mismatch, round);
  if (outstanding_)
    return reject(req.nonce == outstanding_->nonce ? FrameRejectReason::replayed_request
                                                   : FrameRejectReason::bad_frame,
                  round);
  // The engine may set a smaller window than the protocol cap, and the smaller of the two applies.
  const std::size_t window_max = std::min(config_.engine.batch_window_max, WINDOW_CAP);
  if (req.window_tokens.size() > window_max)
    return reject(FrameRejectReason::payload_too_large, round);

  // The request's deadline is a duration, clamped here and counted from the time of receipt below.
  const std::uint64_t d = std::clamp(req.deadline_ms, DEADLINE_MIN_MS, DEADLINE_MAX_MS);
  // The full window is weighed against the budget, although tokens are charged only at commit and
  // by the number committed.
  if (saturating_add(tokens_used_, req.window_tokens.size()) > config_.budget.max_output_tokens)
    return reject(FrameRejectReason::overloaded, round);
  const auto& seconds = config_.budget.max_endpoint_seconds;
  // The budget is in seconds and the rest in milliseconds, so a limit of 10 allows 10000. If the
  // product would not fit in 64 bits, no sum could exceed it, and the comparison is skipped.
  if (seconds <= std::numeric_limits<std::uint64_t>::max() / 1000 &&
      saturating_add(saturating_add(d, ROUND_GRACE_MS), endpoint_ms_used_) > seconds * 1000)
    return reject(FrameRejectReason::overloaded, round);
  const std::uint64_t deadline = saturating_add(received_ms, d);
  // Time spent waiting since receipt counts. Received at 1000 with 500 allowed, a request is
  // refused once the clock reads 1500.
  if (deadline <= now_ms) return reject(FrameRejectReason::deadline_exceeded, round);

  // The nonce is stored as seen before the next statement moves it out of the request.
  seq_by_sender_[req.sender] = req.seq;
  nonces_seen_.insert(req.nonce);
  last_admitted_round_ = round;
  outstanding_ = OutstandingRound{std::move(req.nonce),
                                  std::move(req.parent_prefix_hash),
                                  std::move(req.window_tokens),
                                  std::nullopt,
                                  round,
                                  deadline};
  phase_ = GatePhase::admitted;
  return Admitted{round, deadline};
}

bool VerifyDraftsGate::dispatch_ready() const noexcept {
  return outstanding_ && phase_ == GatePhase::admitted;
}

// Needs an admitted round and turns the engine's count into a result. `next` is the token that
// follows the accepted ones, if there is one. No signature is set here.
std::expected<VerifyDraftsResult, DispatchError> VerifyDraftsGate::complete_dispatch(
    std::uint32_t accepted, std::optional<std::uint32_t> next, std::uint32_t verify_pass_ms) {
  if (!dispatch_ready())
    return std::unexpected(DispatchError::make<DispatchError::Kind::NothingToDispatch>());
  const auto& window = outstanding_->window_tokens;
  if (accepted > window.size()) {
    // The size is copied first because `window` refers into the round that is dropped on the next
    // line. The round cannot be dispatched again.
    const std::size_t n = window.size();
    drop_outstanding();
    return std::unexpected(DispatchError::make<DispatchError::Kind::OverAccepted>(accepted, n));
  }
  VerifyDraftsResult result;
  result.session_id = config_.session_id;
  result.protocol_version = std::string(PROTOCOL_VERSION);
  result.seq = next_result_seq_;
  result.round = outstanding_->round;
  result.accepted_prefix_len = accepted;
  // Accepting 2 of 5 sets the point to 2; accepting all 5 leaves it empty, which is what the
  // proposer's coordinator demands.
  if (accepted < window.size()) result.divergence_point = accepted;
  result.correction = next;
  // The parent hash was checked for form at admission, so the chain extends.
  result.new_prefix_hash =
      *compute_prefix_hash(outstanding_->parent_prefix_hash, result.accepted_tokens(window));
  result.verify_pass_ms = verify_pass_ms;
  result.nonce_echo = outstanding_->nonce;
  result.sender = config_.verifier_installation_id;
  // Only a completed result uses up a seq, and the proposer requires each accepted one to be
  // higher than the last.
  ++next_result_seq_;
  outstanding_->result = result;
  phase_ = GatePhase::verified;
  return result;
}

void VerifyDraftsGate::remember(std::uint64_t round, const std::string& new_prefix_hash) {
  auto [it, inserted] = commit_memory_.insert_or_assign(round, new_prefix_hash);
  (void)it;
  // Only a new round joins the eviction queue, so the queue and the map hold the same rounds and
  // the oldest leaves first.
  if (inserted) commit_order_.push_back(round);
  while (commit_memory_.size() > COMMIT_MEMORY && !commit_order_.empty()) {
    commit_memory_.erase(commit_order_.front());
    commit_order_.pop_front();
  }
}

// Moves the chain only if the commit agrees with both the stored result and a fresh computation
// from the committed hash.
CommitVerdict VerifyDraftsGate::apply_prefix_commit(const CommitPrefix& commit) {
  const std::uint64_t round = commit.round;
  // A commit is unsigned: only over a proven session is it the proposer's own doing.
  const bool attributable = config_.peer_proof == PeerProof::proven;
  if (poison_) return reject(FrameRejectReason::cancelled_by_peer, round);
  if (commit.session_id != config_.session_id ||
      commit.generation_params_hash != config_.generation_params_hash)
    return reject(FrameRejectReason::bad_frame, round);
  if (commit.sender != proposer_installation_) return reject(FrameRejectReason::bad_frame, round);
  if (commit.profile_id != config_.profile_id) {
    // Without a proven session the commit is refused but leaves no mark, so it can neither raise
    // the count nor poison the gate.
    if (attributable) {
      count_mismatch(commit.sender);
      poison_ = std::string(texts::kPoisonProfile);
    }
    return reject(FrameRejectReason::profile_mismatch, round);
  }
  // Makes a resent commit harmless: the same round with the same hash is acknowledged again. A
  // different hash, or a round already evicted from memory, is cancelled.
  if (round <= last_committed_round_) {
    const auto it = commit_memory_.find(round);
    if (it != commit_memory_.end() && it->second == commit.new_prefix_hash)
      return AlreadyCommitted{};
    return cancel(CancelRoundReason::round_mismatch, round);
  }
  // The round was admitted once but has since been dropped, so there is no result left to compare
  // with.
  if (!outstanding_ && round <= last_admitted_round_)
    return cancel(CancelRoundReason::round_mismatch, round);
  if (commit.previous_prefix_hash != committed_prefix_hash_)
    return cancel(CancelRoundReason::parent_mismatch, round);

  bool tokens_match = false;
  // A commit that arrives before complete_dispatch finds no stored result, so it cannot match and
  // the round is dropped below.
  if (outstanding_ && outstanding_->round == round && outstanding_->result) {
    const auto& result = *outstanding_->result;
    tokens_match =
        result.accepted_tokens(outstanding_->window_tokens) == commit.accepted_token_ids &&
        result.new_prefix_hash == commit.new_prefix_hash;
  }
  const auto chained = compute_prefix_hash(committed_prefix_hash_, commit.accepted_token_ids);
  const bool chain_match = chained && *chained == commit.new_prefix_hash;

  if (tokens_match && chain_match) {
    last_committed_round_ = round;
    committed_prefix_hash_ = commit.new_prefix_hash;
    tokens_used_ = saturating_add(tokens_used_, commit.accepted_token_ids.size());
    remember(round, commit.new_prefix_hash);
    // Cleared directly, because drop_outstanding would set the phase to idle instead of committed.
    outstanding_.reset();
    phase_ = GatePhase::committed;
    return Committed{round};
  }
  // A proven proposer's first mismatch only cancels the round; the second also poisons the gate.
  // In both cases the outstanding round is dropped and the committed hash stays as it was.
  if (attributable && count_mismatch(commit.sender) >= 2)
    poison_ = std::string(texts::kPoisonCommit);
  drop_outstanding();
  return cancel(CancelRoundReason::commit_mismatch, round);
}

}  // namespace corvane_session::verifydrafts
