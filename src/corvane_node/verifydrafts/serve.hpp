// The verifier side of a verify-drafts session up to its answer to the proposer's offer: the
// frames before the offer, the pin carrier's admission, the start checks and the offer decision.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_node/verifydrafts/engine_bridge.hpp"
#include "corvane_node/verifydrafts/wire.hpp"
#include "corvane_session/negotiation.hpp"
#include "corvane_session/verifydrafts/gate.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_node::verifydrafts {

namespace neg = corvane_session::negotiation;
using corvane_session::verifydrafts::GatePhase;

// The verifier's session settings, with the values the hosting control starts from.
struct VerifyDraftsServeConfig {
  VerifyDraftsServeConfig(platform::crypto::Ed25519SigningKey key, std::string profile)
      : profile_id(std::move(profile)), signing_key(std::move(key)) {}

  GenerationParams generation_params{std::nullopt, 1.0F, 1.0F, 40};
  std::optional<platform::crypto::Ed25519VerifyingKey> proposer_key;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::string profile_id;
  std::vector<neg::Preset> presets{neg::Preset::fast, neg::Preset::balanced, neg::Preset::verified,
                                   neg::Preset::maximum};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds offer_timeout{30'000};
  EngineDisclosure engine{Backend::cpu, false, 1};
  platform::crypto::Ed25519SigningKey signing_key;
  neg::SessionBudget budget_ceiling{8, 600, 4096};
  neg::SessionBudget budget_floor{1, 1, 1};
  std::uint64_t session_expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  bool refuse_content_carriage = false;
};

struct SessionOpening {
  std::optional<std::string> lease;
  std::optional<neg::WirePinCarrier> pin_carrier;
  boost::json::value offer_frame;
};

// Why a session's opening frames were refused; the detail is the text each kind shows (the
// refused step, or nothing).
struct SessionOpenErrorSpec {
  enum class Kind : std::uint8_t {
    BadLeaseCarrier,
    BadPinCarrier,
    PinCarrierTooLarge,
    OutOfOrder,
    Timeout,
    Wire
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::BadLeaseCarrier, texts::kOpenStep},
      {Kind::BadPinCarrier, texts::kOpenStep},
      {Kind::PinCarrierTooLarge, texts::kOpenStep},
      {Kind::OutOfOrder, texts::kOpenStep},
      {Kind::Timeout, texts::kOpenStep},
      {Kind::Wire, texts::kOpenStep},
  };
  static constexpr Kind detail_kinds[] = {
      Kind::BadLeaseCarrier, Kind::BadPinCarrier, Kind::PinCarrierTooLarge,
      Kind::OutOfOrder,      Kind::Timeout,       Kind::Wire};
};
using SessionOpenError = platform::error::Error<SessionOpenErrorSpec>;

struct AdmittedPinCarrier {
  std::string session_id;
  std::vector<std::uint32_t> prompt_tokens;
  std::string nonce;
  std::string sender;
  std::uint64_t seq = 0;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const AdmittedPinCarrier&, const AdmittedPinCarrier&) = default;
};

struct PinRefused {
  neg::SessionRejectReason reason;
  friend bool operator==(const PinRefused&, const PinRefused&) = default;
};
struct PinMalformed {
  std::string text;
  friend bool operator==(const PinMalformed&, const PinMalformed&) = default;
};
struct PinExpired {
  friend bool operator==(const PinExpired&, const PinExpired&) = default;
};
using PinAdmission = std::variant<AdmittedPinCarrier, PinRefused, PinMalformed, PinExpired>;

// Why a verifier session ended.
class ServeEndReason {
 public:
  enum class Kind : std::uint8_t {
    client_closed,
    idle_timeout,
    offer_timeout,
    bad_offer,
    rejected_offer,
    torn_down,
    frame_rejected,
    engine_error,
    wire_failure,
    unexpected_frame,
    misconfigured,
  };
  static ServeEndReason of(Kind k, std::string text = {}) { return ServeEndReason(k, std::move(text)); }
  static ServeEndReason rejected(neg::SessionRejectReason r);
  static ServeEndReason frame(neg::FrameRejectReason r);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::optional<neg::SessionRejectReason> reject_reason() const { return reject_; }
  std::optional<neg::FrameRejectReason> frame_reason() const { return frame_; }
  // The case's fixed name ("client_closed", ...).
  std::string_view name() const;
  friend bool operator==(const ServeEndReason&, const ServeEndReason&) = default;

 private:
  ServeEndReason(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<neg::SessionRejectReason> reject_;
  std::optional<neg::FrameRejectReason> frame_;
};

struct VerifyDraftsServeReport {
  std::string session_id;
  std::string peer_id;
  std::string prefix_hash;
  ServeEndReason reason = ServeEndReason::of(ServeEndReason::Kind::misconfigured);
  std::uint64_t last_admitted_round = 0;
  std::uint64_t last_committed_round = 0;
  std::uint64_t tokens_used = 0;
  std::uint64_t endpoint_ms_used = 0;
  bool accepted = false;
  GatePhase final_phase = GatePhase::idle;
};

// What the round loop starts from once the accept is sent.
struct AcceptedOffer {
  std::string session_id;
  neg::SessionBudget budget;
  std::string params_hash;
  platform::crypto::Ed25519VerifyingKey proposer_key;
};

bool is_pin_carrier_frame(const boost::json::value& v);
std::uint64_t frame_len(const boost::json::value& v);

awaitable<std::expected<SessionOpening, SessionOpenError>> read_session_open(
    QuicVerifyWire& wire, boost::json::value first, Duration timeout);

PinAdmission admit_pin_carrier(const neg::WirePinCarrier& carrier, std::string_view peer_id,
                               const platform::crypto::Ed25519VerifyingKey& key,
                               std::string_view profile_id, std::string_view params_hash,
                               bool refuse_content_carriage,
                               std::optional<std::uint64_t> max_prompt_tokens,
                               std::uint64_t received_ms, std::uint64_t now_ms);

// The offer decision: the granted budget, or the first reason to refuse.
std::expected<neg::SessionBudget, neg::SessionRejectReason> decide_offer(
    const neg::SessionOffer& offer, const VerifyDraftsServeConfig& config,
    std::string_view params_hash);

awaitable<void> send_reject(PrefacedWire<QuicVerifyWire>& wire, const neg::SessionOffer& offer,
                            neg::SessionRejectReason reason, Duration timeout);

// Start checks and the offer phase. The report is filled in either way; an accepted offer is
// returned for the round loop, otherwise the report says why the session ended.
awaitable<std::optional<AcceptedOffer>> run_offer_phase(
    PrefacedWire<QuicVerifyWire>& wire, const VerifyDraftsServeConfig& config,
    const std::optional<AdmittedPinCarrier>& pin, const corvane_telemetry::Telemetry& telemetry,
    VerifyDraftsServeReport& report);

// ---- the round loop

// Wall-clock times of the last engine call, 0 when not set; shared with the loop.
struct PassTiming {
  std::atomic<std::uint64_t> started_ms{0};
  std::atomic<std::uint64_t> finished_ms{0};
};

// Records when the session's engine starts and finishes each window.
class TimingEngine final : public BatchVerifyEngine {
 public:
  TimingEngine(std::shared_ptr<BatchVerifyEngine> inner, std::shared_ptr<PassTiming> timing)
      : inner_(std::move(inner)), timing_(std::move(timing)) {}
  awaitable<std::expected<VerifyOutcome, RuntimeError>> verify_window(
      std::vector<std::uint32_t> window, GenerationParams params) override;
  EngineDisclosure capabilities() const override { return inner_->capabilities(); }

 private:
  std::shared_ptr<BatchVerifyEngine> inner_;
  std::shared_ptr<PassTiming> timing_;
};

// The engine time of one pass: 0 when unset or when the clock went backwards, at most u32.
std::uint32_t verify_pass_ms(const PassTiming& timing);

enum class FamilyFrameKind : std::uint8_t { Request, Commit, Other };
// By member names only: "window_tokens" makes a request, else "accepted_token_ids" a commit.
FamilyFrameKind demux_family_frame(const boost::json::value& v);

// Sends a refusal or round cancel; false when the send failed.
awaitable<bool> send_serialized(PrefacedWire<QuicVerifyWire>& wire,
                                const corvane_session::verifydrafts::RejectionFrame& frame,
                                Duration timeout);
awaitable<bool> send_serialized(PrefacedWire<QuicVerifyWire>& wire,
                                const corvane_session::verifydrafts::CancelRoundFrame& frame,
                                Duration timeout);

// The code text of an engine failure ("engine_api", "engine_malformed", ...).
std::string_view runtime_error_code(const RuntimeError& error);

// One whole verifier session: start checks, the offer phase, then the round loop until the
// session ends. Never fails otherwise; the report says how it ended.
awaitable<VerifyDraftsServeReport> serve_verifydrafts_session_with_pin(
    PrefacedWire<QuicVerifyWire> wire, VerifyDraftsServeConfig config,
    std::optional<AdmittedPinCarrier> pin, std::shared_ptr<BatchVerifyEngine> engine,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

}  // namespace corvane_node::verifydrafts
