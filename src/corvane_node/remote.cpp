/*
 * Runs an inference request on another peer and turns its answer frames into gateway events. The
 * executor takes the pooled session or dials one, direct addresses before relay circuits, sends
 * the request and hands the session to a stream. Each read of the stream takes one frame, feeds
 * the timeline and the limits, and yields one event. A run that ends well has its receipt
 * countersigned and stashed and its session given back for reuse; a failed run drops the session.
 * Executor and streams share the session slot, the stash and the probe tasks through shared
 * pointers.
 */
#include "corvane_node/remote.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "corvane_node/receipt_wire.hpp"
#include "corvane_node/remote_texts.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_node::remote {
namespace {

namespace texts = remote_texts;
namespace msg = corvane_transport::message;
namespace lb = corvane_transport::libp2p_backend;
using corvane_gateway::ExecutorError;
using corvane_gateway::ExecutorEvent;
using corvane_gateway::FinishReason;
using corvane_transport::observe::CompletionOutcome;
using std::chrono::steady_clock;

constexpr auto kDirectBudget = std::chrono::seconds(5);
constexpr auto kRelayBudget = std::chrono::seconds(10);
constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr auto kAckTimeout = std::chrono::seconds(2);
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr std::size_t kProbeRounds = 3;
// While a request is in flight the peer is pinged every second and given up after three
// seconds without an acknowledgement: a serving peer that dies is noticed in seconds.
constexpr platform::quic::Liveness kInFlight{std::chrono::seconds(1), std::chrono::seconds(3)};
// How long a peer that could not be dialed anywhere is not dialed again.
constexpr auto kDialBackoff = std::chrono::seconds(10);
// The serving side's clamps and its longest queue wait, which an honest stream stays within.
constexpr std::uint32_t kServedMaxTokens = 2048;
constexpr std::uint32_t kServedMinDeadlineMs = 1000;
constexpr std::uint32_t kServedMaxDeadlineMs = 120000;
constexpr auto kServedQueueWait = std::chrono::seconds(10);
constexpr auto kStreamSlack = std::chrono::seconds(20);

// Fractional milliseconds, and 0 when the second time lies before the first, so that no negative
// duration reaches the metrics.
double ms_between(steady_clock::time_point from, steady_clock::time_point to) {
  const double ms = std::chrono::duration<double, std::milli>(to - from).count();
  return ms < 0 ? 0 : ms;
}

void print_stderr(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Peer metrics write SQLite: they run on the blocking pool, never on a run-time thread.
// Arguments are taken by reference and every job is a named value: temporaries inside a
// co_await expression are not safe with the compilers we build with.
boost::asio::awaitable<void> record_failure(const std::shared_ptr<measure::PeerMetrics>& metrics,
                                            const std::string& peer, std::string_view stage) {
  if (!metrics) co_return;
  // The job owns copies of the metrics pointer and the peer name because it runs on another
  // thread. The stage stays a view, so its text must outlive the job, as the constants passed here
  // do.
  auto job = [metrics, peer, stage] { metrics->record_failure(peer, stage); };
  co_await platform::async::blocking(std::move(job));
}

// Stores the session when the slot is free and empty; otherwise the session is dropped.
void return_to_slot(Libp2pSession session, SessionSlot& slot) {
  // Never waits: if the slot is locked or already holds a session, this one is destroyed on
  // return. When two streams end together, at most one session is pooled.
  auto guard = slot.try_lock();
  if (guard && !(**guard).has_value()) (**guard).emplace(std::move(session));
}

// Measures the round trip before pooling the session, so one that fails the probe is counted as a
// failure and destroyed, never offered to a request. Parameters are taken by value because the
// task goes on after the stream that spawned it is done.
boost::asio::awaitable<void> probe_and_return(Libp2pSession session, SessionSlotPtr slot,
                                              std::shared_ptr<measure::PeerMetrics> metrics,
                                              std::string peer) {
  auto stats = co_await session.measure_rtt(kProbeRounds, kProbeTimeout);
  if (!stats) {
    co_await record_failure(metrics, peer, texts::kStageRttProbe);
    co_return;
  }
  // Pooled first: a request arriving meanwhile need not wait for the metrics write.
  return_to_slot(std::move(session), *slot);
  auto job = [metrics, peer, s = *stats] { metrics->record_rtt(peer, s); };
  co_await platform::async::blocking(std::move(job));
}

// Without usage this gives four zeros, which fit only a receipt signed for no usage at all.
receipt_wire::UsageCounts counts_of(const std::optional<corvane_transport::observe::CompletionUsage>& u) {
  if (!u) return {};
  // The wire carries whole milliseconds: the doubles hold them exactly.
  return {u->prompt_tokens, u->completion_tokens, static_cast<std::uint32_t>(u->prefill_ms),
          static_cast<std::uint32_t>(u->decode_ms)};
}

// One answer being read. The stream owns its session until fail or terminal empties session_ and
// sets finished_; from then on next yields nullopt. Only terminal gives the session back for
// reuse, so a stream destroyed midway takes its session with it. Two deadlines run side by side:
// wall_by_ is fixed at the start, while progress_by_ moves on with each token, each usage frame
// and the first acceptance.
class RemoteStream final : public corvane_gateway::EventStream {
 public:
  RemoteStream(Libp2pSession session, SessionSlotPtr slot, StreamContext context)
      : session_(std::move(session)),
        slot_(std::move(slot)),
        context_(std::move(context)),
        progress_by_(context_.start + context_.limits.no_progress),
        wall_by_(context_.start + context_.limits.wall) {
    // Covers a session handed straight to stream_events as well; execute has already set the same
    // liveness before sending.
    session_->set_liveness(kInFlight);
  }

  boost::asio::awaitable<std::optional<ExecutorEvent>> next() override {
    if (finished_ || !session_) co_return std::nullopt;
    const auto by = std::min(progress_by_, wall_by_);
    const auto now = steady_clock::now();
    // Starts out as a timeout, so a deadline that has already passed takes the same path as a read
    // that ran out of time, and recv is never given a zero or negative wait.
    std::expected<msg::WireMessage, TransportError> received =
        std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    if (now < by) received = co_await session_->recv(by - now);
    if (!received) {
      const auto error = received.error().to_string();
      // Past the request's own deadline the stream has a name of its own for how it ended.
      const bool overtime = steady_clock::now() >= wall_by_;
      print_stderr(fmt::format(texts::kReadFailed, error));
      const auto code = overtime ? texts::kCodeStreamDeadline : texts::kCodeTransport;
      const auto outcome = CompletionOutcome::failed(std::string(code));
      // The failure paths write the observation before calling fail, so the metrics already hold
      // the run when the consumer sees the error.
      co_await finalize(outcome);
      co_await record_failure(context_.metrics, context_.peer_id, texts::kStageStreamRead);
      co_return fail(std::string(code), false, error);
    }
    // Taken out of the frame here because the event made from it carries only the finish reason.
    std::optional<msg::JobReceipt> receipt;
    if (auto* done = std::get_if<msg::Completed>(&received->body); done && done->job_receipt)
      receipt = done->job_receipt;
    auto result = frame_to_event(*received);
    if (std::holds_alternative<Ignore>(result)) {
      // The peer sent something no answer starts with: the consumer must not mistake the end
      // of the stream for a finished run.
      const auto outcome = CompletionOutcome::failed(std::string(texts::kCodeConnectionClosed));
      co_await finalize(outcome);
      co_return fail(std::string(texts::kCodeConnectionClosed), false);
    }
    // The peer's message goes to the log only; the consumer gets the code and the retry hint.
    if (auto* refusal = std::get_if<msg::StreamError>(&result)) {
      print_stderr(fmt::format(texts::kPeerRefused, refusal->code, refusal->message));
      const auto outcome = CompletionOutcome::failed(refusal->code);
      co_await finalize(outcome);
      co_return fail(refusal->code, refusal->retryable_peer_hint);
    }
    auto event = std::get<ExecutorEvent>(std::move(result));
    if (std::holds_alternative<corvane_gateway::TokenEvent>(event)) {
      // The frame is counted before the check, so with a budget of 64 the 65th token frame ends
      // the run and is not delivered.
      timeline_.on_token();
      // Each frame carries at least one token: more frames than the budget is no honest run.
      if (timeline_.token_deltas > context_.limits.max_tokens) {
        print_stderr(fmt::format(texts::kStreamLimit, texts::kCodeOverBudget));
        const auto outcome = CompletionOutcome::failed(std::string(texts::kCodeOverBudget));
        co_await finalize(outcome);
        co_return fail(std::string(texts::kCodeOverBudget), false);
      }
      progress_by_ = steady_clock::now() + context_.limits.no_progress;
    } else if (auto* usage = std::get_if<corvane_gateway::UsageEvent>(&event)) {
      // Kept for the metrics and for checking the receipt. A later usage frame replaces an earlier
      // one, so the last one sent is what the receipt must match.
      timeline_.usage = corvane_transport::observe::CompletionUsage{
          usage->prompt_tokens, usage->completion_tokens, usage->prefill_ms, usage->decode_ms};
      progress_by_ = steady_clock::now() + context_.limits.no_progress;
    } else if (std::holds_alternative<corvane_gateway::AcceptedEvent>(event)) {
      // Let in after a wait: the run starts now. Said again, it is no news.
      if (!accepted_) progress_by_ = steady_clock::now() + context_.limits.no_progress;
      accepted_ = true;
    } else if (auto* error = std::get_if<corvane_gateway::ErrorEvent>(&event)) {
      // Reached when the peer reports completion with "error" or an unknown word. It goes through
      // fail like a broken read, so the session is not reused.
      const auto outcome = CompletionOutcome::failed(error->code);
      co_await finalize(outcome);
      co_return fail(error->code, error->retryable);
    } else if (auto* done = std::get_if<corvane_gateway::DoneEvent>(&event)) {
      // Awaited before the event is returned: a consumer that has seen DoneEvent finds the
      // countersigned receipt, if there is one, already in the stash. The price is that the last
      // event can wait for the metrics write and the acknowledgement.
      co_await terminal(done->reason, receipt);
    }
    co_return event;
  }

 private:
  // Drops the session instead of pooling it. Frames of the broken run may still be on their way,
  // and the next request on that session would read them as its own answer.
  ExecutorEvent fail(std::string code, bool retryable, std::string detail = {}) {
    session_.reset();
    finished_ = true;
    return corvane_gateway::ErrorEvent{std::move(code), retryable, std::nullopt, std::move(detail)};
  }

  boost::asio::awaitable<void> finalize(const CompletionOutcome& outcome) {
    if (!context_.metrics) co_return;
    // The observation is built here, while the lambda is made, and not in the job: the worker
    // thread then touches no member of the stream, and the total time leaves out the wait for the
    // pool.
    auto job = [metrics = context_.metrics,
                observation = build_observation(context_, timeline_, outcome,
                                                steady_clock::now())] {
      metrics->record_completion(observation);
    };
    co_await platform::async::blocking(std::move(job));
  }

  // Ends a run that finished properly: record it, countersign, acknowledge, stash, then release
  // the session. A receipt that is refused costs only the receipt; the run still counts as good
  // and the session is still reused.
  boost::asio::awaitable<void> terminal(FinishReason reason,
                                        const std::optional<msg::JobReceipt>& receipt) {
    finished_ = true;
    const auto outcome = CompletionOutcome::ok(std::string(corvane_gateway::word(reason)));
    co_await finalize(outcome);
    if (receipt) {
      // Countersigned only for the usage this side was sent (all zero when none came) and
      // within the token budget it asked for.
      const auto seen = counts_of(timeline_.usage);
      // An authenticated session vouches for its peer, and the receipt's server signature is then
      // not checked. Otherwise it is checked with the key given here or, when that is null, with
      // the key read from the peer id.
      const receipt_wire::SessionProof proof{
          session_->authenticated(), context_.peer_key ? &*context_.peer_key : nullptr};
      // The first nullopt says that no preset was negotiated, so a receipt claiming one, such as
      // "deep", is refused while "unspecified" passes.
      auto signed_receipt = receipt_wire::countersign(*receipt, context_.key, context_.peer_id,
                                                      std::nullopt, seen, context_.limits.max_tokens,
                                                      proof);
      if (!signed_receipt) {
        print_stderr(fmt::format(texts::kCountersignRefused, signed_receipt.error().to_string()));
      } else {
        // The id is copied into the acknowledgement before the receipt is moved into the stash. A
        // failed send is only logged, and the receipt is kept all the same.
        msg::WireMessage ack{msg::ReceiptAck{signed_receipt->request_id}};
        if (auto sent = co_await session_->send(ack, kAckTimeout); !sent)
          print_stderr(fmt::format(texts::kAckFailed, sent.error().to_string()));
        context_.stash->keep(std::move(*signed_receipt));
      }
    }
    auto session = std::move(*session_);
    // Moving out of the optional leaves it engaged, so it is emptied explicitly; next tests it to
    // see whether the stream is over.
    session_.reset();
    // Idle in the pool, the session goes back to the ordinary keep-alive.
    session.set_liveness(std::nullopt);
    // With metrics and a task set the session is pooled only after its probe, in the background,
    // so the consumer does not wait for it. Without them it is pooled at once.
    if (context_.metrics && context_.probes) {
      context_.probes->spawn(
          texts::kTaskProbe,
          probe_and_return(std::move(session), slot_, context_.metrics, context_.peer_id));
    } else {
      return_to_slot(std::move(session), *slot_);
    }
  }

  std::optional<Libp2pSession> session_;
  SessionSlotPtr slot_;
  StreamContext context_;
  Timeline timeline_;
  steady_clock::time_point progress_by_;
  steady_clock::time_point wall_by_;
  bool accepted_ = false;
  bool finished_ = false;
};

}  // namespace

// Applies the server's clamps to the request, so that the limits fit the run the server will
// really make. A request for 5000 tokens is held to 2048 and one for 0 to 1. A deadline of 500 ms
// counts as 1 s and gives a wall limit of 10 + 1 + 20 = 31 s; 60000 ms gives 90 s, and the highest
// possible is 150 s. no_progress keeps its default.
StreamLimits StreamLimits::for_request(std::uint32_t max_tokens, std::uint32_t deadline_ms) {
  StreamLimits limits;
  limits.max_tokens = std::clamp<std::uint32_t>(max_tokens, 1, kServedMaxTokens);
  const auto run = std::chrono::milliseconds(
      std::clamp(deadline_ms, kServedMinDeadlineMs, kServedMaxDeadlineMs));
  limits.wall = kServedQueueWait + run + kStreamSlack;
  return limits;
}

// The first token opens no gap. Tokens at 100, 150 and 250 ms give gaps of 50 and 100, so the sum
// is 150 and the maximum 100 after three tokens.
void Timeline::on_token(steady_clock::time_point now) {
  if (last_token) {
    const double gap = ms_between(*last_token, now);
    gap_sum_ms += gap;
    if (gap > gap_max_ms) gap_max_ms = gap;
  }
  if (!first_token) first_token = now;
  last_token = now;
  ++token_deltas;
}

// Translates one frame and keeps no state; limits, deadlines and metrics are left to next. A
// StreamError is passed through whole so that next can still log its message, and a frame that
// belongs to no answer becomes Ignore.
FrameResult frame_to_event(const msg::WireMessage& message) {
  using R = FrameResult;
  return std::visit(
      [](const auto& body) -> R {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, msg::TokenDelta>) {
          return ExecutorEvent{corvane_gateway::TokenEvent{body.delta, body.index}};
        } else if constexpr (std::is_same_v<T, msg::Usage>) {
          return ExecutorEvent{corvane_gateway::UsageEvent{
              body.prompt_tokens, body.completion_tokens, static_cast<double>(body.prefill_ms),
              static_cast<double>(body.decode_ms)}};
        } else if constexpr (std::is_same_v<T, msg::StreamError>) {
          return body;
        } else if constexpr (std::is_same_v<T, msg::Cancelled>) {
          // A cancelled run counts as a proper end: next takes it through terminal, and the
          // session can be reused.
          return ExecutorEvent{corvane_gateway::DoneEvent{FinishReason::Cancelled}};
        } else if constexpr (std::is_same_v<T, msg::Completed>) {
          // The word must equal the gateway's own spelling of one of the three proper endings,
          // letter case included.
          for (auto reason : {FinishReason::Stop, FinishReason::Length, FinishReason::Cancelled})
            if (body.finish_reason == corvane_gateway::word(reason))
              return ExecutorEvent{corvane_gateway::DoneEvent{reason}};
          // "error", or a word this side does not know: the run did not finish well.
          return ExecutorEvent{corvane_gateway::ErrorEvent{std::string(texts::kCodeRemoteFailed),
                                                           false, std::nullopt}};
        } else if constexpr (std::is_same_v<T, msg::Accepted>) {
          return ExecutorEvent{corvane_gateway::AcceptedEvent{body.queue_position, body.eta_ms}};
        } else {
          return Ignore{};
        }
      },
      message.body);
}

corvane_transport::observe::CompletionObservation build_observation(
    const StreamContext& context, const Timeline& timeline, CompletionOutcome outcome,
    steady_clock::time_point now) {
  corvane_transport::observe::CompletionObservation out;
  out.outcome = std::move(outcome);
  out.usage = timeline.usage;
  out.advertised_queue_ms = context.advertised_queue_ms;
  out.peer_id = context.peer_id;
  out.profile_id = context.profile_id;
  // Counted from context.start, which execute sets after dialing, so connection time is left out.
  // A 0 here means that no token came.
  out.ttft_ms = timeline.first_token ? ms_between(context.start, *timeline.first_token) : 0;
  out.total_ms = ms_between(context.start, now);
  // Tokens are one more than the gaps between them: a sum of 150 ms over three tokens gives a mean
  // of 75. Below two tokens there is no gap, and the test also keeps the divisor from being zero.
  out.itl_mean_ms =
      timeline.token_deltas >= 2 ? timeline.gap_sum_ms / (timeline.token_deltas - 1) : 0;
  out.itl_max_ms = timeline.gap_max_ms;
  out.token_deltas = timeline.token_deltas;
  return out;
}

// Only sorts addresses by a piece of text; dial_phase parses them properly and reports those it
// cannot read.
bool is_circuit_addr(std::string_view address) {
  return address.find(texts::kCircuitMarker) != std::string_view::npos;
}

// Tries the candidates one at a time, all direct ones before any circuit, and stops at the first
// session. The budget is not shared out: each candidate gets the whole of it, so three dead
// addresses at 5 s each can take 15 s. Failures are listed in attempts even when a later candidate
// wins. An empty list returns at once with neither session nor error.
boost::asio::awaitable<DialPhaseResult> dial_phase(std::chrono::nanoseconds budget,
                                                   Libp2pTransport& transport,
                                                   const platform::crypto::Ed25519SigningKey& key,
                                                   const std::vector<std::string>& candidates,
                                                   std::string_view expected) {
  DialPhaseResult out;
  if (candidates.empty()) co_return out;
  auto fail = [&](std::string_view candidate, std::string_view path, TransportError error) {
    // Recorded first, because the next line moves the error away.
    lb::record_failed_attempt(out.attempts, candidate, path, error);
    out.last_error = std::move(error);
  };
  // The pairs point into candidates to name the address in reports, so the caller's vector must
  // stay unchanged until this coroutine ends.
  std::vector<std::pair<const std::string*, lb::Candidate::Direct>> direct;
  std::vector<std::pair<const std::string*, lb::Candidate::Circuit>> circuits;
  for (const auto& text : candidates) {
    auto classified = lb::classify_candidate(text);
    if (!classified) {
      fail(text, texts::kPathUnparsed, classified.error());
      continue;
    }
    if (auto* d = std::get_if<lb::Candidate::Direct>(&classified->value)) {
      direct.emplace_back(&text, std::move(*d));
    } else {
      circuits.emplace_back(&text, std::get<lb::Candidate::Circuit>(std::move(classified->value)));
    }
  }
  // No co_return inside the loops and no structured bindings across a co_await: the loop's
  // locals are then always destroyed, whatever the compiler makes of the suspension points.
  for (std::size_t i = 0; i < direct.size() && !out.session; ++i) {
    const std::string& text = *direct[i].first;
    auto session = co_await transport.dial(direct[i].second.address, expected, budget);
    if (session) {
      out.session.emplace(std::move(*session), DialPath{DialPath::Kind::Direct, text});
    } else {
      fail(text, texts::kPathDirect, session.error());
    }
  }
  for (std::size_t i = 0; i < circuits.size() && !out.session; ++i) {
    const std::string& text = *circuits[i].first;
    const auto& circuit = circuits[i].second;
    // A circuit address may name the peer behind the relay. If that is not the expected peer, the
    // candidate is refused without any dialing; if it names none, the expected peer is asked for.
    if (circuit.target && *circuit.target != expected) {
      fail(text, texts::kPathRelay,
           corvane_transport::error::invalid_data(
               texts::kImpostorContext, fmt::format(texts::kImpostor, *circuit.target, expected)));
      continue;
    }
    const auto tickets = transport.relay_tickets();
    // dial takes a length of time but dial_circuit a point in time, so the deadline is worked out
    // afresh for each circuit.
    const auto deadline = steady_clock::now() + budget;
    auto stream = co_await corvane_transport::relay_client::dial_circuit(
        deadline, key, circuit.relay, expected, tickets);
    if (stream) {
      out.session.emplace(Libp2pSession::relayed(std::move(stream->stream), std::string(expected),
                                                 std::move(stream->leftover)),
                          DialPath{DialPath::Kind::Relayed, circuit.relay});
    } else {
      fail(text, texts::kPathRelay, stream.error());
    }
  }
  if (out.session) co_return out;
  if (!out.last_error)
    out.last_error =
        corvane_transport::error::invalid_data(texts::kAllFailedContext, texts::kAllFailed);
  co_return out;
}

corvane_gateway::EventStreamPtr stream_events(Libp2pSession session, SessionSlotPtr slot,
                                              StreamContext context) {
  return std::make_unique<RemoteStream>(std::move(session), std::move(slot), std::move(context));
}

// The peer's public key is read from its id once, here, and passed on to every stream for checking
// receipts.
RemoteExecutor::RemoteExecutor(RemotePeer peer, platform::crypto::Ed25519SigningKey key)
    : peer_(std::move(peer)),
      slot_(std::make_shared<SessionSlot>()),
      stash_(std::make_shared<ReceiptStash>()),
      key_(std::move(key)),
      peer_key_(receipt_wire::key_of_peer(peer_.peer_id)),
      probes_(std::make_shared<platform::async::TaskSet>()) {}

// dial puts peer_.addr first by itself, so it is taken out of the list here. Other duplicates stay
// in the list, and dial skips them.
void RemoteExecutor::set_candidate_addrs(std::vector<std::string> addrs) {
  std::lock_guard lock(candidates_mutex_);
  candidates_ = std::move(addrs);
  if (auto it = std::find(candidates_.begin(), candidates_.end(), peer_.addr);
      it != candidates_.end())
    candidates_.erase(it);
}

void RemoteExecutor::set_advertised_queue_ms(std::optional<std::uint64_t> ms) {
  std::lock_guard lock(queue_mutex_);
  advertised_queue_ms_ = ms;
}

std::optional<DialPath> RemoteExecutor::pooled_dial_path() const {
  std::lock_guard lock(path_mutex_);
  return dial_path_;
}

std::vector<DialAttempt> RemoteExecutor::last_dial_attempts() const {
  std::lock_guard lock(report_mutex_);
  return dial_report_;
}

// Bounded: once kept receipts are waiting, the oldest makes room for the new one. Its id is moved
// out before the pop, so that the loss can be logged after the lock is released.
void ReceiptStash::keep(msg::JobReceipt receipt) {
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(mutex);
    if (receipts.size() >= kept) {
      dropped = std::move(receipts.front().request_id);
      receipts.pop_front();
    }
    receipts.push_back(std::move(receipt));
  }
  if (dropped) print_stderr(fmt::format(texts::kReceiptDropped, *dropped, kept));
}

// Moving out and clearing happen under one lock, so each receipt is handed out once, oldest first,
// even while a stream is adding another.
std::vector<msg::JobReceipt> ReceiptStash::take_all() {
  std::lock_guard lock(mutex);
  std::vector<msg::JobReceipt> out(std::make_move_iterator(receipts.begin()),
                                   std::make_move_iterator(receipts.end()));
  receipts.clear();
  return out;
}

std::vector<msg::JobReceipt> RemoteExecutor::take_receipts() { return stash_->take_all(); }

// Opens a new session and leaves pooling to the stream that will use it. Each mutex is held in a
// small block of its own and never across a co_await, after which the coroutine might resume on
// another thread.
boost::asio::awaitable<std::expected<Libp2pSession, ExecutorError>> RemoteExecutor::dial() {
  bool held_back = false;
  {
    std::lock_guard lock(backoff_mutex_);
    // After a dial in which everything failed, calls in the next 10 s get a retryable error
    // without touching the network. With a failure at second 0, a call at second 4 is held back
    // and one at second 10 dials again.
    held_back = no_dial_before_ && steady_clock::now() < *no_dial_before_;
  }
  if (held_back) {
    print_stderr(fmt::format(texts::kDialHeldBack, peer_.peer_id));
    co_return std::unexpected(corvane_gateway::retryable_error(peer_.peer_id));
  }
  auto transport = Libp2pTransport::create(key_);
  if (!transport)
    co_return std::unexpected(ExecutorError::make<ExecutorError::Kind::Fatal>(
        fmt::format(texts::kTransport, transport.error().to_string())));
  // The source reads the cache when it is called, so a ticket stored while the direct dials still
  // run can serve the circuits after them.
  if (ticket_cache_) transport->set_relay_ticket_source(ticket_cache_->ticket_source());
  std::vector<std::string> all{peer_.addr};
  {
    std::lock_guard lock(candidates_mutex_);
    for (const auto& c : candidates_)
      if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
  std::vector<std::string> direct;
  std::vector<std::string> circuits;
  // Order is kept within each group, but a main address that is itself a circuit falls behind
  // every direct candidate.
  for (auto& c : all) (is_circuit_addr(c) ? circuits : direct).push_back(std::move(c));

  auto phase = co_await dial_phase(kDirectBudget, *transport, key_, direct, peer_.peer_id);
  DialPhaseResult relayed;
  if (!phase.session)
    relayed = co_await dial_phase(kRelayBudget, *transport, key_, circuits, peer_.peer_id);
  std::vector<DialAttempt> attempts = std::move(phase.attempts);
  attempts.insert(attempts.end(), relayed.attempts.begin(), relayed.attempts.end());
  auto won = phase.session ? std::move(phase.session) : std::move(relayed.session);
  // Attempts that failed before a later success are logged and counted too, in a different
  // wording, so an address that is always dead still shows in the metrics.
  for (const auto& a : attempts) {
    print_stderr(won ? fmt::format(texts::kDialAttemptFailed, a.path, a.candidate, a.error)
                     : fmt::format(texts::kDialFailed, a.path, a.candidate, a.error));
    co_await record_failure(metrics_, peer_.peer_id, texts::kStageDial);
  }
  {
    std::lock_guard lock(report_mutex_);
    // Replaces the report of the previous dial. A call that was held back returns before this
    // point and leaves the last real report standing.
    dial_report_ = std::move(attempts);
  }
  {
    std::lock_guard lock(backoff_mutex_);
    if (won) {
      no_dial_before_.reset();
    } else {
      no_dial_before_ = steady_clock::now() + kDialBackoff;
    }
  }
  if (!won) co_return std::unexpected(corvane_gateway::retryable_error(peer_.peer_id));
  {
    std::lock_guard lock(path_mutex_);
    // Set on success only, so after a failed dial the path of the last good one remains.
    dial_path_ = won->second;
  }
  co_return std::move(won->first);
}

// An error returned from here means that no stream was started; once the request is sent, failures
// arrive as events of the stream instead.
boost::asio::awaitable<std::expected<corvane_gateway::EventStreamPtr, ExecutorError>>
RemoteExecutor::execute(corvane_gateway::NormalizedRequest request) {
  // Fatal and not retryable, since no dial can reach a malformed id. Checked before the slot is
  // touched, so a pooled session is not taken out for nothing.
  if (!corvane_transport::multiaddr::peer_id_bytes(peer_.peer_id))
    co_return std::unexpected(ExecutorError::make<ExecutorError::Kind::Fatal>(
        fmt::format(texts::kBadPeerId, peer_.peer_id)));

  // The slot is locked only to take its session out: a dial runs without it, so a stream that
  // ends meanwhile can still pool its session and a second request is never held up behind a
  // dial of up to 25 s; a concurrent request dials a session of its own.
  std::optional<Libp2pSession> session;
  {
    auto guard = co_await slot_->lock();
    // Leaves the slot empty, which makes this request the sole owner of the session.
    session = std::exchange(*guard, std::nullopt);
  }
  if (!session) {
    auto dialed = co_await dial();
    if (!dialed) co_return std::unexpected(std::move(dialed.error()));
    session.emplace(std::move(*dialed));
  }

  // The clock starts here, after any dial, so the limits and the time to first token measure the
  // run and not the connection.
  StreamContext context{.advertised_queue_ms = std::nullopt,
                        .peer_id = peer_.peer_id,
                        .profile_id = request.model,
                        .start = steady_clock::now(),
                        .stash = stash_,
                        .metrics = metrics_,
                        .key = key_,
                        .peer_key = peer_key_,
                        .limits = StreamLimits::for_request(request.max_tokens, request.deadline_ms),
                        .probes = probes_};
  {
    std::lock_guard lock(queue_mutex_);
    context.advertised_queue_ms = advertised_queue_ms_;
  }

  msg::InferenceRequest wire;
  wire.request_id = request.request_id;
  wire.profile_id = request.model;
  // Without a lease the request carries the marker the serving side reads as "no lease".
  wire.capability_token = request.capability_token
                              ? *request.capability_token
                              : std::string(serving_texts::kUnverifiedMarker);
  for (const auto& m : request.messages) wire.messages.push_back({m.role, m.content});
  wire.sampling = {static_cast<double>(request.temperature), static_cast<double>(request.top_p),
                   request.top_k, request.seed};
  wire.max_tokens = request.max_tokens;
  wire.deadline_ms = request.deadline_ms;
  wire.stream = true;
  const msg::WireMessage message{std::move(wire)};
  // Set before sending, so that a pooled session whose peer has died is noticed during the send
  // and not only while reading.
  session->set_liveness(kInFlight);
  auto sent = co_await session->send(message, kSendTimeout);
  // A session that went stale in the pool fails here. It is destroyed with this frame and not put
  // back, and the retryable error lets the caller try again on another one.
  if (!sent) {
    print_stderr(fmt::format(texts::kSendFailed, sent.error().to_string()));
    co_await record_failure(metrics_, peer_.peer_id, texts::kStageSend);
    co_return std::unexpected(corvane_gateway::retryable_error(peer_.peer_id));
  }
  co_return stream_events(std::move(*session), slot_, std::move(context));
}

}  // namespace corvane_node::remote
