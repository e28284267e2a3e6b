// The verifier's session after its accept: the gate, the round loop (budget charging, round
// expiry, the poison check, requests verified, signed and sent, commits applied) and the end
// report.
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "corvane_identity/installation.hpp"
#include "corvane_node/verifydrafts/serve.hpp"
#include "corvane_node/verifydrafts/texts.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/signing.hpp"

namespace corvane_node::verifydrafts {

namespace {

namespace vd = corvane_session::verifydrafts;
using Kind = ServeEndReason::Kind;
using corvane_telemetry::Level;
using corvane_telemetry::Telemetry;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Copies the text, so a reason may be built from a view into the gate or the text table and
// outlive both.
ServeEndReason ending(Kind k, std::string_view text = {}) {
  return ServeEndReason::of(k, std::string(text));
}

// One verifier session's loop state; lives in the session's task.
class RoundLoop {
 public:
  // The wire, config and telemetry are kept by reference and must outlive the loop. Members are
  // initialised in the order they are declared: timing_ has to exist before engine_ shares it, and
  // session_ reads the id from gate_ because the parameter has been moved from by then.
  RoundLoop(PrefacedWire<QuicVerifyWire>& wire, const VerifyDraftsServeConfig& config,
            vd::VerifyDraftsGate gate, std::shared_ptr<BatchVerifyEngine> engine,
            const Telemetry& telemetry)
      : wire_(wire),
        config_(config),
        gate_(std::move(gate)),
        timing_(std::make_shared<PassTiming>()),
        engine_(std::move(engine), timing_),
        telemetry_(telemetry),
        session_(gate_.config().session_id) {}

  // Each pass first settles time, then waits for one frame and hands it to its handler. Charging
  // and expiry come before the poison check, so poison present after either ends the session
  // before another frame is read.
  awaitable<ServeEndReason> run() {
    last_tick_ = last_frame_ = SteadyClock::now();
    for (;;) {
      const std::uint64_t now_ms = unix_ms_now();
      charge_time();
      expire_round(now_ms);
      if (const auto& poison = gate_.poison()) co_return ending(Kind::torn_down, *poison);

      Duration wait;
      if (const auto& out = gate_.outstanding()) {
        // Stops at zero once the deadline has passed, since the unsigned subtraction would
        // otherwise wrap to a huge wait. With a deadline of 5000 and a time of 4200, 800 ms are
        // left, and the grace is added on top.
        const std::uint64_t left = out->deadline_ms > now_ms ? out->deadline_ms - now_ms : 0;
        wait = milliseconds(left) + milliseconds(vd::ROUND_GRACE_MS);
      } else {
        // Idleness ends the session only while no round is outstanding; an open round is bounded
        // by its own deadline instead.
        const auto idle = SteadyClock::now() - last_frame_;
        if (idle >= config_.idle_timeout) co_return ending(Kind::idle_timeout);
        // At least 1 ms, so that a remainder of a fraction of a millisecond does not turn into a
        // run of empty waits.
        wait = std::max<Duration>(config_.idle_timeout - idle, milliseconds(1));
      }

      auto frame = co_await wire_.recv_json(wait);
      if (!frame) {
        // A timeout is no failure here. The next pass decides whether it means an expired round or
        // an idle session.
        if (frame.error().kind() == WireError::Kind::Timeout) continue;
        if (frame.error().kind() == WireError::Kind::Transport) {
          log(Level::Warn, texts::kEventWireFailure, {{"what", frame.error().detail()}});
        }
        // Every receive error other than a timeout ends the session under this one reason; only
        // the transport kind is logged as well.
        co_return ending(Kind::client_closed);
      }
      // Any frame restarts the idle clock, even one that is refused later. It is set before the
      // frame is handled, so engine time spent on a request counts as idle time afterwards.
      last_frame_ = SteadyClock::now();

      std::optional<ServeEndReason> end;
      // A handler returns a reason to end the session, or nothing to read the next frame.
      switch (demux_family_frame(*frame)) {
        case FamilyFrameKind::Request:
          end = co_await on_request(*frame);
          break;
        case FamilyFrameKind::Commit:
          end = co_await on_commit(*frame);
          break;
        case FamilyFrameKind::Other:
          log(Level::Warn, texts::kEventUnexpectedFrame, {});
          end = ending(Kind::unexpected_frame, texts::kNoSuchFamilyMessage);
          break;
      }
      if (end) co_return std::move(*end);
    }
  }

  // Lets the caller fill the end report after run() has finished; the reference is good only as
  // long as the loop object lives.
  const vd::VerifyDraftsGate& gate() const { return gate_; }

 private:
  void log(Level level, std::string_view event,
           std::initializer_list<corvane_telemetry::Field> extra) const {
    std::vector<corvane_telemetry::Field> fields{{"session", session_}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    telemetry_.log(level, event, std::span<const corvane_telemetry::Field>(fields));
  }

  // The verifier's time between iterations, engine work included, counts against the budget.
  void charge_time() {
    // Whole milliseconds are charged and the tick moves to now, so 2.9 ms charges 2. The clamp
    // keeps a negative count from becoming a huge unsigned charge.
    const auto now = SteadyClock::now();
    const auto ms = std::chrono::duration_cast<milliseconds>(now - last_tick_).count();
    gate_.charge_endpoint_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
    last_tick_ = now;
  }

  // Drops a round whose deadline and grace have both passed, and tells the proposer nothing.
  // Rounds in phases other than admitted and verified are left alone.
  void expire_round(std::uint64_t now_ms) {
    const auto& out = gate_.outstanding();
    if (!out) return;
    const auto phase = gate_.phase();
    if (phase != GatePhase::admitted && phase != GatePhase::verified) return;
    // The sum stops at the largest value, so a deadline close to it cannot wrap round to a small
    // limit and expire at once.
    const std::uint64_t limit = out->deadline_ms > std::numeric_limits<std::uint64_t>::max() -
                                                       vd::ROUND_GRACE_MS
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : out->deadline_ms + vd::ROUND_GRACE_MS;
    if (now_ms < limit) return;
    // Taken before the round is abandoned, because out refers to the gate's own record of it.
    const auto round = std::to_string(out->round);
    gate_.abandon_outstanding();
    log(Level::Info, texts::kEventRoundExpired, {{"round", round}});
  }

  // Carries the hash of the prefix as committed at the moment of the call, so the proposer can
  // compare it with its own. The round is left empty when the frame could not be read well enough
  // to name one.
  vd::RejectionFrame rejection(neg::FrameRejectReason code, std::optional<std::uint64_t> round) const {
    return vd::RejectionFrame{session_, code, round, gate_.committed_prefix_hash()};
  }

  // Frames by value: a temporary bound to a coroutine's reference does not live through its waits.
  awaitable<std::optional<ServeEndReason>> send_or_end(vd::RejectionFrame f) {
    const bool sent = co_await send_serialized(wire_, f, config_.offer_timeout);
    std::optional<ServeEndReason> end;
    if (!sent) end = ending(Kind::wire_failure, texts::kSendRejection);
    co_return end;
  }
  awaitable<std::optional<ServeEndReason>> send_or_end(vd::CancelRoundFrame f) {
    const bool sent = co_await send_serialized(wire_, f, config_.offer_timeout);
    std::optional<ServeEndReason> end;
    if (!sent) end = ending(Kind::wire_failure, texts::kSendCancel);
    co_return end;
  }

  // The gate judges the frame and gives one of three answers: a rejection, a round cancel or an
  // admission. The first two are sent back as they are, while an admission goes straight on to the
  // engine.
  awaitable<std::optional<ServeEndReason>> on_request(const boost::json::value& frame) {
    const std::uint64_t now_ms = unix_ms_now();
    auto verdict = gate_.admit_verify_drafts(frame, now_ms, now_ms, wire_.inner().remote_peer_id());
    if (auto* reject = std::get_if<vd::RejectionFrame>(&verdict)) {
      // These two codes end the session with the code as the reason. Every other rejection is
      // answered and the loop goes on.
      if (reject->code == neg::FrameRejectReason::cancelled_by_peer ||
          reject->code == neg::FrameRejectReason::profile_mismatch) {
        // The session ends either way; whether the proposer read why does not matter.
        (void)co_await send_serialized(wire_, *reject, config_.offer_timeout);
        co_return ServeEndReason::frame(reject->code);
      }
      co_return co_await send_or_end(*reject);
    }
    if (auto* cancel = std::get_if<vd::CancelRoundFrame>(&verdict)) {
      co_return co_await send_or_end(*cancel);
    }
    // Only the round number is read here; verify_round takes the window from the gate's
    // outstanding round.
    const auto& admitted = std::get<vd::Admitted>(verdict);
    log(Level::Info, texts::kEventRoundAdmitted, {{"round", std::to_string(admitted.round)}});
    co_return co_await verify_round();
  }

  // Takes the outstanding round through the engine, the gate, signing and sending, in that order.
  // An engine, signing or send failure ends the session, while a missed deadline only costs the
  // round.
  awaitable<std::optional<ServeEndReason>> verify_round() {
    const std::uint64_t t = unix_ms_now();
    // Cleared for each round, so that a pass without a complete measurement cannot report the
    // times of the one before.
    timing_->started_ms = 0;
    timing_->finished_ms = 0;
    if (!gate_.dispatch_ready()) co_return std::nullopt;
    const auto& out = *gate_.outstanding();
    // The clock was read again for this check, and here the deadline holds without grace: no
    // engine work starts at or after it.
    if (t >= out.deadline_ms) {
      // Built before the round is abandoned, since out refers to the gate's record and the frame
      // needs the round number from it.
      const auto frame = rejection(neg::FrameRejectReason::deadline_exceeded, out.round);
      gate_.abandon_outstanding();
      co_return co_await send_or_end(frame);
    }
    // Copies, because out must not be used once the gate has completed or dropped the round, and
    // the window's size is still needed for the error text below.
    const auto window = out.window_tokens;
    const auto round = out.round;
    // No frame is read while the engine works.
    auto outcome = co_await engine_.verify_window(window, config_.generation_params);
    // The round is dropped first, so the end report shows the gate without it.
    if (!outcome) {
      gate_.abandon_outstanding();
      co_return engine_failed(runtime_error_code(outcome.error()));
    }
    // Hands the gate the count of accepted drafts and the engine's next token. For a window of 8 a
    // count of 8 is the highest that makes sense, with the next token following the full window.
    auto result = gate_.complete_dispatch(outcome->accepted, outcome->next, verify_pass_ms(*timing_));
    if (!result) {
      // An engine that claims more than the window held answered nonsense; the gate has dropped
      // the round.
      const auto bad = RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
          fmt::format(texts::kOverAccepted, outcome->accepted, window.size()));
      co_return engine_failed(runtime_error_code(bad));
    }
    // Signing comes after the gate has filled in the result, and nothing but the signature is
    // written to it afterwards. Set further fields before this call.
    auto signature = vd::sign_verify_drafts_result(*result, config_.signing_key);
    if (!signature) {
      const auto why = fmt::format(texts::kSignFailedWhy, signature.error().to_string());
      log(Level::Error, texts::kEventSignFailed, {{"why", why}});
      co_return ending(Kind::engine_error, texts::kSignFailed);
    }
    result->signature = std::move(*signature);
    log(Level::Info, texts::kEventRoundVerified,
        {{"round", std::to_string(round)},
         {"accepted_len", std::to_string(result->accepted_prefix_len)},
         {"verify_pass_ms", std::to_string(result->verify_pass_ms)}});
    if (!co_await wire_.send_json(boost::json::value(result->to_json()), config_.offer_timeout)) {
      co_return ending(Kind::wire_failure, texts::kSendResult);
    }
    co_return std::nullopt;
  }

  // The same code goes into the log and into the end reason, so the two can be matched.
  ServeEndReason engine_failed(std::string_view code) {
    log(Level::Error, texts::kEventEngineFailed, {{"kind", code}});
    return ending(Kind::engine_error, code);
  }

  // A commit that fails parsing or the strict schema is refused without a round number and never
  // reaches the gate. Otherwise the gate applies it and the answer, if there is one, is sent back.
  awaitable<std::optional<ServeEndReason>> on_commit(const boost::json::value& frame) {
    auto commit = vd::WirePrefixCommit::from_json(frame);
    if (!commit || !commit->passes_strict_carrier_schema()) {
      co_return co_await send_or_end(rejection(neg::FrameRejectReason::bad_frame, std::nullopt));
    }
    auto verdict = gate_.apply_prefix_commit(commit->to_commit_prefix());
    std::optional<ServeEndReason> end;
    if (auto* done = std::get_if<vd::Committed>(&verdict)) {
      log(Level::Info, texts::kEventRoundCommitted,
          {{"round", std::to_string(done->round)},
           {"tokens", std::to_string(commit->accepted_token_ids.size())}});
    } else if (auto* cancel = std::get_if<vd::CancelRoundFrame>(&verdict)) {
      end = co_await send_or_end(*cancel);
    } else if (auto* reject = std::get_if<vd::RejectionFrame>(&verdict)) {
      end = co_await send_or_end(*reject);
    }
    // A failed send takes precedence over poison as the reported reason.
    if (end) co_return end;
    // Checked here and not left to the next pass, after the cancel or rejection has been sent, so
    // the proposer is answered before the session is torn down.
    if (const auto& poison = gate_.poison()) co_return ending(Kind::torn_down, *poison);
    co_return std::nullopt;
  }

  PrefacedWire<QuicVerifyWire>& wire_;
  const VerifyDraftsServeConfig& config_;
  vd::VerifyDraftsGate gate_;
  // Must stay declared before engine_, whose constructor argument it is.
  std::shared_ptr<PassTiming> timing_;
  TimingEngine engine_;
  const Telemetry& telemetry_;
  std::string session_;
  SteadyClock::time_point last_tick_;
  SteadyClock::time_point last_frame_;
};

}  // namespace

// The finish time is recorded for failed answers too. Both times come from the wall clock, so
// their difference can be negative; verify_pass_ms deals with that.
awaitable<std::expected<VerifyOutcome, RuntimeError>> TimingEngine::verify_window(
    std::vector<std::uint32_t> window, GenerationParams params) {
  timing_->started_ms = unix_ms_now();
  auto answer = co_await inner_->verify_window(std::move(window), params);
  timing_->finished_ms = unix_ms_now();
  co_return answer;
}

// Times of 1000 and 1450 give 450. A start without a finish leaves the finish at 0, below the
// start, and so gives 0, as does a clock that was set back.
std::uint32_t verify_pass_ms(const PassTiming& timing) {
  const std::uint64_t started = timing.started_ms;
  const std::uint64_t finished = timing.finished_ms;
  if (started == 0 || started > finished) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(finished - started, std::numeric_limits<std::uint32_t>::max()));
}

// An object with both members is taken as a request, because that test comes first. Nothing else
// is checked here; the handlers validate the content.
FamilyFrameKind demux_family_frame(const boost::json::value& v) {
  if (!v.is_object()) return FamilyFrameKind::Other;
  const auto& o = v.as_object();
  if (o.contains("window_tokens")) return FamilyFrameKind::Request;
  if (o.contains("accepted_token_ids")) return FamilyFrameKind::Commit;
  return FamilyFrameKind::Other;
}

// The frame is held by reference across the wait, so the caller must keep it alive until this is
// awaited to the end.
awaitable<bool> send_serialized(PrefacedWire<QuicVerifyWire>& wire,
                                const corvane_session::verifydrafts::RejectionFrame& frame,
                                Duration timeout) {
  co_return (co_await wire.send_json(boost::json::value(frame.to_json()), timeout)).has_value();
}

awaitable<bool> send_serialized(PrefacedWire<QuicVerifyWire>& wire,
                                const corvane_session::verifydrafts::CancelRoundFrame& frame,
                                Duration timeout) {
  co_return (co_await wire.send_json(boost::json::value(frame.to_json()), timeout)).has_value();
}

// Indexes the table by the enum's value, so the table needs an entry for each kind, in the order
// of the enum.
std::string_view runtime_error_code(const RuntimeError& error) {
  return texts::kRuntimeCodes[static_cast<std::size_t>(error.kind())];
}

// The wire and config are taken by value because the loop keeps references to them: they live in
// this coroutine's frame until the session is over.
awaitable<VerifyDraftsServeReport> serve_verifydrafts_session_with_pin(
    PrefacedWire<QuicVerifyWire> wire, VerifyDraftsServeConfig config,
    std::optional<AdmittedPinCarrier> pin, std::shared_ptr<BatchVerifyEngine> engine,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  VerifyDraftsServeReport report;
  auto accepted = co_await run_offer_phase(wire, config, pin, *telemetry, report);
  // The offer phase has already written the reason into the report.
  if (!accepted) co_return report;

  vd::GateConfig gc{
      config.generation_params,
      accepted->session_id,
      config.profile_id,
      accepted->params_hash,
      std::string(corvane_session::GENESIS_PREFIX_HASH),
      corvane_identity::installation::installation_id_for(config.signing_key.public_key()),
      config.engine,
      accepted->proposer_key,
      accepted->budget,
      config.session_expires_at_ms,
      1,
      // A failed commit counts against the proposer only where the transport proved who it is.
      wire.inner().authenticated() ? vd::PeerProof::proven : vd::PeerProof::claimed};
  auto gate = vd::VerifyDraftsGate::create(std::move(gc));
  // The accept has been sent by now, so the report can show an accepted session that ended as
  // misconfigured.
  if (!gate) {
    report.reason = ending(Kind::misconfigured, gate.error().to_string());
    co_return report;
  }
  // Tells the gate about the sequence number and nonce the pin carrier has used, before any round
  // frame is read, so that they count as spent in this session.
  if (pin) {
    vd::GatePreStateSeed seed;
    seed.sender_seqs = {{pin->sender, pin->seq}};
    seed.seen_nonces = {pin->nonce};
    gate->seed_pre_state(seed);
  }

  RoundLoop loop(wire, config, std::move(*gate), std::move(engine), *telemetry);
  report.reason = co_await loop.run();
  // The gate belongs to the loop, so its final figures are copied into the report while the loop
  // is still alive.
  const auto& g = loop.gate();
  report.prefix_hash = g.committed_prefix_hash();
  report.last_admitted_round = g.last_admitted_round();
  report.last_committed_round = g.last_committed_round();
  report.tokens_used = g.tokens_used();
  report.endpoint_ms_used = g.endpoint_ms_used();
  report.final_phase = g.phase();
  const auto rounds = std::to_string(report.last_committed_round);
  const auto tokens = std::to_string(report.tokens_used);
  telemetry->log(Level::Info, texts::kEventSessionEnded,
                 {{"session", report.session_id},
                  {"reason", report.reason.name()},
                  {"rounds", rounds},
                  {"tokens", tokens}});
  co_return report;
}

}  // namespace corvane_node::verifydrafts
