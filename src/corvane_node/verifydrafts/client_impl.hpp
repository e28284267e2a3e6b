// The client's operations over any verify-drafts wire. Included by client.cpp, which builds them
// for the QUIC wire, and by tests that drive the client over a wire of their own.
#pragma once

#include <fmt/core.h>

#include <algorithm>

#include "corvane_node/verifydrafts/client.hpp"
#include "corvane_node/verifydrafts/texts.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"

namespace corvane_node::verifydrafts {

namespace client_detail {

// The node's report of a verifier that claimed more engine time than the round took.
struct NodeVerifyTelemetry {
  // Held by reference, so a reporter must not outlive the telemetry object; round() makes one on
  // its stack for a single call.
  const corvane_telemetry::Telemetry& telemetry;
  void verify_ms_lie(std::string_view session_id, std::string_view peer_id) {
    telemetry.log(corvane_telemetry::Level::Warn, texts::kEventVerifyMsLie,
                  {{"session", session_id}, {"peer", peer_id}});
  }
};

// Sixteen random bytes give 32 hex characters. Every value has the same length, so ids and nonces
// made here never change the size of a frame.
inline std::string fresh_hex16() {
  return platform::codec::hex_encode(platform::codec::random_array<16>());
}

// The kind is a template argument because make checks it at compile time; the text becomes the
// variable part of the message.
template <ClientOpenError::Kind K>
ClientOpenError open_error(std::string_view text) {
  return ClientOpenError::make<K>(text);
}

}  // namespace client_detail

// Runs the opening as one straight line: hash the sampling, send the optional lease and pin
// carrier, send the offer, read a single reply, check it, then build the client. Each failure
// returns at once, and the wire, taken by value, goes down with the coroutine. The telemetry
// pointer must not be null, since it is dereferenced here and in round().
template <VerifyDraftsWire Wire>
boost::asio::awaitable<std::expected<VerifyDraftsClient<Wire>, ClientOpenError>>
VerifyDraftsClient<Wire>::negotiate(Wire wire, VerifyDraftsClientConfig config, Identity identity,
                                    std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  namespace vd = corvane_session::verifydrafts;
  using K = ClientOpenError::Kind;
  using client_detail::open_error;
  const auto io = config.io_timeout;

  // Hashed before any frame goes out, so sampling that cannot be hashed leaves the wire untouched.
  // The same hash goes into the carrier, the offer, the coordinator and each round's request.
  auto hash = vd::batch_generation_params_hash(config.sampling);
  if (!hash) co_return std::unexpected(open_error<K::Misconfigured>(hash.error().to_string()));
  const std::string session_id = "vd-" + client_detail::fresh_hex16();
  const std::string installation =
      corvane_identity::installation::installation_id_for(identity.public_key());

  if (config.lease) {
    const boost::json::value carrier(neg::WireSessionLease{*config.lease}.to_json());
    if (!co_await wire.send_json(carrier, io))
      co_return std::unexpected(open_error<K::Transport>(texts::kSendLeaseCarrier));
  }
  bool pinned = false;
  // Unset means no carrier at all; set but empty is a configuration error.
  if (config.prompt_tokens) {
    if (config.prompt_tokens->empty())
      co_return std::unexpected(open_error<K::Misconfigured>(texts::kEmptyCarrierTokens));
    neg::WirePinCarrier carrier;
    carrier.session_id = session_id;
    carrier.protocol_version = std::string(corvane_session::PROTOCOL_VERSION);
    // The carrier uses up seq 1, which is why next_seq_ starts at 2 for a pinned session. Round 0
    // keeps it apart from verify rounds, which count from 1.
    carrier.seq = 1;
    carrier.round = 0;
    carrier.profile_id = config.profile_id;
    carrier.generation_params_hash = *hash;
    carrier.prompt_tokens = *config.prompt_tokens;
    // Computed from the carrier's own tokens, so it has to come after they are filled in.
    carrier.pin_commitment = neg::pin_commitment_of(carrier.prompt_tokens);
    carrier.nonce = client_detail::fresh_hex16();
    carrier.deadline_ms = config.deadline_ms;
    carrier.sender = installation;
    // Measured unsigned; the conversation is never cut to fit.
    if (carrier.to_json_text().size() > corvane_session::MAX_FRAME_BYTES)
      co_return std::unexpected(open_error<K::Misconfigured>(texts::kCarrierTooLarge));
    // Signing comes after all other fields are set; a field changed later would no longer match
    // the signature.
    auto signature = vd::sign_pin_carrier(carrier, identity);
    if (!signature) co_return std::unexpected(open_error<K::Misconfigured>(texts::kCarrierSigning));
    carrier.signature = std::move(*signature);
    if (!co_await wire.send_json(boost::json::value(carrier.to_json()), io))
      co_return std::unexpected(open_error<K::Transport>(texts::kSendPinCarrier));
    pinned = true;
  }

  // Kept after sending because the accept is compared with it field by field. The hash in it is
  // the one the requests repeat.
  const neg::SessionOffer offer{session_id,           std::string(corvane_session::PROTOCOL_VERSION),
                                config.preset,        config.budget,
                                config.verifier_backend, config.profile_id,
                                *hash};
  if (!co_await wire.send_json(boost::json::value(offer.to_json()), io))
    co_return std::unexpected(open_error<K::Transport>(texts::kSendOffer));
  // One reply decides the session. Any receive error, a timeout included, is reported as
  // Transport.
  auto reply = co_await wire.recv_json(io);
  if (!reply) co_return std::unexpected(open_error<K::Transport>(texts::kRecvAccept));

  // Replies are told apart by key, and "engine" wins if "reason" is there too. The object test
  // comes first because as_object() throws on any other JSON value.
  const bool is_object = reply->is_object();
  if (is_object && reply->as_object().contains("engine")) {
    // handled below
  } else if (is_object && reply->as_object().contains("reason")) {
    auto reject = neg::SessionReject::from_json(*reply);
    if (!reject) co_return std::unexpected(open_error<K::ProtocolViolation>(texts::kRejectSchema));
    co_return std::unexpected(
        ClientOpenError::make<K::OfferRejected>(neg::wire_word(reject->reason))
            .with_cause(reject->reason));
  } else {
    co_return std::unexpected(open_error<K::ProtocolViolation>(texts::kNeitherAcceptNorReject));
  }
  auto accept = neg::SessionAccept::from_json(*reply);
  if (!accept) co_return std::unexpected(open_error<K::ProtocolViolation>(texts::kAcceptSchema));

  // A lambda cannot end the coroutine, so it only builds the error and each check does its own
  // co_return.
  auto invalid = [](std::string_view what) {
    return std::unexpected(open_error<K::InvalidAccept>(what));
  };
  auto echo = [](std::string_view key) { return fmt::format(texts::kEchoMismatch, key); };
  if (accept->session_id != offer.session_id) co_return invalid(echo("session_id"));
  if (accept->protocol_version != offer.protocol_version) co_return invalid(echo("protocol_version"));
  if (accept->preset != offer.preset) co_return invalid(echo("preset"));
  // The bounds are inclusive. A maximum of 0 would leave a session in which round() refuses every
  // window, since no non-empty window fits in it.
  if (accept->engine.batch_window_max < 1 ||
      accept->engine.batch_window_max > corvane_session::WINDOW_CAP)
    co_return invalid(texts::kInvalidDisclosure);
  // The verifier may lower a limit but not raise it: against an offer of 4096 output tokens, 4096
  // or 1000 passes and 4097 is refused.
  auto inflated = [](std::string_view field) { return fmt::format(texts::kBudgetInflated, field); };
  if (accept->budget.max_endpoints > offer.budget.max_endpoints)
    co_return invalid(inflated("max_endpoints"));
  if (accept->budget.max_endpoint_seconds > offer.budget.max_endpoint_seconds)
    co_return invalid(inflated("max_endpoint_seconds"));
  if (accept->budget.max_output_tokens > offer.budget.max_output_tokens)
    co_return invalid(inflated("max_output_tokens"));
  // Tested after the echo and budget checks, so a malformed accept is reported as InvalidAccept
  // and not as a verifier that cannot batch. The accept travels in the error for the caller to
  // read.
  if (!vd::eligible_batch_verifier(offer, *accept)) {
    telemetry->log(corvane_telemetry::Level::Info, texts::kEventIneligible,
                   {{"session", session_id}});
    co_return std::unexpected(
        ClientOpenError::make<K::CannotBatchVerify>().with_cause(std::move(*accept)));
  }
  // Has to run before config is moved into the client below, because it reads the profile id and
  // the verifier key from it.
  auto coordinator = vd::VerifyDraftsCoordinator::create(
      vd::CoordinatorConfig{session_id, config.profile_id, *hash, config.verifier_key});
  if (!coordinator)
    co_return std::unexpected(open_error<K::Misconfigured>(coordinator.error().to_string()));

  VerifyDraftsClient client(std::move(wire), std::move(*coordinator), std::move(config),
                            std::move(identity), std::move(telemetry));
  client.accept_ = std::move(*accept);
  client.session_id_ = session_id;
  client.params_hash_ = *hash;
  // Without a carrier the first request has seq 1; with one it has seq 2.
  client.next_seq_ = pinned ? 2 : 1;
  client.next_round_ = 1;
  co_return std::move(client);
}

// Signs a request for the window, registers it with the coordinator, sends it and waits for one
// reply, whose keys select the path: "nonce_echo" is a result, "code" a rejection, "reason" a
// cancel. Only an admitted result extends the committed tokens and sends a commit. The round
// number moves on after an admitted result or a cancel; other outcomes leave it for the next call.
template <VerifyDraftsWire Wire>
boost::asio::awaitable<std::expected<RoundOutcome, RoundError>> VerifyDraftsClient<Wire>::round(
    std::vector<std::uint32_t> window) {
  namespace vd = corvane_session::verifydrafts;
  using K = RoundError::Kind;
  // If the accept allows 8, a window of 9 comes back as WindowOutOfRange with len 9 and max 8,
  // before a seq is spent.
  const std::size_t max =
      std::min<std::size_t>(accept_.engine.batch_window_max, corvane_session::WINDOW_CAP);
  if (window.empty() || window.size() > max) {
    co_return std::unexpected(RoundError::make<K::WindowOutOfRange>(window.size(), max)
                                  .with_cause(WindowBounds{window.size(), max}));
  }
  // The wire is gone after a commit that could not be sent, and the coordinator is poisoned by
  // repeated bad results. Either way nothing is built or sent.
  if (!wire_ || coordinator_.poison()) co_return std::unexpected(RoundError::make<K::Refused>());

  const std::string installation =
      corvane_identity::installation::installation_id_for(identity_.public_key());
  vd::VerifyDrafts request;
  request.session_id = session_id_;
  request.protocol_version = std::string(corvane_session::PROTOCOL_VERSION);
  // The seq is spent here even if signing or sending fails, so no two requests share one. The
  // round is only read and may be used again.
  request.seq = next_seq_++;
  request.round = next_round_;
  request.profile_id = config_.profile_id;
  // Chains this window to the prefix the coordinator holds as committed; the commit below names
  // the same hash as its parent.
  request.parent_prefix_hash = coordinator_.committed_prefix_hash();
  request.generation_params_hash = params_hash_;
  request.window_tokens = std::move(window);
  request.proposer_id = corvane_identity::installation::peer_id_for(identity_.public_key());
  request.nonce = client_detail::fresh_hex16();
  request.deadline_ms = config_.deadline_ms;
  request.sender = installation;
  // Must follow the last field assignment, as in the carrier.
  auto signature = vd::sign_verify_drafts(request, identity_);
  if (!signature) co_return std::unexpected(RoundError::make<K::Failed>(texts::kStepSignRequest));
  request.signature = std::move(*signature);
  // Registered before sending, so the coordinator knows the request by the time its reply is
  // admitted.
  if (!coordinator_.track_request(request))
    co_return std::unexpected(RoundError::make<K::Refused>());

  // Started before the send, so the measured time spans the whole exchange and an honest engine
  // time fits inside it. A steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  if (!co_await wire_->send_json(boost::json::value(request.to_json()), config_.io_timeout))
    co_return std::unexpected(RoundError::make<K::Failed>(texts::kStepSendRequest));
  auto reply = co_await wire_->recv_json(config_.round_timeout);
  if (!reply) {
    // A timeout does not end the session: the request is released and next_round_ stays, so the
    // next call uses the same round number with a new seq and nonce.
    if (reply.error().kind() == WireError::Kind::Timeout) {
      coordinator_.abandon_outstanding_request();
      co_return std::unexpected(
          RoundError::make<K::TimedOut>().with_detail(std::string(texts::kStepRecvResult)));
    }
    co_return std::unexpected(RoundError::make<K::Failed>(texts::kStepRecvResult));
  }
  // Taken before the reply is checked, so local work is not counted. The cast drops fractions:
  // 41.9 ms becomes 41.
  const auto measured = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());

  const auto* object = reply->is_object() ? &reply->as_object() : nullptr;
  if (object && object->contains("nonce_echo")) {
    // This refers into *wire_, so it must not be used after the reset below.
    const std::string& peer = wire_->remote_peer_id();
    auto verdict = coordinator_.admit_result(*reply, peer);
    // A poisoned verdict means that later calls end as Refused. In both cases the round number and
    // the committed tokens stay as they were.
    if (auto* bad = std::get_if<vd::ResultViolated>(&verdict)) {
      co_return std::unexpected(bad->poisoned
                                    ? RoundError::make<K::PoisoningViolation>(bad->violation)
                                    : RoundError::make<K::Violation>(bad->violation));
    }
    if (auto* ignored = std::get_if<vd::ResultIgnored>(&verdict)) {
      co_return std::unexpected(RoundError::make<K::Ignored>().with_cause(ignored->reason));
    }
    // std::get throws on any other alternative, so the violated and ignored verdicts have to
    // return first.
    auto tokens = std::move(std::get<vd::ResultAccepted>(verdict).tokens);
    // The coordinator read it already.
    const auto result = *vd::VerifyDraftsResult::parse(*reply);
    // Local state moves on before the commit is sent. If that send fails, committed_tokens()
    // already holds this round's tokens although the call returns an error.
    next_round_ = request.round + 1;
    committed_.insert(committed_.end(), tokens.begin(), tokens.end());
    timings_.record_round(peer, measured);
    client_detail::NodeVerifyTelemetry report{*telemetry_};
    // A claim above the measured time is counted in timings_ and logged through report, but it
    // does not fail the round; the caller sees it as lie in the outcome.
    const bool lie = vd::apply_lie_rule(timings_, report, session_id_, peer,
                                        result.verify_pass_ms, measured);

    // The tokens are copied here because the outcome below moves them out.
    corvane_session::CommitPrefix commit{session_id_,   request.round,       request.parent_prefix_hash,
                        tokens,        result.new_prefix_hash, config_.profile_id,
                        params_hash_,  installation};
    const boost::json::value frame(vd::WirePrefixCommit::from(commit).to_json());
    if (!co_await wire_->send_json(frame, config_.io_timeout)) {
      // This side has advanced past a commit the verifier never saw: the two are out of step
      // for good, so the session is given up rather than continued.
      wire_.reset();
      co_return std::unexpected(RoundError::make<K::Failed>(texts::kStepSendCommit));
    }
    co_return RoundOutcome{std::move(tokens),        result.new_prefix_hash,
                           result.accepted_prefix_len, result.divergence_point,
                           result.correction,        result.verify_pass_ms,
                           request.round,            measured,
                           lie};
  }
  if (object && object->contains("code")) {
    auto rejection = vd::RejectionFrame::from_json(*reply);
    if (!rejection) co_return std::unexpected(RoundError::make<K::Failed>(texts::kRejectSchema));
    // Releases the request but keeps the round: after a rejected round 1 the next request is round
    // 1 again.
    coordinator_.abandon_outstanding_request();
    co_return std::unexpected(RoundError::make<K::Rejected>().with_cause(std::move(*rejection)));
  }
  if (object && object->contains("reason")) {
    auto cancel = vd::CancelRoundFrame::from_json(*reply);
    if (!cancel) co_return std::unexpected(RoundError::make<K::Failed>(texts::kCancelSchema));
    coordinator_.abandon_outstanding_request();
    // A cancel uses up the number: after a cancelled round 1 the next request is round 2.
    next_round_ = request.round + 1;
    co_return std::unexpected(RoundError::make<K::Cancelled>().with_cause(std::move(*cancel)));
  }
  // Reached by a reply that is no object or has none of the three keys. The request is released
  // and the round number kept.
  coordinator_.abandon_outstanding_request();
  co_return std::unexpected(RoundError::make<K::Failed>(texts::kStepUnexpectedReply));
}

}  // namespace corvane_node::verifydrafts
