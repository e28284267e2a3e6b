// The proposer side of a verify-drafts session: the opening frames and the offer over a dialed
// wire, then one signed round per window of drafted tokens and the commit of what the verifier
// accepted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_node/verifydrafts/texts.hpp"
#include "corvane_node/verifydrafts/wire.hpp"
#include "corvane_session/negotiation.hpp"
#include "corvane_session/verifydrafts/coordinator.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"

namespace corvane_node::verifydrafts {

namespace neg = corvane_session::negotiation;

// What the chat side opens a session with; the defaults are the values it passes.
struct VerifyDraftsClientConfig {
  VerifyDraftsClientConfig(std::string profile, platform::crypto::Ed25519VerifyingKey key)
      : profile_id(std::move(profile)), verifier_key(std::move(key)) {}

  corvane_session::verifydrafts::GenerationParams sampling{std::nullopt, 1.0F, 1.0F, 40};
  std::string profile_id;
  std::optional<std::string> lease;
  std::optional<std::vector<std::uint32_t>> prompt_tokens;
  std::chrono::milliseconds round_timeout{10'000};
  std::chrono::milliseconds io_timeout{30'000};
  neg::SessionBudget budget{1, 120, 4096};
  platform::crypto::Ed25519VerifyingKey verifier_key;
  std::uint32_t deadline_ms = 20000;
  neg::Backend verifier_backend = neg::Backend::cpu;
  neg::Preset preset = neg::Preset::verified;
};

// Why a session did not open. The peer's reject reason and an accept that cannot batch-verify
// are kept as the cause; the detail is the text of the other kinds.
struct ClientOpenErrorSpec {
  enum class Kind : std::uint8_t {
    OfferRejected,
    CannotBatchVerify,
    InvalidAccept,
    ProtocolViolation,
    Misconfigured,
    Transport,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::OfferRejected, texts::kOpenRejected},  // the reason's wire word
      {Kind::CannotBatchVerify, texts::kOpenCannotBatch},
      {Kind::InvalidAccept, texts::kOpenInvalidAccept},
      {Kind::ProtocolViolation, texts::kOpenViolation},
      {Kind::Misconfigured, texts::kOpenMisconfigured},
      {Kind::Transport, texts::kOpenTransport},
  };
  static constexpr Kind detail_kinds[] = {Kind::InvalidAccept, Kind::ProtocolViolation,
                                          Kind::Misconfigured, Kind::Transport};
  using Causes = platform::error::Causes<neg::SessionRejectReason, neg::SessionAccept>;
};
using ClientOpenError = platform::error::Error<ClientOpenErrorSpec>;

// A round that committed.
struct RoundOutcome {
  std::vector<std::uint32_t> accepted_tokens;
  std::string new_prefix_hash;
  std::uint32_t accepted_prefix_len = 0;
  std::optional<std::uint32_t> divergence_point;
  std::optional<std::uint32_t> correction;
  std::uint32_t verify_pass_ms = 0;
  std::uint64_t round = 0;
  std::uint64_t measured_ms = 0;
  bool lie = false;
};

// A round that did not commit.
// The window a round was refused for, and the most it may hold.
struct WindowBounds {
  std::size_t len = 0;
  std::size_t max = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// The detail is the failed step's name ("send request", "recv result", "send commit", ...) of
// Failed and TimedOut; the verifier's frame, verdict or the window is kept as the cause.
struct RoundErrorSpec {
  enum class Kind : std::uint8_t {
    Cancelled,
    Rejected,
    Violation,
    PoisoningViolation,
    Ignored,
    TimedOut,
    Failed,
    WindowOutOfRange,
    Refused,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Cancelled, texts::kRoundErrors[0]}, {Kind::Rejected, texts::kRoundErrors[1]},
      {Kind::Violation, texts::kRoundErrors[2]}, {Kind::PoisoningViolation, texts::kRoundErrors[3]},
      {Kind::Ignored, texts::kRoundErrors[4]},   {Kind::TimedOut, texts::kRoundErrors[5]},
      {Kind::Failed, texts::kRoundErrors[6]},    {Kind::WindowOutOfRange, texts::kRoundErrors[7]},
      {Kind::Refused, texts::kRoundErrors[8]},
  };
  static constexpr Kind detail_kinds[] = {Kind::Failed};
  using Causes = platform::error::Causes<corvane_session::verifydrafts::CancelRoundFrame,
                                         corvane_session::verifydrafts::RejectionFrame,
                                         corvane_session::verifydrafts::ResultViolation,
                                         corvane_session::verifydrafts::IgnoreReason, WindowBounds>;
};
using RoundError = platform::error::Error<RoundErrorSpec>;

template <VerifyDraftsWire Wire>
class VerifyDraftsClient {
 public:
  using Identity = corvane_identity::installation::InstallationIdentity;

  // Opens the session; the wire is consumed either way.
  static boost::asio::awaitable<std::expected<VerifyDraftsClient, ClientOpenError>> negotiate(
      Wire wire, VerifyDraftsClientConfig config, Identity identity,
      std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

  // One window; rounds run one at a time.
  boost::asio::awaitable<std::expected<RoundOutcome, RoundError>> round(
      std::vector<std::uint32_t> window);

  const neg::SessionAccept& accept() const { return accept_; }
  const std::vector<std::uint32_t>& committed_tokens() const { return committed_; }
  const std::string& session_id() const { return session_id_; }
  const corvane_session::verifydrafts::VerifierTimings& timings() const { return timings_; }
  // False once the client has given the session up (a commit that could not be sent).
  bool open() const { return wire_.has_value(); }

 private:
  VerifyDraftsClient(Wire wire, corvane_session::verifydrafts::VerifyDraftsCoordinator coordinator,
                     VerifyDraftsClientConfig config, Identity identity,
                     std::shared_ptr<corvane_telemetry::Telemetry> telemetry)
      : coordinator_(std::move(coordinator)),
        wire_(std::move(wire)),
        identity_(std::move(identity)),
        config_(std::move(config)),
        telemetry_(std::move(telemetry)) {}

  corvane_session::verifydrafts::VerifyDraftsCoordinator coordinator_;
  corvane_session::verifydrafts::VerifierTimings timings_;
  std::optional<Wire> wire_;
  Identity identity_;
  VerifyDraftsClientConfig config_;
  neg::SessionAccept accept_;
  std::string session_id_;
  std::string params_hash_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_round_ = 1;
  std::vector<std::uint32_t> committed_;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry_;
};

extern template class VerifyDraftsClient<QuicVerifyWire>;

}  // namespace corvane_node::verifydrafts
