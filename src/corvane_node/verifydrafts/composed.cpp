/*
 * Runs one accept loop that serves two kinds of session from a single inbox. A session taken from
 * the inbox becomes a task that claims an admission slot, waits for the first frame and picks a
 * path by its type: a typed message goes to plain serving, free JSON to verify-drafts. The
 * verify-drafts path checks the family lease, then an optional pin carrier, and only then asks for
 * an engine, so a refused peer costs no engine work. The tasks share one const context, while the
 * lease roster has its own mutex. On stop the loop shuts the inbox down, then waits for running
 * tasks.
 */
#include "corvane_node/verifydrafts/composed.hpp"

#include <algorithm>

#include "corvane_eligibility/lease.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_node/verifydrafts/texts.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "platform/async/race.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_node::verifydrafts {

namespace {

// No time limit on the inbox: the stop signal is raced against it.
constexpr serving::Duration kUntilClosed = serving::Duration::max();

namespace msg = corvane_transport::message;
namespace stexts = corvane_node::serving_texts;
using corvane_telemetry::Level;
using corvane_telemetry::Telemetry;
using corvane_transport::error::TransportError;
using SteadyClock = std::chrono::steady_clock;

// What every session task of one composed loop shares.
struct Composed {
  FamilyServing family;
  std::string profile_id;
  corvane_identity::installation::InstallationIdentity identity;
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  std::shared_ptr<Telemetry> telemetry;
  serving::LeasePolicy policy;
};

void log_peer(const Telemetry& t, Level level, std::string_view event, std::string_view peer,
              std::string_view reason) {
  t.log(level, event, {{"peer", peer}, {"reason", reason}});
}

void log_code(const Telemetry& t, Level level, std::string_view code) {
  t.log(level, stexts::kEventSessionEnded, {{"code", code}});
}

// The verify-drafts path of a session whose first frame was free JSON.
awaitable<void> serve_family(QuicVerifyWire wire, boost::json::value first, const Composed& ctx) {
  // The context is borrowed: session_task keeps the shared_ptr in its own frame until this
  // coroutine has ended.
  const Telemetry& t = *ctx.telemetry;
  const std::string peer = wire.remote_peer_id();
  const auto& settings = ctx.family.config;

  // The offer frame comes back unjudged in opening->offer_frame and goes on to the session
  // together with the wire, once the lease and the pin carrier have passed.
  auto opening = co_await read_session_open(wire, std::move(first), settings.offer_timeout);
  if (!opening) {
    using K = SessionOpenError::Kind;
    switch (opening.error().kind()) {
      case K::BadLeaseCarrier:
        // Index 1 is the value of FamilyLeaseRefusal::InvalidLease, so an unreadable carrier is
        // logged with the same word as a lease that fails validation.
        log_peer(t, Level::Warn, texts::kEventFamilyRefused, peer, texts::kLeaseRefusals[1]);
        break;
      case K::BadPinCarrier:
      case K::OutOfOrder:
        log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kBadFrame);
        break;
      case K::PinCarrierTooLarge:
        log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kPayloadTooLarge);
        break;
      case K::Timeout:
        log_code(t, Level::Info, texts::kOfferTimeout);
        break;
      case K::Wire:
        log_code(t, Level::Info, texts::kWireFailure);
        break;
    }
    co_return;
  }

  // A view into opening, which stays in this frame; a session that brought no lease can still pass
  // through the roster.
  std::optional<std::string_view> presented;
  if (opening->lease) presented = *opening->lease;
  auto expiry = ctx.family.leases->lease_for(peer, presented, ctx.profile_id);
  if (!expiry) {
    log_peer(t, Level::Warn, texts::kEventFamilyRefused, peer, to_text(expiry.error()));
    co_return;
  }

  std::optional<AdmittedPinCarrier> admitted;
  std::optional<std::vector<std::uint32_t>> root;
  if (opening->pin_carrier) {
    const auto& carrier = *opening->pin_carrier;
    // A configured proposer key wins. Without one the key is derived from the peer ID, which ties
    // the carrier to the peer at the other end of this session.
    std::optional<platform::crypto::Ed25519VerifyingKey> key = settings.proposer_key;
    if (!key) {
      auto from_peer = verifying_key_from_peer_id(peer);
      if (!from_peer) {
        log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kBadFrame);
        co_return;
      }
      key = std::move(*from_peer);
    }
    // The hash covers this node's own generation parameters, so a failure here is logged as a
    // misconfiguration and not as a bad frame from the peer.
    auto hash = corvane_session::verifydrafts::batch_generation_params_hash(settings.generation_params);
    if (!hash) {
      log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kMisconfigured);
      co_return;
    }
    const std::uint64_t now = unix_ms_now();
    auto decision = admit_pin_carrier(carrier, peer, *key, ctx.profile_id, *hash,
                                      settings.refuse_content_carriage,
                                      settings.max_prompt_tokens, now, now);
    // Of the three refusals, this one is answered on the wire; malformed and expired carriers are
    // only logged. The send result is dropped because the session ends either way.
    if (auto* refused = std::get_if<PinRefused>(&decision)) {
      // The proposer learns why: the answer to its offer, given before the offer is read.
      const boost::json::value reject(
          neg::SessionReject{carrier.session_id, carrier.protocol_version, refused->reason}.to_json());
      (void)co_await wire.send_json(reject, settings.offer_timeout);
      log_peer(t, Level::Warn, texts::kEventPinRefused, peer, neg::wire_word(refused->reason));
      co_return;
    }
    if (std::holds_alternative<PinMalformed>(decision)) {
      log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kBadFrame);
      co_return;
    }
    if (std::holds_alternative<PinExpired>(decision)) {
      log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kDeadlineExceeded);
      co_return;
    }
    admitted = std::get<AdmittedPinCarrier>(std::move(decision));
    const auto tokens = std::to_string(admitted->prompt_tokens.size());
    const auto seq = std::to_string(admitted->seq);
    t.log(Level::Info, texts::kEventPinAdmitted, {{"peer", peer}, {"tokens", tokens}, {"seq", seq}});
    // A copy, since the engine source consumes the root while the admitted carrier still has to
    // reach the session with its tokens.
    root = admitted->prompt_tokens;
    // Reads the clock again just before the costly engine step. Reaching the expiry already counts
    // as expired: with expires_at_ms 5000, a clock at 4999 passes and one at 5000 is refused.
    if (unix_ms_now() >= admitted->expires_at_ms) {
      log_peer(t, Level::Warn, texts::kEventPinRefused, peer, texts::kDeadlineExceeded);
      co_return;
    }
  }

  // Without a pin carrier the root is still nullopt here, which makes a Capi source fall back to
  // its pinned prompt.
  auto engine = co_await ctx.family.engines->engine_for_root(std::move(root));
  if (!engine) {
    log_peer(t, Level::Warn, texts::kEventFamilyRefused, peer, texts::kEngineUnavailable);
    co_return;
  }
  // The settings are shared by the sessions of this loop, so each one changes its own copy: the
  // capabilities come from the engine it really got, the expiry from its lease.
  VerifyDraftsServeConfig session_settings = settings;
  session_settings.engine = (*engine)->capabilities();
  session_settings.session_expires_at_ms = *expiry;
  (void)co_await serve_verifydrafts_session_with_pin(
      PrefacedWire<QuicVerifyWire>(std::move(wire), std::move(opening->offer_frame)),
      std::move(session_settings), std::move(admitted), std::move(*engine), ctx.telemetry);
}

awaitable<void> session_task(Libp2pSession session, std::shared_ptr<const Composed> ctx,
                             serving::Admission admission) {
  const Telemetry& t = *ctx->telemetry;
  const std::string peer = session.remote();
  // The slot is claimed before anything is read, so a waiting peer counts against the limits. The
  // guard lives in this frame and holds the slot through either path.
  auto guard = admission.admit_session(peer);
  if (!guard) {
    log_peer(t, Level::Warn, stexts::kEventRefused, peer, guard.error());
    co_await serving::send_error(session, stexts::kOverloaded, guard.error());
    co_return;
  }
  auto first = co_await demux_first_frame(session, SteadyClock::now() + kComposedFirstFrameWait);
  if (!first) {
    log_code(t, Level::Info, texts::kFirstFrameTimeout);
    co_return;
  }
  // The variant has two alternatives, so whatever is not a typed message is free JSON and the
  // std::get further down cannot throw.
  if (auto* typed = std::get_if<msg::WireMessage>(&*first)) {
    const auto reason = co_await serving::serve_one_seeded(
        std::move(session), ctx->identity, ctx->executor, ctx->profile_id, ctx->policy, admission,
        t, std::move(*typed));
    log_code(t, Level::Warn, reason);
    co_return;
  }
  co_await serve_family(QuicVerifyWire::over_session(std::move(session)),
                        std::get<boost::json::value>(std::move(*first)), *ctx);
  // The wire has gone with the session's path; the guard goes last and frees the slot.
}

}  // namespace

// The enum value is the table index, from NoLease at 0 to PeerMismatch at 4. A new or reordered
// enumerator needs the same change in kLeaseRefusals.
std::string_view to_text(FamilyLeaseRefusal refusal) {
  return texts::kLeaseRefusals[static_cast<std::size_t>(refusal)];
}

// The first failing check decides the refusal, so the order shows in the logs: a lease with both a
// wrong profile and a wrong peer is reported as ProfileMismatch. Text that does not parse and a
// lease that fails verification both give InvalidLease.
std::expected<std::uint64_t, FamilyLeaseRefusal> validate_family_lease(
    const platform::crypto::Ed25519VerifyingKey& hub_key, std::string_view lease_text,
    std::string_view peer_id, std::string_view profile_id) {
  using R = FamilyLeaseRefusal;
  auto lease = corvane_eligibility::lease::EligibilityLease::from_wire(lease_text);
  if (!lease) return std::unexpected(R::InvalidLease);
  const auto now = platform::codec::format_rfc3339(std::chrono::system_clock::now());
  if (!lease->verify(hub_key, now)) return std::unexpected(R::InvalidLease);
  if (lease->model_profile_id != profile_id) return std::unexpected(R::ProfileMismatch);
  if (!lease->can_consume || lease->slots == 0) return std::unexpected(R::NoConsumeRight);
  if (lease->peer_id != peer_id) return std::unexpected(R::PeerMismatch);
  auto expires = platform::codec::parse_rfc3339(lease->expires_at);
  // A negative time must stop here, because the cast to unsigned below would turn it into an
  // expiry far in the future.
  if (!expires || expires->unix_seconds < 0) return std::unexpected(R::InvalidLease);
  // Seconds become milliseconds and the nanoseconds are cut, not rounded: 1700000000 s and
  // 250999999 ns give 1700000000250.
  return static_cast<std::uint64_t>(expires->unix_seconds) * 1000 + expires->nanos / 1'000'000;
}

std::expected<std::uint64_t, FamilyLeaseRefusal> RosterFamilyLeases::lease_for(
    std::string_view peer_id, std::optional<std::string_view> presented,
    std::string_view profile_id) const {
  // Copied out under the lock so that the signature check and parsing run without it and do not
  // hold up other sessions or put().
  std::optional<std::string> held;
  {
    std::lock_guard lock(roster_mutex_);
    if (auto it = roster_.find(peer_id); it != roster_.end()) held = it->second;
  }
  // A roster lease is final even when it fails: its refusal is returned and the presented lease is
  // not tried.
  if (held) return validate_family_lease(hub_key_, *held, peer_id, profile_id);
  // An empty lease, or one starting with the unverified marker, counts as none at all, so the
  // refusal is NoLease and not InvalidLease.
  if (presented && !presented->empty() && !presented->starts_with(texts::kUnverifiedLease)) {
    return validate_family_lease(hub_key_, *presented, peer_id, profile_id);
  }
  return std::unexpected(FamilyLeaseRefusal::NoLease);
}

// A replacement reaches later lookups only; a session already started keeps the expiry it was
// given.
void RosterFamilyLeases::put(std::string peer_id, std::string lease) {
  std::lock_guard lock(roster_mutex_);
  roster_.insert_or_assign(std::move(peer_id), std::move(lease));
}

std::size_t RosterFamilyLeases::len() const {
  std::lock_guard lock(roster_mutex_);
  return roster_.size();
}

awaitable<std::optional<FirstFrame>> demux_first_frame(Libp2pSession& session,
                                                       SteadyClock::time_point deadline) {
  // Whichever kind of frame comes first, as it comes; pings are answered inside and do not
  // extend the wait.
  const auto now = SteadyClock::now();
  // A deadline already reached ends the wait here, so recv_any is given a positive duration.
  if (now >= deadline) co_return std::nullopt;
  auto frame = co_await session.recv_any(deadline - now);
  if (!frame) co_return std::nullopt;
  co_return FirstFrame(std::move(*frame));
}

awaitable<void> serve_sessions_composed(
    FamilyServing family, std::string profile_id, serving::ServingInbox inbox,
    corvane_identity::installation::InstallationIdentity identity,
    std::shared_ptr<corvane_gateway::InferenceExecutor> executor,
    std::shared_ptr<Telemetry> telemetry, serving::StopSignal stop, serving::LeasePolicy policy) {
  const auto admission = serving::Admission::create(serving::kMaxSessions, serving::kMaxSessionsPerPeer);
  // Telemetry is copied while the other arguments are moved, because the loop itself goes on
  // logging with it.
  const auto ctx = std::make_shared<const Composed>(
      Composed{std::move(family), std::move(profile_id), std::move(identity), std::move(executor),
               telemetry, std::move(policy)});
  inbox.report_failures(corvane_telemetry::task_failure_log(telemetry));
  platform::async::TaskSet sessions(corvane_telemetry::task_failure_log(telemetry));
  for (;;) {
    // Both stop conditions are tested at the top of each round, so a stop already set when the
    // loop starts ends it before any session is taken.
    if (stop.get()) {
      telemetry->log(Level::Info, stexts::kEventStopped, {{"reason", texts::kShutdownSignal}});
      break;
    }
    if (stop.sender_gone()) {
      telemetry->log(Level::Warn, stexts::kEventStopped, {{"reason", stexts::kShutdownSenderDropped}});
      break;
    }
    // The next session or a change of the stop signal, whichever comes first.
    auto next = co_await platform::async::race(inbox.recv(kUntilClosed), stop.changed());
    // Only the stop signal fired. Its new value is not judged here: the next round does that, and
    // a change that does not mean stop just resumes the wait.
    if (!next.first) continue;
    // A session that arrived together with a stop change is still started, not dropped. A receive
    // error other than SessionClosed falls through both branches and the loop tries again.
    if (*next.first) {
      sessions.spawn(stexts::kTaskSession, session_task(std::move(**next.first), ctx, admission));
    } else if (!next.second && next.first->error().kind() == TransportError::Kind::SessionClosed) {
      // The inbox can deliver no more sessions: only the stop signal is left to wait for.
      (void)co_await stop.changed();
    }
  }
  // The inbox is shut down before the wait for running sessions, which may be long.
  co_await inbox.shutdown();
  // Sessions run to their own end, whatever the loop does meanwhile; the loop's task ends with
  // the last of them, and aborting it ends them too.
  co_await sessions.join_all();
}

}  // namespace corvane_node::verifydrafts
