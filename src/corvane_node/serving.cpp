// The lease check and the serving of one admitted peer session.
#include "corvane_node/serving.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "corvane_node/receipt_wire.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/fatal.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_node::serving {

namespace texts = serving_texts;
namespace msg = corvane_transport::message;
namespace gw = corvane_gateway;
using corvane_eligibility::lease::EligibilityLease;
using corvane_telemetry::Level;
using LKind = LeaseCheckError::Kind;
using corvane_transport::error::TransportError;

// ---- lease policy

LeasePolicy LeasePolicy::production() {
  // Surrounding white space is trimmed because from_hex takes only the key's digits. The cast to
  // unsigned char is needed since isspace is undefined for negative values.
  std::string_view text = corvane_tracker_api::pinned_hub_key();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  // There is no policy to fall back on: a pinned key that does not parse is fatal, not an error
  // for the caller.
  auto policy = from_hex(text);
  if (!policy) platform::codec::fatal(texts::kPinnedHubKey);
  return std::move(*policy);
}

// Turns 64 hex digits into the 32-byte hub key. Text that is not hex gives HubKeyHex; hex of
// another length, such as 66 digits making 33 bytes, gives HubKey with the length found.
std::expected<LeasePolicy, LeaseCheckError> LeasePolicy::from_hex(std::string_view text) {
  auto bytes = platform::codec::hex_decode(text);
  if (!bytes)
    return std::unexpected(LeaseCheckError::make<LKind::HubKeyHex>(bytes.error().to_string()));
  // Exactly one key: a longer text is not a key with something ignorable after it.
  if (bytes->size() != 32)
    return std::unexpected(
        LeaseCheckError::make<LKind::HubKey>(fmt::format(texts::kHubKeyLength, bytes->size())));
  // The right length is not enough: the key type can still reject the 32 bytes.
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(*bytes);
  if (!key) return std::unexpected(LeaseCheckError::make<LKind::HubKey>(key.error().to_string()));
  return LeasePolicy(std::move(*key));
}

// Scans the kept digests under the lock, so concurrent sessions can share one policy. The cost is
// bounded by kKept.
bool LeasePolicy::VerifiedLeases::holds(const platform::crypto::Sha256Hash& digest) const {
  std::lock_guard lock(mutex_);
  return std::find(kept_.begin(), kept_.end(), digest) != kept_.end();
}

// Remembers a digest in a fixed-size ring: the list grows to kKept entries, then next_ walks the
// slots and wraps, so one old digest is overwritten per new one. A lease that has been overwritten
// simply has its signature verified again.
void LeasePolicy::VerifiedLeases::add(const platform::crypto::Sha256Hash& digest) {
  std::lock_guard lock(mutex_);
  // Two sessions can both miss the same lease in holds() and then both add it; without this second
  // search it would take two slots.
  if (std::find(kept_.begin(), kept_.end(), digest) != kept_.end()) return;
  if (kept_.size() < kKept) {
    kept_.push_back(digest);
    return;
  }
  kept_[next_] = digest;
  next_ = (next_ + 1) % kKept;
}

// Uses the current wall clock; the overload that takes the time as text does the work, so the
// result can be reproduced for a fixed moment.
std::expected<EligibilityLease, LeaseCheckError> LeasePolicy::check(std::string_view lease,
                                                                    std::string_view profile_id,
                                                                    std::string_view peer) const {
  return check(lease, profile_id, peer,
               platform::codec::format_rfc3339(std::chrono::system_clock::now()));
}

// Runs the checks in a fixed order, and the first failure decides the error: presence, wire
// format, signature and terms, profile, right to consume, then the bound peer. No field of the
// lease is acted on before its signature is known to be good.
std::expected<EligibilityLease, LeaseCheckError> LeasePolicy::check(std::string_view lease,
                                                                    std::string_view profile_id,
                                                                    std::string_view peer,
                                                                    std::string_view now) const {
  if (lease.empty() || lease.starts_with(texts::kUnverifiedMarker))
    return std::unexpected(LeaseCheckError::make<LKind::NoLease>());
  auto parsed = EligibilityLease::from_wire(lease);
  if (!parsed)
    return std::unexpected(LeaseCheckError::make<LKind::BadLease>(parsed.error().to_string()));
  // The same text parses to the same payload and signature, so a signature that verified once
  // verifies again; only the signature is taken on trust.
  const auto digest = platform::crypto::sha256(lease);
  const bool known = verified_->holds(digest);
  // A known lease still has its terms checked against the given time; otherwise one that had been
  // accepted once would stay accepted after it ran out.
  auto ok = known ? parsed->check_terms(now) : parsed->verify(hub_key_, now);
  if (!ok) return std::unexpected(LeaseCheckError::make<LKind::Invalid>(ok.error().to_string()));
  // Added only after verification succeeded, yet before the profile and peer checks: the record
  // vouches for the signature alone, and those checks run again on each call.
  if (!known) verified_->add(digest);
  if (parsed->model_profile_id != profile_id)
    return std::unexpected(LeaseCheckError::make<LKind::OtherProfile>(parsed->model_profile_id));
  if (!parsed->can_consume || parsed->slots == 0)
    return std::unexpected(LeaseCheckError::make<LKind::NoConsume>());
  // The lease names the peer it was issued to, so a copy presented by a different peer is refused.
  if (parsed->peer_id != peer) return std::unexpected(LeaseCheckError::make<LKind::NotBound>());
  return std::move(*parsed);
}

// ---- names

std::string_view wire_kind(const WireMessage& message) {
  return message.kind_name();
}

// NoPeer and Retryable map to fixed codes, while a fatal error passes its own detail on as the
// code, or an empty text if it has none.
std::string executor_error_code(const gw::ExecutorError& error) {
  switch (error.kind()) {
    case gw::ExecutorError::Kind::NoPeer:
      return std::string(texts::kNoPeer);
    case gw::ExecutorError::Kind::Retryable:
      return std::string(texts::kExecutorRetryable);
    case gw::ExecutorError::Kind::Fatal:
      break;
  }
  return error.detail().value_or(std::string());
}

// ---- refusals

awaitable<void> send_error(Libp2pSession& session, std::string_view code, std::string_view message,
                           Duration limit) {
  // Shortens the message at a character boundary and gives the cut in bytes, so a multi-byte UTF-8
  // character is not split.
  const auto cut = platform::codec::utf8::prefix_bytes(message, kErrorMessageChars);
  WireMessage m{
      msg::StreamError{"", std::string(code), std::string(message.substr(0, cut)), false}};
  (void)co_await session.send(m, limit);
}

// Waits for the peer to send something or close, so that it has time to read the error before the
// session goes away. The outcome is ignored, and the wait is capped by kLingerLimit whatever the
// peer does.
awaitable<void> linger(Libp2pSession& session) {
  (void)co_await platform::async::with_timeout(kLingerLimit, session.recv(kSendLimit));
}

namespace {

// Converting a double outside the target's range is undefined in C++, so NaN and negatives become
// 0 and large values stick at the maximum. For example 12.9 gives 12, -3 gives 0 and 5e9 gives
// 4294967295.
std::uint32_t ms_to_u32(double ms) {
  if (std::isnan(ms) || ms <= 0.0) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

// The code and message go to the peer; the reason is what serving returns to its caller. The code
// is only a view, so its text must live until refuse() has finished.
struct Refusal {
  std::string_view code;
  std::string message;
  std::string reason;
};

// Serves one session; the state of its requests lives here.
class SessionServer {
 public:
  // Keeps references and a view of the profile id, so the session, executor, policy and the rest
  // must outlive the server. The signing key and the peer's name are its own copies.
  SessionServer(Libp2pSession& session,
                const corvane_identity::installation::InstallationIdentity& identity,
                gw::InferenceExecutor& executor, std::string_view profile_id,
                const LeasePolicy& policy, const Admission& admission,
                const corvane_telemetry::Telemetry& telemetry)
      : session_(session),
        key_(platform::crypto::Ed25519SigningKey::from_seed(identity.seed_bytes())),
        executor_(executor),
        profile_id_(profile_id),
        policy_(policy),
        admission_(admission),
        telemetry_(telemetry),
        peer_(session.remote()) {}

  // Handles frames one at a time until something ends the session, then returns the reason as
  // text. The seed is a frame that was already received; when present it is handled first, exactly
  // like one read from the session.
  awaitable<std::string> run(std::optional<WireMessage> seed) {
    // Until a request is served the session has the first-frame bound to send one; an
    // acknowledgement or a ping extends nothing.
    wait_until_ = Clock::now() + kFirstFrameWait;
    for (;;) {
      std::optional<WireMessage> frame = std::move(seed);
      // A moved-from optional still counts as holding a value, so without the reset the next round
      // would take the emptied frame again.
      seed.reset();
      if (!frame) {
        const auto now = Clock::now();
        // The time left is computed from a fixed end point on each round, so frames that are
        // skipped use up the same allowance. It is held at zero once that point has passed.
        const Duration remaining = now < wait_until_
                                       ? std::chrono::duration_cast<Duration>(wait_until_ - now)
                                       : Duration{0};
        // With no time left the receive is skipped and this prepared timeout stands in for its
        // result, so both cases share the refusal below.
        std::expected<WireMessage, TransportError> got =
            std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
        if (remaining > Duration{0}) got = co_await session_.recv(remaining);
        if (!got) {
          Refusal refusal{texts::kBadFrame, std::string(texts::kFrameReceiveFailed),
                          fmt::format(texts::kReasonRecv, got.error().to_string())};
          co_return co_await refuse(std::move(refusal));
        }
        frame = std::move(*got);
      }
      if (const auto* ack = std::get_if<msg::ReceiptAck>(&frame->body)) {
        // An acknowledgement for another request id is skipped without a log line or an error, and
        // the loop goes on waiting.
        if (last_request_ && *last_request_ == ack->request_id)
          telemetry_.log(Level::Info, texts::kEventReceiptAcked,
                         {{"peer", peer_}, {"request", ack->request_id}});
        continue;
      }
      auto* request = std::get_if<msg::InferenceRequest>(&frame->body);
      if (!request) {
        Refusal refusal{texts::kBadFrame, std::string(texts::kExpectedRequest),
                        fmt::format(texts::kReasonExpectedRequest, wire_kind(*frame))};
        co_return co_await refuse(std::move(refusal));
      }
      // A returned reason ends the session; nothing means that the stream ran to its end and
      // another request may follow.
      auto ended = co_await serve_request(std::move(*request));
      if (ended) co_return std::move(*ended);
      // Served: the session may wait idle for its next request.
      wait_until_ = Clock::now() + kNextFrameWait;
    }
  }

 private:
  // The shared way out for refusals: the error is sent first, then the session lingers, and the
  // reason is handed back for the caller to return. A failed send does not stop it.
  awaitable<std::string> refuse(Refusal r) {
    co_await send_error(session_, r.code, r.message);
    co_await linger(session_);
    co_return std::move(r.reason);
  }

  // Reduces a send failure to false; callers take that as the peer being gone and stop without
  // trying to send an error.
  awaitable<bool> send(WireMessage m) {
    auto sent = co_await session_.send(m, kSendLimit);
    co_return sent.has_value();
  }

  // Why serving ends, or nothing when the request's stream ended and the next frame is due.
  awaitable<std::optional<std::string>> serve_request(msg::InferenceRequest request) {
    // Set before the checks so that a later acknowledgement can be matched to the newest request
    // only.
    last_request_ = request.request_id;
    if (request.profile_id != profile_id_) {
      Refusal refusal{texts::kProfileMismatch, std::string(texts::kProfileMismatchMessage),
                      std::string(texts::kProfileMismatch)};
      co_return co_await refuse(std::move(refusal));
    }
    // This first look costs no signature check and records nothing. The call after the lease check
    // is still needed, as another session may have recorded the id in between.
    if (admission_.replay_state(peer_, request.request_id) == Replay::Replayed) {
      Refusal refusal{texts::kReplayedRequest, std::string(texts::kReplayedMessage),
                      std::string(texts::kReplayedRequest)};
      co_return co_await refuse(std::move(refusal));
    }
    // Taken before the lease check, so the start time in the receipt includes checking as well as
    // generation.
    const auto started = std::chrono::system_clock::now();
    auto checked = policy_.check(request.capability_token, profile_id_, peer_);
    if (!checked) {
      Refusal refusal{texts::kInvalidLease, std::string(texts::kInvalidLeaseMessage),
                      fmt::format(texts::kReasonInvalidLease, checked.error().to_string())};
      co_return co_await refuse(std::move(refusal));
    }
    // Moved out of the lease because the receipt needs it long after the other lease fields have
    // been used.
    const std::string requester_installation = std::move(checked->installation_id);
    // Recorded only for a lease holder, so that nobody without one can fill the record; a
    // full record refuses rather than forget an id.
    const auto replay = admission_.check_request_fresh(peer_, request.request_id);
    if (replay == Replay::Replayed) {
      Refusal refusal{texts::kReplayedRequest, std::string(texts::kReplayedMessage),
                      std::string(texts::kReplayedRequest)};
      co_return co_await refuse(std::move(refusal));
    }
    if (replay == Replay::Full) {
      Refusal refusal{texts::kOverloaded, std::string(texts::kReplayFullMessage),
                      std::string(texts::kReasonReplayFull)};
      co_return co_await refuse(std::move(refusal));
    }
    // Only message contents count towards the cap, not roles. The id has been recorded by now, so
    // resending an oversized request under the same id is refused as a replay.
    std::size_t prompt_bytes = 0;
    for (const auto& m : request.messages) prompt_bytes += m.content.size();
    if (prompt_bytes > kPromptByteCap) {
      Refusal refusal{texts::kPayloadTooLarge, std::string(texts::kPayloadTooLargeMessage),
                      std::string(texts::kPayloadTooLarge)};
      co_return co_await refuse(std::move(refusal));
    }

    // Values out of range are adjusted, not refused; a request for 0 tokens becomes 1. The
    // adjusted values are used for both the run and the receipt, and a change is logged as old and
    // new.
    const auto deadline_ms = std::clamp(request.deadline_ms, kMinDeadlineMs, kMaxDeadlineMs);
    const auto max_tokens = std::clamp<std::uint32_t>(request.max_tokens, 1, kMaxTokens);
    if (deadline_ms != request.deadline_ms || max_tokens != request.max_tokens) {
      const auto d = fmt::format(texts::kClampChange, request.deadline_ms, deadline_ms);
      const auto t = fmt::format(texts::kClampChange, request.max_tokens, max_tokens);
      telemetry_.log(Level::Info, texts::kEventClamped,
                     {{"peer", peer_}, {"deadline_ms", d}, {"max_tokens", t}});
    }

    gw::NormalizedRequest normalized;
    normalized.request_id = request.request_id;
    normalized.model = request.profile_id;
    normalized.messages.reserve(request.messages.size());
    // Moves the texts out of the request to avoid copying the prompt, so request.messages must not
    // be read after this loop. The request id and token are copied because the id is still needed
    // below.
    for (auto& m : request.messages)
      normalized.messages.push_back({std::move(m.role), std::move(m.content)});
    normalized.temperature = static_cast<float>(request.sampling.temperature);
    normalized.top_p = static_cast<float>(request.sampling.top_p);
    normalized.top_k = request.sampling.top_k;
    normalized.seed = request.sampling.seed;
    normalized.max_tokens = max_tokens;
    normalized.deadline_ms = deadline_ms;
    normalized.stream = true;
    normalized.capability_token = request.capability_token;

    auto stream = co_await executor_.execute(std::move(normalized));
    if (!stream) {
      // No stream was opened, so the executor's code serves as the message and also forms part of
      // the reason.
      auto code = executor_error_code(stream.error());
      auto reason = fmt::format(texts::kReasonExecutorError, code);
      {
        Refusal refusal{texts::kExecutorError, std::move(code), std::move(reason)};
        co_return co_await refuse(std::move(refusal));
      }
    }

    // Stays empty until a usage event arrives, and a later one replaces it. A run that finishes
    // without any is logged and receipted with default counts.
    std::optional<receipt_wire::UsageCounts> usage;
    // The next event is asked for only after the previous frame was sent, so a slow peer slows the
    // reading of the stream. A done event does not leave the loop; it ends when the stream yields
    // nothing more.
    while (auto event = co_await (*stream)->next()) {
      if (auto* token = std::get_if<gw::TokenEvent>(&*event)) {
        WireMessage out{msg::TokenDelta{request.request_id, std::move(token->text), token->index}};
        if (!co_await send(std::move(out))) co_return std::string(texts::kReasonClientVanished);
      } else if (auto* u = std::get_if<gw::UsageEvent>(&*event)) {
        // The counts are converted once and kept, so the usage frame and the receipt carry the
        // same numbers.
        usage = receipt_wire::UsageCounts{u->prompt_tokens, u->completion_tokens,
                                          ms_to_u32(u->prefill_ms), ms_to_u32(u->decode_ms)};
        WireMessage out{msg::Usage{usage->prompt_tokens, usage->completion_tokens,
                                   usage->prefill_ms, usage->decode_ms}};
        if (!co_await send(std::move(out))) co_return std::string(texts::kReasonClientVanished);
      } else if (auto* done = std::get_if<gw::DoneEvent>(&*event)) {
        if (done->reason == gw::FinishReason::Error) {
          // The run failed: the requester hears a failure, and no receipt claims a job done.
          stream->reset();
          {
            Refusal refusal{texts::kExecutorError, std::string(texts::kFinishedWithError),
                            std::string(texts::kReasonFinishedWithError)};
            co_return co_await refuse(std::move(refusal));
          }
        }
        const auto counts = usage.value_or(receipt_wire::UsageCounts{});
        telemetry_.log(Level::Info, texts::kEventCompleted,
                       {{"peer", peer_},
                        {"completion_tokens", std::to_string(counts.completion_tokens)},
                        {"prefill_ms", std::to_string(counts.prefill_ms)},
                        {"decode_ms", std::to_string(counts.decode_ms)}});
        // The same word goes into the receipt and the completion frame, so the two cannot
        // disagree.
        const auto outcome = gw::word(done->reason);
        // Brings together what was gathered on the way: the peer and its installation from the
        // lease, the times, the usage and the adjusted limits. It points at this server's key, so
        // it must not outlive the server.
        receipt_wire::ReceiptContext context{
            .requester = {peer_, requester_installation, std::string(texts::kRoleRequester)},
            .started = started,
            .ended = std::chrono::system_clock::now(),
            .request_id = request.request_id,
            .profile_id = profile_id_,
            .key = &key_,
            .outcome = outcome,
            .accepted_tokens = counts.completion_tokens,
            .usage = counts,
            .deadline_ms = deadline_ms,
            .max_tokens = max_tokens,
        };
        auto receipt = receipt_wire::build_server_receipt(context);
        msg::Completed completed{request.request_id, std::string(outcome), std::nullopt};
        // A receipt that cannot be built does not fail the request: the completion is sent without
        // one.
        if (receipt) completed.job_receipt = std::move(*receipt);
        WireMessage out{std::move(completed)};
        if (!co_await send(std::move(out))) co_return std::string(texts::kReasonClientVanished);
      } else if (auto* error = std::get_if<gw::ErrorEvent>(&*event)) {
        // The code is moved into a local because the refusal views it while the error is being
        // sent. The message tells the peer whether the failure is retryable, and the code doubles
        // as the reason.
        auto code = std::move(error->code);
        auto message = fmt::format(texts::kRetryableFlag, error->retryable);
        stream->reset();
        {
          Refusal refusal{code, std::move(message), code};
          co_return co_await refuse(std::move(refusal));
        }
      }
      // An accepted event says nothing the peer needs.
    }
    // The stream ended without a refusal or a lost peer, so run() goes back to waiting for a
    // frame.
    co_return std::nullopt;
  }

  Libp2pSession& session_;
  platform::crypto::Ed25519SigningKey key_;
  gw::InferenceExecutor& executor_;
  std::string_view profile_id_;
  const LeasePolicy& policy_;
  const Admission& admission_;
  const corvane_telemetry::Telemetry& telemetry_;
  std::string peer_;
  // Empty until the first request arrives, so an acknowledgement before that matches nothing.
  std::optional<std::string> last_request_;
  Clock::time_point wait_until_{};
};

}  // namespace

// The session, identity, executor and profile id are taken by value, so they live in the
// coroutine's frame and the server's references to them hold across each suspension. The policy,
// admission and telemetry are plain references: the caller must keep them alive until the
// coroutine has finished.
awaitable<std::string> serve_one_seeded(
    Libp2pSession session, corvane_identity::installation::InstallationIdentity identity,
    std::shared_ptr<gw::InferenceExecutor> executor, std::string profile_id,
    const LeasePolicy& policy, const Admission& admission,
    const corvane_telemetry::Telemetry& telemetry, std::optional<WireMessage> seed) {
  SessionServer server(session, identity, *executor, profile_id, policy, admission, telemetry);
  co_return co_await server.run(std::move(seed));
}

}  // namespace corvane_node::serving
