#pragma once
// The verifier's rule keeper for one accepted session. It decides for every window request
// whether it becomes the one round to verify, is refused or is cancelled; keeps the prefix-hash
// chain, the budget in use, the replay memory, the per-sender mismatch count and the poison that
// ends a misbehaving session; and applies the proposer's prefix commits against the verified
// result. No input or output, no clock: times come in as Unix milliseconds, verdicts go out as
// frames ready to send. Owned by the session's task.

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_session/negotiation.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_session::verifydrafts {

// Grace after a round's deadline before the next admission drops it.
inline constexpr std::uint64_t ROUND_GRACE_MS = 250;
// How many committed rounds the gate remembers for recognising a repeated commit.
inline constexpr std::size_t COMMIT_MEMORY = 1024;
inline constexpr std::uint32_t DEADLINE_MIN_MS = 1000;
inline constexpr std::uint32_t DEADLINE_MAX_MS = 120000;

// Whether the transport proved the session's remote peer id. A direct or inbound QUIC session
// proves it in the TLS handshake; over a relayed circuit the id is only what the relay names,
// and whoever runs the relay can put frames on the stream. Window requests are signed and need no
// proof; prefix commits are not, so the gate counts a failed commit against the proposer (and
// poisons on it) only when the peer is proven.
enum class PeerProof : std::uint8_t { claimed, proven };

struct GateConfig {
  GenerationParams generation_params;
  std::string session_id;
  std::string profile_id;
  std::string generation_params_hash;
  std::string initial_prefix_hash;
  std::string verifier_installation_id;
  negotiation::EngineDisclosure engine;
  platform::crypto::Ed25519VerifyingKey proposer_key;
  negotiation::SessionBudget budget;
  std::uint64_t session_expiry_ms = UINT64_MAX;
  std::uint64_t first_result_seq = 1;
  PeerProof peer_proof = PeerProof::claimed;
};

// The refused initial prefix hash is quoted in the display.
struct GateConfigErrorSpec {
  enum class Kind : std::uint8_t { InitialPrefixHash, WindowOutOfRange, ZeroBudget };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InitialPrefixHash, texts::kGateInitialHash},
      {Kind::WindowOutOfRange, texts::kGateWindow},
      {Kind::ZeroBudget, texts::kGateBudget},
  };
};
using GateConfigError = platform::error::Error<GateConfigErrorSpec>;

// State carried into a fresh gate (the admitted pin carrier's sender, seq and nonce).
struct GatePreStateSeed {
  std::optional<std::uint64_t> session_expiry_ms;
  std::optional<std::uint64_t> tokens_used;
  std::optional<std::uint64_t> endpoint_ms_used;
  std::optional<std::uint64_t> last_admitted_round;
  std::vector<std::pair<std::string, std::uint64_t>> sender_seqs;
  std::vector<std::string> seen_nonces;
  bool poisoned_by_profile_mismatch = false;
};

enum class GatePhase : std::uint8_t { idle, busy, admitted, verified, committed };

struct OutstandingRound {
  std::string nonce;
  std::string parent_prefix_hash;
  std::vector<std::uint32_t> window_tokens;
  std::optional<VerifyDraftsResult> result;  // unsigned, once the engine has answered
  std::uint64_t round = 0;
  std::uint64_t deadline_ms = 0;
  friend bool operator==(const OutstandingRound&, const OutstandingRound&) = default;
};

struct Admitted {
  std::uint64_t round = 0;
  std::uint64_t deadline_ms = 0;
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
using AdmitVerdict = std::variant<RejectionFrame, Admitted, CancelRoundFrame>;

struct Committed {
  std::uint64_t round = 0;
  friend bool operator==(const Committed&, const Committed&) = default;
};
struct AlreadyCommitted {
  friend bool operator==(const AlreadyCommitted&, const AlreadyCommitted&) = default;
};
using CommitVerdict = std::variant<RejectionFrame, Committed, AlreadyCommitted, CancelRoundFrame>;

// Why an engine answer could not become the round's result.
struct DispatchErrorSpec {
  enum class Kind : std::uint8_t { NothingToDispatch, OverAccepted };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NothingToDispatch, texts::kDispatchNothing},
      {Kind::OverAccepted, texts::kDispatchOverAccepted},  // accepted, window
  };
};
using DispatchError = platform::error::Error<DispatchErrorSpec>;

class VerifyDraftsGate {
 public:
  static std::expected<VerifyDraftsGate, GateConfigError> create(GateConfig config);

  void seed_pre_state(const GatePreStateSeed& seed);

  // One received frame, the instant it arrived, the current instant (both Unix ms) and the peer
  // id the transport reports for the other side.
  AdmitVerdict admit_verify_drafts(const boost::json::value& frame, std::uint64_t received_ms,
                                   std::uint64_t now_ms, std::string_view remote_peer_id);

  CommitVerdict apply_prefix_commit(const CommitPrefix& commit);

  // Drops the outstanding round, if any; phase idle.
  void abandon_outstanding();

  // ---- verifying the outstanding round (the session's round loop runs the engine)

  // A round is outstanding and waits for the engine.
  bool dispatch_ready() const noexcept;
  // Turns the engine's answer (leading window tokens accepted, its own next token) into the
  // round's unsigned result, taking the next result seq, and stores it (phase verified). An
  // answer accepting more tokens than the window holds drops the round.
  std::expected<VerifyDraftsResult, DispatchError> complete_dispatch(
      std::uint32_t accepted, std::optional<std::uint32_t> next, std::uint32_t verify_pass_ms);

  // Verifier time charged to the session (saturating).
  void charge_endpoint_ms(std::uint64_t ms) noexcept;

  // ---- read by the verifier session
  const GateConfig& config() const noexcept { return config_; }
  const std::string& proposer_installation_id() const noexcept { return proposer_installation_; }
  const std::string& proposer_peer_id() const noexcept { return proposer_peer_; }
  const std::optional<OutstandingRound>& outstanding() const noexcept { return outstanding_; }
  const std::optional<std::string>& poison() const noexcept { return poison_; }
  GatePhase phase() const noexcept { return phase_; }
  const std::string& committed_prefix_hash() const noexcept { return committed_prefix_hash_; }
  std::uint64_t last_committed_round() const noexcept { return last_committed_round_; }
  std::uint64_t last_admitted_round() const noexcept { return last_admitted_round_; }
  std::uint64_t tokens_used() const noexcept { return tokens_used_; }
  std::uint64_t endpoint_ms_used() const noexcept { return endpoint_ms_used_; }
  std::uint64_t next_result_seq() const noexcept { return next_result_seq_; }

 private:
  explicit VerifyDraftsGate(GateConfig config);

  AdmitVerdict admit_checked(const boost::json::value& frame, std::uint64_t received_ms,
                             std::uint64_t now_ms);
  RejectionFrame reject(negotiation::FrameRejectReason code,
                        std::optional<std::uint64_t> round) const;
  CancelRoundFrame cancel(negotiation::CancelRoundReason reason, std::uint64_t round) const;
  // Adds one mismatch for the sender; the count after it.
  std::uint32_t count_mismatch(const std::string& sender);
  void remember(std::uint64_t round, const std::string& new_prefix_hash);
  void drop_outstanding() noexcept;

  GateConfig config_;
  std::string proposer_installation_;
  std::string proposer_peer_;
  std::uint64_t next_result_seq_;
  std::string committed_prefix_hash_;
  std::uint64_t last_committed_round_ = 0;
  std::uint64_t last_admitted_round_ = 0;
  std::uint64_t tokens_used_ = 0;
  std::uint64_t endpoint_ms_used_ = 0;
  std::unordered_map<std::string, std::uint64_t> seq_by_sender_;
  std::unordered_set<std::string> nonces_seen_;
  std::unordered_map<std::string, std::uint32_t> mismatches_;
  std::unordered_map<std::uint64_t, std::string> commit_memory_;
  std::deque<std::uint64_t> commit_order_;
  std::optional<OutstandingRound> outstanding_;
  std::optional<std::string> poison_;
  GatePhase phase_ = GatePhase::idle;
};

}  // namespace corvane_session::verifydrafts
