// The serving inbox (direct and relayed accept tasks), the relay slot and the serving loop with
// its per-session tasks.
#include <fmt/core.h>

#include <mutex>
#include <vector>

#include "corvane_node/serving.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/race.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_node::serving {

namespace texts = serving_texts;
namespace msg = corvane_transport::message;
using corvane_telemetry::Level;
using corvane_transport::error::TransportError;
using platform::async::Sender;

// ---- relay slot

RelaySlot RelaySlot::empty() {
  auto [tx, rx] = platform::async::watch(std::uint64_t{0});
  return RelaySlot(std::make_shared<Held>(),
                   std::make_shared<platform::async::WatchSender<std::uint64_t>>(std::move(tx)));
}

awaitable<void> RelaySlot::put(std::optional<Reservation> reservation) const {
  {
    auto held = co_await held_->lock();
    *held = std::move(reservation);
  }
  // Announced once the slot holds the new reservation: an accept looks again.
  changes_->send_modify([](std::uint64_t& v) { ++v; });
}

awaitable<std::optional<std::string>> RelaySlot::circuit_addr() const {
  auto held = co_await held_->lock();
  if (!*held || !(*held)->alive()) co_return std::nullopt;
  co_return fmt::format("{}/p2p-circuit/p2p/{}", (*held)->relay(), (*held)->local_peer());
}

platform::async::WatchReceiver<std::uint64_t> RelaySlot::changes() const {
  return changes_->subscribe();
}

// ---- inbox

struct ServingInbox::State {
  platform::async::Receiver<Libp2pSession> sessions;
  // Where the accept tasks' failures go once a serving loop has said; until then nowhere.
  std::shared_ptr<FailureSink> failures = std::make_shared<FailureSink>();
  // The accept tasks serve only this inbox; the direct one owns the listener, whose UDP port
  // is released as the task ends.
  platform::async::TaskSet accepts;

  explicit State(platform::async::Receiver<Libp2pSession> rx)
      : sessions(std::move(rx)),
        accepts([sink = failures](std::string_view task, const platform::async::JoinError& e) {
          sink->report(task, e);
        }) {}
};

void ServingInbox::FailureSink::report(std::string_view task,
                                       const platform::async::JoinError& error) {
  platform::async::TaskSet::FailureLog current;
  {
    std::lock_guard lock(mutex);
    current = log;
  }
  if (current) current(task, error);
}

namespace {

// No time limit: the accept tasks end when the inbox goes, which aborts them.
constexpr Duration kUntilClosed = Duration::max();

awaitable<void> accept_direct(Libp2pListener listener, Sender<Libp2pSession> inbox) {
  while (!inbox.is_closed()) {
    auto session = co_await listener.accept(kUntilClosed);
    if (session) {
      if (!co_await inbox.send(std::move(*session))) co_return;
      continue;
    }
    if (session.error().kind() == TransportError::Kind::SessionClosed) co_return;
  }
}

// Takes relayed sessions from whatever reservation the slot holds, without keeping the slot
// locked: every put announces itself on the slot's changes, which ends the wait, and the next
// round takes the new reservation. With no live reservation it waits for the next change.
awaitable<void> accept_relayed(RelaySlot slot, Sender<Libp2pSession> inbox) {
  using Acceptor = RelaySlot::Reservation::Acceptor;
  auto changes = slot.changes();
  while (!inbox.is_closed()) {
    std::optional<Acceptor> acceptor;
    {
      auto held = co_await slot.held()->lock();
      changes.mark_unchanged();
      if (*held && (*held)->alive()) acceptor = (*held)->acceptor();
    }
    std::optional<Libp2pSession> session;
    bool wait_for_change = true;
    if (acceptor) {
      auto accepted = co_await platform::async::race(acceptor->accept(), changes.changed());
      if (accepted.second && !*accepted.second) co_return;  // the slot itself is gone
      if (accepted.first) session = std::move(*accepted.first);
      // A change: look again at once. Otherwise the reservation has no more to give.
      wait_for_change = !accepted.second.has_value();
    }
    acceptor.reset();  // a replaced reservation goes with it
    if (session) {
      if (!co_await inbox.send(std::move(*session))) co_return;
      continue;
    }
    if (wait_for_change) {
      auto changed = co_await changes.changed();
      if (!changed) co_return;
    }
  }
}

}  // namespace

ServingInbox::ServingInbox(std::unique_ptr<State> s) : state_(std::move(s)) {}
ServingInbox::~ServingInbox() = default;
ServingInbox::ServingInbox(ServingInbox&&) noexcept = default;
ServingInbox& ServingInbox::operator=(ServingInbox&&) noexcept = default;

ServingInbox ServingInbox::create(Libp2pListener listener, RelaySlot slot) {
  auto [tx, rx] = platform::async::channel<Libp2pSession>(kInboxCapacity);
  auto state = std::make_unique<State>(std::move(rx));
  state->accepts.spawn(texts::kTaskAcceptDirect, accept_direct(std::move(listener), tx));
  state->accepts.spawn(texts::kTaskAcceptRelayed, accept_relayed(std::move(slot), std::move(tx)));
  return ServingInbox(std::move(state));
}

awaitable<std::expected<Libp2pSession, TransportError>> ServingInbox::recv(Duration timeout) {
  auto got = co_await platform::async::with_timeout(timeout, state_->sessions.recv());
  if (!got) co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
  if (!*got) co_return std::unexpected(TransportError::make<TransportError::Kind::SessionClosed>());
  co_return std::move(**got);
}

void ServingInbox::report_failures(platform::async::TaskSet::FailureLog log) {
  std::lock_guard lock(state_->failures->mutex);
  state_->failures->log = std::move(log);
}

awaitable<void> ServingInbox::shutdown() {
  return state_->accepts.shutdown();
}

// ---- serving loop

namespace {

// The session's first frame that is not an acknowledgement, all within the first-frame bound:
// acknowledging nothing, like pinging, holds nothing open.
awaitable<std::expected<WireMessage, TransportError>> first_frame(Libp2pSession& session) {
  const auto deadline = Clock::now() + kFirstFrameWait;
  std::expected<WireMessage, TransportError> got =
      std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    got = co_await session.recv(std::chrono::duration_cast<Duration>(deadline - now));
    if (!got || !std::holds_alternative<msg::ReceiptAck>(got->body)) break;
    got = std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
  }
  co_return got;
}

awaitable<void> session_task(Libp2pSession session, std::shared_ptr<const ServingContext> ctx,
                             Admission admission, Arrival arrival) {
  const std::string peer = session.remote();
  const auto& telemetry = *ctx->telemetry;
  session.bound_pending(kServingPending);
  if (const auto over = arrival.refusal()) {
    const std::string code(*over);
    telemetry.log(Level::Warn, texts::kEventRefused, {{"peer", peer}, {"reason", code}});
    co_await send_error(session, texts::kOverloaded, code, kRefusalSendLimit);
    co_return;
  }
  auto first = co_await first_frame(session);
  if (!first) {
    telemetry.log(Level::Warn, texts::kEventFirstFrameTimeout, {{"peer", peer}});
    co_return;
  }
  // Only a request with a lease bound to this peer waits for a slot; anything else is
  // answered by the serving checks (a refusal) without taking one.
  std::optional<std::uint8_t> weight;
  const auto* request = std::get_if<msg::InferenceRequest>(&first->body);
  if (request) {
    if (auto lease = ctx->policy.check(request->capability_token, ctx->profile_id, peer))
      weight = lease->queue_weight;
  }
  std::optional<SessionGuard> guard;
  if (weight) {
    auto admitted = co_await admission.admit_session_fair(peer, *weight, kQueueWait);
    if (!admitted) {
      const std::string code(admitted.error());
      telemetry.log(Level::Warn, texts::kEventRefused, {{"peer", peer}, {"reason", code}});
      co_await send_error(session, texts::kOverloaded, code);
      co_return;
    }
    // The slot stands in for the arrival's place from here on.
    { auto gone = std::move(arrival); }
    guard.emplace(std::move(admitted->guard));
    if (admitted->queue_position) {
      WireMessage accepted{msg::Accepted{request->request_id, *admitted->queue_position, 0}};
      (void)co_await session.send(accepted, kSendLimit);
      const auto w = std::to_string(*weight);
      telemetry.log(Level::Info, texts::kEventAcceptedAfterWait, {{"peer", peer}, {"weight", w}});
    }
  }
  std::optional<WireMessage> seed = std::move(*first);
  auto identity = ctx->identity;
  auto executor = ctx->executor;
  auto profile = ctx->profile_id;
  const auto reason =
      co_await serve_one_seeded(std::move(session), std::move(identity), std::move(executor),
                                std::move(profile), ctx->policy, admission, telemetry, std::move(seed));
  telemetry.log(Level::Warn, texts::kEventSessionEnded, {{"code", reason}});
  // The guard goes last: the slot is free once the session is over.
}

}  // namespace

awaitable<void> serve_inbox(ServingInbox inbox, ServingContext context, StopSignal stop) {
  const auto admission = Admission::create(kMaxSessions, kMaxSessionsPerPeer);
  const auto ctx = std::make_shared<const ServingContext>(std::move(context));
  inbox.report_failures(corvane_telemetry::task_failure_log(ctx->telemetry));
  platform::async::TaskSet sessions(corvane_telemetry::task_failure_log(ctx->telemetry));
  for (;;) {
    if (stop.get()) break;
    if (!stop.has_changed()) {
      ctx->telemetry->log(Level::Warn, texts::kEventStopped,
                          {{"reason", texts::kShutdownSenderDropped}});
      break;
    }
    // The next session or a change of the stop signal, whichever comes first.
    auto next = co_await platform::async::race(inbox.recv(kUntilClosed), stop.changed());
    if (!next.first) continue;
    if (*next.first) {
      auto& session = **next.first;
      // Every place before admission taken: dropped at once, with no task of its own.
      auto arrival = admission.arrive(session.remote(), session.remote_address());
      if (!arrival) {
        ctx->telemetry->log(Level::Warn, texts::kEventRefused,
                            {{"peer", session.remote()}, {"reason", texts::kSessionLimit}});
        continue;
      }
      sessions.spawn(texts::kTaskSession,
                     session_task(std::move(session), ctx, admission, std::move(*arrival)));
    } else if (!next.second && next.first->error().kind() == TransportError::Kind::SessionClosed) {
      // The inbox can deliver no more sessions: only the stop signal is left to wait for.
      (void)co_await stop.changed();
    }
  }
  // Serving is over: no session outlives it, and the accept tasks end with the inbox.
  co_await sessions.shutdown();
  co_await inbox.shutdown();
}

awaitable<void> serve_sessions_relayed(ServingContext context, Libp2pListener listener,
                                       RelaySlot slot, StopSignal stop) {
  auto inbox = ServingInbox::create(std::move(listener), std::move(slot));
  co_await serve_inbox(std::move(inbox), std::move(context), std::move(stop));
}

}  // namespace corvane_node::serving
