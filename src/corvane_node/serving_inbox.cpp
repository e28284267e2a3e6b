// The serving inbox (direct and relayed accept tasks), the relay slot and the serving loop with
// its per-session tasks.
#include <fmt/core.h>

#include <vector>

#include "corvane_node/serving.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_node::serving {

namespace texts = serving_texts;
namespace msg = corvane_transport::message;
using corvane_telemetry::Level;
using corvane_transport::error::TransportError;
using platform::async::Sender;

// ---- relay slot

RelaySlot RelaySlot::empty() { return RelaySlot(std::make_shared<Held>()); }

awaitable<void> RelaySlot::put(std::optional<Reservation> reservation) const {
  auto held = co_await held_->lock();
  *held = std::move(reservation);
}

awaitable<std::optional<std::string>> RelaySlot::circuit_addr() const {
  auto held = co_await held_->lock();
  if (!*held || !(*held)->alive()) co_return std::nullopt;
  co_return fmt::format("{}/p2p-circuit/p2p/{}", (*held)->relay(), (*held)->local_peer());
}

// ---- inbox

struct ServingInbox::State {
  platform::async::Receiver<Libp2pSession> sessions;
  platform::async::AbortHandle direct;
  platform::async::AbortHandle relayed;

  explicit State(platform::async::Receiver<Libp2pSession> rx) : sessions(std::move(rx)) {}
  ~State() {
    // The accept tasks serve only this inbox; the direct one owns the listener, whose UDP port
    // is released as the task ends.
    direct.abort();
    relayed.abort();
  }
};

namespace {

awaitable<void> accept_direct(Libp2pListener listener, Sender<Libp2pSession> inbox) {
  while (!inbox.is_closed()) {
    auto session = co_await listener.accept(kAcceptPass);
    if (session) {
      if (!co_await inbox.send(std::move(*session))) co_return;
      continue;
    }
    if (session.error().kind() == TransportError::Kind::SessionClosed) co_return;
  }
}

awaitable<void> accept_relayed(RelaySlot slot, Sender<Libp2pSession> inbox) {
  while (!inbox.is_closed()) {
    std::optional<Libp2pSession> session;
    {
      // The slot stays locked for the pass: a replacement waits for at most one second.
      auto held = co_await slot.held()->lock();
      if (*held && (*held)->alive()) session = co_await (*held)->accept(kAcceptPass);
    }
    if (session) {
      if (!co_await inbox.send(std::move(*session))) co_return;
      continue;
    }
    co_await platform::async::sleep_for(kAcceptPass);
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
  state->direct = platform::async::spawn(accept_direct(std::move(listener), tx)).abort_handle();
  state->relayed = platform::async::spawn(accept_relayed(std::move(slot), std::move(tx))).abort_handle();
  return ServingInbox(std::move(state));
}

awaitable<std::expected<Libp2pSession, TransportError>> ServingInbox::recv(Duration timeout) {
  auto got = co_await platform::async::with_timeout(timeout, state_->sessions.recv());
  if (!got) co_return std::unexpected(TransportError::timeout());
  if (!*got) co_return std::unexpected(TransportError::session_closed());
  co_return std::move(**got);
}

// ---- serving loop

namespace {

// The session's first frame that is not an acknowledgement, all within the first-frame bound:
// acknowledging nothing, like pinging, holds nothing open.
awaitable<std::expected<WireMessage, TransportError>> first_frame(Libp2pSession& session) {
  const auto deadline = Clock::now() + kFirstFrameWait;
  std::expected<WireMessage, TransportError> got = std::unexpected(TransportError::timeout());
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    got = co_await session.recv(std::chrono::duration_cast<Duration>(deadline - now));
    if (!got || !std::holds_alternative<msg::ReceiptAck>(got->body)) break;
    got = std::unexpected(TransportError::timeout());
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
  std::vector<platform::async::JoinHandle<void>> sessions;
  for (;;) {
    if (stop.get()) break;
    if (!stop.has_changed()) {
      ctx->telemetry->log(Level::Warn, texts::kEventStopped,
                          {{"reason", texts::kShutdownSenderDropped}});
      break;
    }
    auto session = co_await inbox.recv(kAcceptPass);
    std::erase_if(sessions, [](const auto& h) { return h.is_finished(); });
    if (!session) continue;
    // Every place before admission taken: dropped at once, with no task of its own.
    auto arrival = admission.arrive(session->remote(), session->remote_address());
    if (!arrival) {
      ctx->telemetry->log(Level::Warn, texts::kEventRefused,
                          {{"peer", session->remote()}, {"reason", texts::kSessionLimit}});
      continue;
    }
    sessions.push_back(platform::async::spawn(
        session_task(std::move(*session), ctx, admission, std::move(*arrival))));
  }
  // Serving is over: no session outlives it, and the accept tasks end with the inbox.
  for (auto& s : sessions) s.abort();
  for (auto& s : sessions) (void)co_await s.join();
}

awaitable<void> serve_sessions_relayed(ServingContext context, Libp2pListener listener,
                                       RelaySlot slot, StopSignal stop) {
  auto inbox = ServingInbox::create(std::move(listener), std::move(slot));
  co_await serve_inbox(std::move(inbox), std::move(context), std::move(stop));
}

}  // namespace corvane_node::serving
