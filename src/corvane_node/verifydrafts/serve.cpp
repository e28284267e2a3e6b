/*
 * Takes a verifier session from its first frames to a sent accept or a recorded reason for
 * stopping. The opening frames are sorted into an optional lease, an optional pin carrier and the
 * offer; a carrier is then checked for form, sender and signature before its terms are judged. The
 * offer phase checks the local settings before it reads anything, lets decide_offer cut the budget
 * down to the ceiling, and replies. Results are written into the caller's report along the way,
 * and a returned AcceptedOffer is the sign that the round loop may start.
 */
#include "corvane_node/verifydrafts/serve.hpp"

#include <algorithm>
#include <boost/json/serializer.hpp>

#include "corvane_identity/installation.hpp"
#include "corvane_node/verifydrafts/texts.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/signing.hpp"

namespace corvane_node::verifydrafts {

namespace {

using Kind = ServeEndReason::Kind;
using corvane_telemetry::Level;

// False for anything that is not an object, so callers may pass a frame of any shape.
bool holds_key(const boost::json::value& v, std::string_view key) {
  return v.is_object() && v.as_object().contains(key);
}

SessionOpenError open_error(SessionOpenError::Kind k, std::string_view text = {}) {
  return SessionOpenError::make(k, text);
}

// A timeout keeps its own kind and drops the step; every other wire error names the step that was
// waiting.
SessionOpenError recv_error(const WireError& e, std::string_view step) {
  if (e.kind() == WireError::Kind::Timeout) return open_error(SessionOpenError::Kind::Timeout);
  return open_error(SessionOpenError::Kind::Wire, step);
}

// Keeps a carrier's lifetime between one second and two minutes: 200 becomes 1000, 30000 stays,
// 500000 becomes 120000.
std::uint64_t clamp_deadline(std::uint32_t d) {
  return std::clamp<std::uint64_t>(d, 1000, 120000);
}

void end(VerifyDraftsServeReport& report, ServeEndReason reason) { report.reason = std::move(reason); }

}  // namespace

// The text stays empty; the typed reason is what tells one refusal from another, also in
// comparisons.
ServeEndReason ServeEndReason::rejected(neg::SessionRejectReason r) {
  ServeEndReason e(Kind::rejected_offer, {});
  e.reject_ = r;
  return e;
}

ServeEndReason ServeEndReason::frame(neg::FrameRejectReason r) {
  ServeEndReason e(Kind::frame_rejected, {});
  e.frame_ = r;
  return e;
}

// Indexed by the enum's value. A new kind needs its name at the same position here, or every later
// name shifts.
std::string_view ServeEndReason::name() const {
  static constexpr std::string_view kNames[] = {
      "client_closed", "idle_timeout",   "offer_timeout", "bad_offer",
      "rejected_offer", "torn_down",     "frame_rejected", "engine_error",
      "wire_failure",  "unexpected_frame", "misconfigured"};
  return kNames[static_cast<std::size_t>(kind_)];
}

// Both members are required; a frame with only one of them is treated as the offer and left to the
// offer's own parsing.
bool is_pin_carrier_frame(const boost::json::value& v) {
  return holds_key(v, "pin_commitment") && holds_key(v, "prompt_tokens");
}

// Counts the serialized length through a fixed buffer, without building the whole text: 10000
// bytes are read as 4096 + 4096 + 1808.
std::uint64_t frame_len(const boost::json::value& v) {
  try {
    boost::json::serializer sr;
    sr.reset(&v);
    std::uint64_t n = 0;
    char chunk[4096];
    while (!sr.done()) n += sr.read(chunk, sizeof chunk).size();
    return n;
  } catch (const std::exception&) {
    // A value that cannot be serialized counts as the largest length, so a size limit refuses it.
    return std::numeric_limits<std::uint64_t>::max();
  }
}

// Accepts the order lease, pin carrier, offer, where the first two may be absent. The caller has
// already read the first frame, and each carrier found makes this read one more, with the full
// timeout each time.
awaitable<std::expected<SessionOpening, SessionOpenError>> read_session_open(
    QuicVerifyWire& wire, boost::json::value first, Duration timeout) {
  using K = SessionOpenError::Kind;
  SessionOpening out;
  boost::json::value f = std::move(first);
  if (holds_key(f, "lease")) {
    auto lease = neg::WireSessionLease::from_json(f);
    if (!lease) co_return std::unexpected(open_error(K::BadLeaseCarrier));
    out.lease = std::move(lease->lease);
    auto next = co_await wire.recv_json(timeout);
    if (!next) co_return std::unexpected(recv_error(next.error(), texts::kRecvBehindLease));
    // Caught here because a second lease would otherwise pass for the offer.
    if (holds_key(*next, "lease")) co_return std::unexpected(open_error(K::OutOfOrder, texts::kLeaseRepeated));
    f = std::move(*next);
  }
  if (is_pin_carrier_frame(f)) {
    // The size is checked before the carrier is parsed into its record, and it is that of the
    // value serialized again, not of the bytes received.
    if (frame_len(f) > corvane_session::MAX_FRAME_BYTES) {
      co_return std::unexpected(open_error(K::PinCarrierTooLarge));
    }
    auto carrier = neg::WirePinCarrier::from_json(f);
    if (!carrier) co_return std::unexpected(open_error(K::BadPinCarrier, texts::kPinSchema));
    out.pin_carrier = std::move(*carrier);
    auto next = co_await wire.recv_json(timeout);
    if (!next) co_return std::unexpected(recv_error(next.error(), texts::kRecvBehindPin));
    // After a pin carrier only the offer may follow, so both a second pin and a late lease are out
    // of order.
    if (is_pin_carrier_frame(*next) || holds_key(*next, "lease")) {
      co_return std::unexpected(open_error(K::OutOfOrder, texts::kCarrierAfterPin));
    }
    f = std::move(*next);
  }
  // Passed on unparsed: whatever is not a carrier ends up here.
  out.offer_frame = std::move(f);
  co_return out;
}

// Form, sender and signature are settled first and fail as malformed with a text. Only a carrier
// that passes them gets a typed refusal about its terms, and expiry is looked at last.
PinAdmission admit_pin_carrier(const neg::WirePinCarrier& c, std::string_view peer_id,
                               const platform::crypto::Ed25519VerifyingKey& key,
                               std::string_view profile_id, std::string_view params_hash,
                               bool refuse_content_carriage,
                               std::optional<std::uint64_t> max_prompt_tokens,
                               std::uint64_t received_ms, std::uint64_t now_ms) {
  using R = neg::SessionRejectReason;
  // A commitment mismatch is let through at this point, so that a properly signed carrier is
  // refused with pin_mismatch below and not reported as malformed.
  if (auto form = c.validate();
      !form && form.error().kind() != neg::PinCarrierDefect::Kind::CommitmentMismatch) {
    return PinMalformed{form.error().to_string()};
  }
  // Ties the key to the connected peer. Without this the signature would prove only that some key
  // signed the carrier.
  if (corvane_identity::installation::peer_id_for(key.bytes()) != peer_id) {
    return PinMalformed{std::string(texts::kSenderNotPeer)};
  }
  if (!corvane_session::verifydrafts::verify_pin_carrier_signature(c, key)) {
    return PinMalformed{std::string(texts::kBadSignature)};
  }
  if (refuse_content_carriage) return PinRefused{R::content_carriage_refused};
  if (c.profile_id != profile_id) return PinRefused{R::profile_mismatch};
  if (c.generation_params_hash != params_hash) return PinRefused{R::params_mismatch};
  if (!c.commitment_matches()) return PinRefused{R::pin_mismatch};
  // A prompt of exactly the maximum length is still admitted, and no limit applies when none is
  // set.
  if (max_prompt_tokens && c.prompt_tokens.size() > *max_prompt_tokens) {
    return PinRefused{R::budget_infeasible};
  }
  const std::uint64_t d = clamp_deadline(c.deadline_ms);
  // The sum stops at the largest value so that it cannot wrap into the past. Received at 5000 with
  // a deadline of 200, the carrier expires at 6000, and at 6000 it already counts as expired.
  const std::uint64_t expires =
      received_ms > std::numeric_limits<std::uint64_t>::max() - d
          ? std::numeric_limits<std::uint64_t>::max()
          : received_ms + d;
  if (expires <= now_ms) return PinExpired{};
  return AdmittedPinCarrier{c.session_id, c.prompt_tokens, c.nonce, c.sender, c.seq, expires};
}

// The first check that fails decides the reason, so the order of the checks is part of what the
// proposer sees.
std::expected<neg::SessionBudget, neg::SessionRejectReason> decide_offer(
    const neg::SessionOffer& offer, const VerifyDraftsServeConfig& config,
    std::string_view params_hash) {
  using R = neg::SessionRejectReason;
  if (std::find(config.presets.begin(), config.presets.end(), offer.preset) == config.presets.end()) {
    return std::unexpected(R::preset_unavailable);
  }
  if (offer.profile_id != config.profile_id) return std::unexpected(R::profile_mismatch);
  if (offer.generation_params_hash != params_hash) return std::unexpected(R::params_mismatch);
  if (offer.verifier_backend != config.engine.backend) return std::unexpected(R::backend_mismatch);
  const auto& ceil = config.budget_ceiling;
  const auto& floor = config.budget_floor;
  // Asking for more than the ceiling is not refused but cut down, field by field. With the default
  // ceiling of 8, 600 and 4096, an offer of 16, 300 and 8000 is granted 8, 300 and 4096.
  neg::SessionBudget b{std::min(offer.budget.max_endpoints, ceil.max_endpoints),
                       std::min(offer.budget.max_endpoint_seconds, ceil.max_endpoint_seconds),
                       std::min(offer.budget.max_output_tokens, ceil.max_output_tokens)};
  // With the default floor of 1 in each field, an offer that asks for zero of anything is refused.
  if (b.max_endpoints < floor.max_endpoints || b.max_endpoint_seconds < floor.max_endpoint_seconds ||
      b.max_output_tokens < floor.max_output_tokens) {
    return std::unexpected(R::budget_infeasible);
  }
  return b;
}

// The send result is dropped, because the session ends with the rejection whether or not it
// arrives.
awaitable<void> send_reject(PrefacedWire<QuicVerifyWire>& wire, const neg::SessionOffer& offer,
                            neg::SessionRejectReason reason, Duration timeout) {
  const boost::json::value frame =
      neg::SessionReject{offer.session_id, offer.protocol_version, reason}.to_json();
  (void)co_await wire.send_json(frame, timeout);
}

// Every early return sets the report's reason first, which the caller relies on. Only a refusal by
// decide_offer is answered with a reject frame; the other failures end without a reply.
awaitable<std::optional<AcceptedOffer>> run_offer_phase(
    PrefacedWire<QuicVerifyWire>& wire, const VerifyDraftsServeConfig& config,
    const std::optional<AdmittedPinCarrier>& pin, const corvane_telemetry::Telemetry& telemetry,
    VerifyDraftsServeReport& report) {
  report.peer_id = wire.inner().remote_peer_id();
  const auto window_max = config.engine.batch_window_max;
  if (window_max < 1 || window_max > corvane_session::WINDOW_CAP) {
    end(report, ServeEndReason::of(Kind::misconfigured, std::string(texts::kEngineDisclosureInvalid)));
    co_return std::nullopt;
  }
  const auto& ceil = config.budget_ceiling;
  const auto& floor = config.budget_floor;
  // Such settings could never grant a budget: the grant is at most the ceiling and so would fall
  // below the floor.
  if (floor.max_endpoints > ceil.max_endpoints ||
      floor.max_endpoint_seconds > ceil.max_endpoint_seconds ||
      floor.max_output_tokens > ceil.max_output_tokens) {
    end(report, ServeEndReason::of(Kind::misconfigured, std::string(texts::kFloorAboveCeiling)));
    co_return std::nullopt;
  }
  // Computed once, before the offer is read; the same hash is compared with the offer and then
  // handed to the round loop.
  auto hash = corvane_session::verifydrafts::batch_generation_params_hash(config.generation_params);
  if (!hash) {
    end(report, ServeEndReason::of(Kind::misconfigured, hash.error().to_string()));
    co_return std::nullopt;
  }

  auto frame = co_await wire.recv_json(config.offer_timeout);
  if (!frame) {
    end(report, frame.error().kind() == WireError::Kind::Timeout
                    ? ServeEndReason::of(Kind::offer_timeout)
                    : ServeEndReason::of(Kind::wire_failure, std::string(texts::kRecvOffer)));
    co_return std::nullopt;
  }
  auto offer = neg::SessionOffer::from_json(*frame);
  if (!offer) {
    end(report, ServeEndReason::of(Kind::bad_offer, std::string(texts::kOfferSchema)));
    co_return std::nullopt;
  }
  if (offer->protocol_version != corvane_session::PROTOCOL_VERSION) {
    end(report, ServeEndReason::of(Kind::bad_offer, std::string(texts::kProtocolVersion)));
    co_return std::nullopt;
  }
  // A pin admitted for one session must not supply the prompt for another.
  if (pin && pin->session_id != offer->session_id) {
    end(report, ServeEndReason::of(Kind::bad_offer, std::string(texts::kCarrierSessionMismatch)));
    co_return std::nullopt;
  }
  // Set only after the checks above, so the report of a bad offer carries no session id.
  report.session_id = offer->session_id;

  auto granted = decide_offer(*offer, config, *hash);
  if (!granted) {
    co_await send_reject(wire, *offer, granted.error(), config.offer_timeout);
    const corvane_telemetry::Field fields[] = {{"peer", report.peer_id},
                                               {"reason", neg::wire_word(granted.error())}};
    telemetry.log(Level::Warn, texts::kEventOfferRejected, std::span<const corvane_telemetry::Field>(fields));
    end(report, ServeEndReason::rejected(granted.error()));
    co_return std::nullopt;
  }
  // A configured key wins; otherwise it is derived from the peer id. This comes before the accept,
  // so no session is accepted without a key to check the proposer with.
  std::optional<platform::crypto::Ed25519VerifyingKey> key = config.proposer_key;
  if (!key) {
    auto from_peer = verifying_key_from_peer_id(report.peer_id);
    if (!from_peer) {
      end(report, ServeEndReason::of(Kind::misconfigured, from_peer.error().to_string()));
      co_return std::nullopt;
    }
    key = std::move(*from_peer);
  }
  const boost::json::value accept =
      neg::SessionAccept{offer->session_id, offer->protocol_version, offer->preset, *granted,
                         config.engine}
          .to_json();
  // The accept carries the granted budget, which may be smaller than the one offered. The report
  // is marked accepted only once this send has succeeded.
  if (!co_await wire.send_json(accept, config.offer_timeout)) {
    end(report, ServeEndReason::of(Kind::wire_failure, std::string(texts::kSendAccept)));
    co_return std::nullopt;
  }
  report.accepted = true;
  const corvane_telemetry::Field fields[] = {
      {"peer", report.peer_id},
      {"preset", neg::wire_word(offer->preset)},
      {"batch_verify", config.engine.batch_verify ? "true" : "false"}};
  telemetry.log(Level::Info, texts::kEventOfferAccepted, std::span<const corvane_telemetry::Field>(fields));
  co_return AcceptedOffer{offer->session_id, *granted, *hash, std::move(*key)};
}

}  // namespace corvane_node::verifydrafts
