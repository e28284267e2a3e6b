/*
 * Carries a user message through to a reply or a gap in two steps joined by the state's `phase`.
 * The first step checks switches and caps, builds, scrubs and rescans the body, and records the
 * pending request; the second accepts a transport result only if it matches that record. run_turn
 * works through the resulting effects as a queue: it awaits a send without holding the lock, feeds
 * the result back as the second step and appends the new effects. The state is shared between
 * callers and is changed only under `lock_`.
 */
#include "corvane_node/advisory/state.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <deque>

#include "corvane_node/advisory/rescan.hpp"
#include "corvane_node/advisory/texts.hpp"
#include "corvane_telemetry/redact.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"

namespace corvane_node::advisory {

namespace json = boost::json;
using boost::asio::awaitable;
using corvane_telemetry::redact::Redactor;
using Effects = std::vector<AssistantEffect>;

// The enumerator's position is the index, so AdvisoryGap and kGapWords must keep the same order;
// an enumerator inserted in the middle would shift the word of each one after it.
std::string_view gap_word(AdvisoryGap gap) {
  return texts::kGapWords[static_cast<std::size_t>(gap)];
}
std::string_view gap_word(std::size_t index) {
  return texts::kGapWords.at(index);
}

std::string system_prompt(bool cloud) {
  std::string prompt(texts::kSystemPrompt);
  if (!cloud) return prompt;
  // kPromptOwnMachine has to occur word for word in kSystemPrompt; if it is not found, the prompt
  // is returned unchanged. Only the first occurrence is replaced.
  const auto at = prompt.find(texts::kPromptOwnMachine);
  if (at != std::string::npos)
    prompt.replace(at, texts::kPromptOwnMachine.size(), texts::kPromptCloud);
  return prompt;
}

AssistantState AssistantState::from_config(const AdvisoryConfig& c, std::uint64_t now_ms) {
  AssistantState s;
  s.idle_reset_ms = c.idle_reset_ms;
  s.history_turns_sent = c.history_turns_sent;
  s.max_request_bytes = c.max_request_bytes;
  s.request_timeout_ms = c.request_timeout_ms;
  s.max_calls_per_day = c.max_calls_per_day;
  s.max_calls_per_hour = c.max_calls_per_hour;
  s.max_turns_per_conversation = c.max_turns_per_conversation;
  s.max_completion_tokens = c.max_completion_tokens;
  // Whole days and hours since the epoch: 90000000 ms gives day 1 and hour 25. Starting from the
  // current indexes puts the zero counts in the current windows.
  s.day_index = now_ms / 86400000;
  s.hour_index = now_ms / 3600000;
  return s;
}

void record_gap(AssistantState& state, Effects& effects, AdvisoryGap reason,
                std::optional<std::string> conversation_id) {
  // Only a timeout is remembered, since on_late_reply looks for nothing else. The turn number
  // comes from `phase`, so this has to run before the reset at the end.
  if (reason == AdvisoryGap::Timeout && conversation_id && state.phase) {
    auto& t = state.timed_out;
    // Keeps one entry per conversation: an earlier timeout of the same conversation is replaced
    // and the new one goes to the newest end. A 17th entry then pushes out the oldest.
    std::erase_if(t, [&](const auto& e) { return e.first == *conversation_id; });
    t.emplace_back(*conversation_id, state.phase->turn);
    if (t.size() > kTimedOutKept) t.erase(t.begin(), t.end() - kTimedOutKept);
  }
  effects.push_back({AssistantEffect::Gap{std::move(conversation_id), reason}});
  state.phase.reset();
}

namespace {

bool hex16(std::string_view s) {
  // The lambda takes unsigned char because std::isxdigit is undefined for negative values, which a
  // plain char can hold.
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// `text` must already be scrubbed and `context` admitted, as both are written as given. Without
// history the member is still present, as an empty array.
std::string request_body(const AssistantState& s, const json::object& context,
                         const std::string& id, const std::string& text, std::uint32_t turn,
                         bool with_history) {
  json::array history;
  if (with_history) {
    // Takes the newest turns but writes them oldest first: with 5 stored and 3 to send, turns 3, 4
    // and 5 go out.
    const std::size_t n = std::min<std::uint64_t>(s.history_turns_sent, s.history.size());
    for (auto it = s.history.end() - static_cast<std::ptrdiff_t>(n); it != s.history.end(); ++it) {
      history.push_back(
          json::object{{"content", Redactor::scrub_content(it->user)}, {"role", "user"}});
      // The stored reply is the model's text as it arrived, so this is where it is scrubbed before
      // going out again.
      history.push_back(
          json::object{{"content", Redactor::scrub_content(it->assistant)}, {"role", "assistant"}});
    }
  }
  json::object body;  // members in ascending name order, every object alike
  body["context"] = context;
  body["history"] = std::move(history);
  body["turn"] = json::object{{"conversation_id", id}, {"text", text}, {"turn", turn}};
  return json::serialize(body);
}

// Runs every check before touching the call counts, so a turn refused here uses up no call. The
// order also picks the reported reason: when both the daily and the hourly cap are spent, the
// daily one is named.
void on_user_turn(AssistantState& s, Effects& fx, UserTurn in) {
  const std::uint64_t now = in.now_ms;
  const std::uint64_t d = now / 86400000;
  const std::uint64_t h = now / 3600000;
  // The windows are fixed slices of the clock, not a sliding span: calls made at the end of one
  // hour no longer count when the next begins. Both must roll over before the caps are tested, or
  // old counts would block a new window.
  if (d != s.day_index) {
    s.day_index = d;
    s.calls_today = 0;
  }
  if (h != s.hour_index) {
    s.hour_index = h;
    s.calls_this_hour = 0;
  }
  auto refuse = [&](AdvisoryGap gap, std::optional<std::string> id) {
    fx.push_back({AssistantEffect::Gap{std::move(id), gap}});
    s.phase.reset();
  };
  if (!s.enabled || !s.transport_ready) return refuse(AdvisoryGap::Disabled, std::nullopt);
  // A cap of 0 allows no calls rather than unlimited ones. With a cap of 3, the third call passes
  // while the count is 2 and the fourth is refused.
  if (s.max_calls_per_day == 0 || s.calls_today >= s.max_calls_per_day) {
    return refuse(AdvisoryGap::CapReached, s.conversation_id);
  }
  if (s.max_calls_per_hour == 0 || s.calls_this_hour >= s.max_calls_per_hour) {
    return refuse(AdvisoryGap::RateLimited, s.conversation_id);
  }

  std::string id;
  std::uint32_t turn = 1;
  if (s.conversation_id) {
    // If the clock stepped back, the elapsed time counts as 0; the unsigned subtraction would
    // otherwise wrap to a huge value and end the conversation.
    const std::uint64_t elapsed = now > s.last_send_ms ? now - s.last_send_ms : 0;
    // Idle time runs from the last send, not the last reply. At the limit exactly, the
    // conversation ends, so an idle_reset_ms of 0 starts a new one on each turn.
    if (elapsed >= s.idle_reset_ms) s.conversation_id.reset();
  }
  if (s.conversation_id) {
    // The conversation id is kept, so further messages meet the same gap until the idle time
    // passes or reset() is called.
    if (s.max_turns_per_conversation == 0 || s.turns_completed >= s.max_turns_per_conversation) {
      return record_gap(s, fx, AdvisoryGap::CapReached, s.conversation_id);
    }
    id = *s.conversation_id;
    // Numbered from completed turns, so a turn that ended in a gap is followed by one with the
    // same number: after 2 completed turns, a timed-out turn 3 is retried as turn 3.
    turn = s.turns_completed + 1;
  } else {
    // A seed shorter than 16 characters stays short after substr and fails hex16, so no malformed
    // id is adopted.
    const std::string_view seed = std::string_view(in.id_seed).substr(0, 16);
    if (!hex16(seed)) return record_gap(s, fx, AdvisoryGap::EmptyAfterRedaction, std::nullopt);
    id = std::string(seed);
  }

  const AdmittedContext admitted = admit_context(std::move(in.context));
  // Reported as soon as it is known, so this effect can come before a gap as well as before a
  // send.
  if (admitted.dropped > 0) fx.push_back({AssistantEffect::ContextDropped{admitted.dropped}});
  const json::object context = admitted.to_object();

  std::string text = Redactor::scrub_content(in.text);
  // The trim is only for the test; the text goes out with its own white space. A message that
  // scrubbing leaves blank is not sent.
  if (corvane_telemetry::white_space::trim(text).empty()) {
    return record_gap(s, fx, AdvisoryGap::EmptyAfterRedaction, id);
  }
  std::string body = request_body(s, context, id, text, turn, true);
  // History is dropped whole, not turn by turn. With a limit of 8000, a 9000-byte body that is
  // 3000 without history is sent without it; the stored history stays and is tried again next
  // turn.
  if (body.size() > s.max_request_bytes) {
    body = request_body(s, context, id, text, turn, false);
    if (body.size() > s.max_request_bytes)
      return record_gap(s, fx, AdvisoryGap::RequestOversized, id);
  }
  // Checks the very string that is sent, so `body` must not change after this. The rescan's own
  // failure kind is not passed on.
  if (!choke_point_rescan_assistant(body, s.max_request_bytes)) {
    return record_gap(s, fx, AdvisoryGap::EmptyAfterRedaction, id);
  }

  // The first point at which the call is certain to be requested. It counts from here on, even if
  // the transport later fails or times out.
  ++s.calls_today;
  ++s.calls_this_hour;
  s.conversation_id = id;
  s.last_send_ms = now;
  // Gives 0 for a new conversation, clearing the count of the previous one, and leaves a continued
  // conversation's count as it was.
  s.turns_completed = turn - 1;
  // The text can be moved because the body already holds its own copy. It waits here until an
  // accepted reply puts it into the history.
  s.phase = AwaitingReply{id, std::move(text), now, turn};
  fx.push_back({AssistantEffect::Send{std::move(body), s.request_timeout_ms, s.max_response_bytes,
                                      system_prompt(s.cloud), s.max_completion_tokens}});
}

AdvisoryGap gap_of(const TransportFailure& f) {
  switch (f.kind()) {
    case TransportFailure::Kind::Timeout:
      return AdvisoryGap::Timeout;
    case TransportFailure::Kind::Oversized:
      return AdvisoryGap::ResponseOversized;
    case TransportFailure::Kind::HttpStatus:
    case TransportFailure::Kind::Other:
      break;
  }
  return AdvisoryGap::HttpError;
}

// A JSON integer of 0 or more written without fraction or exponent.
std::optional<std::uint64_t> whole_number(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

void on_transport_result(AssistantState& s, Effects& fx, TransportResult in) {
  // A result for a request that is no longer pending is ignored without any effect, so it cannot
  // end a different turn.
  if (!s.phase || s.phase->conversation_id != in.conversation_id || s.phase->turn != in.turn)
    return;
  const std::string id = s.phase->conversation_id;
  const std::uint32_t turn = s.phase->turn;
  if (!in.result) return record_gap(s, fx, gap_of(in.result.error()), id);
  const auto& bytes = *in.result;
  if (bytes.size() > s.max_response_bytes)
    return record_gap(s, fx, AdvisoryGap::ResponseOversized, id);

  // With an error code, malformed JSON is reported in `ec` instead of thrown, and ends as a Schema
  // gap like any other unusable answer.
  boost::system::error_code ec;
  const json::value v =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ec);
  const json::object* o = ec ? nullptr : v.if_object();
  // Dereferences `o` without a test, so it may be called only after the null check in `valid`.
  auto string_member = [&](std::string_view key) -> const json::string* {
    const json::value* m = o->if_contains(key);
    return m ? m->if_string() : nullptr;
  };
  // The answer must repeat the schema name, conversation id and turn of the pending request. A
  // turn written as 3.0 fails, because it is parsed as a double.
  const bool valid = [&] {
    if (o == nullptr) return false;
    const json::string* schema = string_member("schema");
    const json::string* cid = string_member("conversation_id");
    const json::value* t = o->if_contains("turn");
    const auto number = t ? whole_number(*t) : std::nullopt;
    return schema && *schema == texts::kReplySchema && cid && *cid == id && number &&
           *number == turn;
  }();
  if (!valid) return record_gap(s, fx, AdvisoryGap::Schema, id);

  const json::string* reply_member = string_member("reply");
  // A missing or non-string reply becomes empty text, which is still accepted if at least one hint
  // is kept.
  std::string reply = reply_member ? std::string(*reply_member) : std::string();
  std::vector<RecordedSuggestion> hints;
  std::uint64_t discarded = 0;
  if (const json::value* h = o->if_contains("hints"); h && h->is_array()) {
    for (const json::value& element : h->get_array()) {
      const json::value* type =
          element.is_object() ? element.get_object().if_contains("type") : nullptr;
      // Hints of this type are dropped before parsing, however well formed, but they count as
      // discarded.
      if (type && type->is_string() && type->get_string() == texts::kTuningHint) {
        ++discarded;
        continue;
      }
      if (auto kept = parse_one_suggestion(element)) {
        hints.push_back(std::move(*kept));
      } else {
        ++discarded;
      }
    }
  }
  // Discarded hints do not rescue a blank reply: with three hints, all discarded, the turn ends in
  // a Schema gap.
  if (corvane_telemetry::white_space::trim(reply).empty() && hints.empty()) {
    return record_gap(s, fx, AdvisoryGap::Schema, id);
  }

  // The reply is copied here and moved into the effect below, so this push has to come first.
  s.history.push_back({std::move(s.phase->user_text), reply});
  // Drops the oldest turns: with a limit of 3 and 4 stored, the first goes. A limit of 0 empties
  // the history.
  if (s.history.size() > s.history_turns_sent) {
    s.history.erase(s.history.begin(),
                    s.history.end() - static_cast<std::ptrdiff_t>(s.history_turns_sent));
  }
  // reset() can clear the conversation while the request is in flight; the reply is still
  // delivered, but no completed turn is counted.
  if (s.conversation_id) s.turns_completed = turn;
  fx.push_back({AssistantEffect::Reply{id, std::move(reply), std::move(hints), discarded, turn}});
  s.phase.reset();
}

void on_late_reply(AssistantState& s, Effects& fx, const LateReply& in) {
  const auto match = [&](const auto& e) {
    return e.first == in.conversation_id && e.second == in.turn;
  };
  // Erasing the entry means a second late answer for the same turn reports nothing. The gap is
  // pushed directly, not through record_gap, which would clear a newer request that may be
  // pending.
  if (std::erase_if(s.timed_out, match) > 0) {
    fx.push_back({AssistantEffect::Gap{in.conversation_id, AdvisoryGap::Late}});
  }
}

// Wall-clock time, because the caps follow calendar days and hours. A clock set before the epoch
// gives 0 instead of wrapping.
std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::pair<AssistantState, Effects> step(AssistantState state, AssistantInput input) {
  Effects effects;
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, UserTurn>) {
          on_user_turn(state, effects, std::move(in));
        } else if constexpr (std::is_same_v<T, TransportResult>) {
          on_transport_result(state, effects, std::move(in));
        } else {
          on_late_reply(state, effects, in);
        }
      },
      input);
  return {std::move(state), std::move(effects)};
}

void emit_gap(const corvane_telemetry::Telemetry& telemetry, AdvisoryGap reason,
              const std::optional<std::string>& conversation_id) {
  telemetry.log(corvane_telemetry::Level::Warn, texts::kEventTurnGap,
                {{"reason", gap_word(reason)},
                 {"conversation_id",
                  conversation_id ? std::string_view(*conversation_id) : texts::kNoConversation}});
}

// The configuration is settled before any transport is made, so a disabled assistant is reported
// as such even without a gateway.
std::expected<std::shared_ptr<AssistantPlane>, AdvisoryGap> AssistantPlane::spawn(
    const std::filesystem::path& data_dir, std::optional<GatewayTarget> gateway,
    std::shared_ptr<const AdvisoryTransport> substitute) {
  auto config = AdvisoryConfig::load(data_dir);
  if (!config) return std::unexpected(AdvisoryGap::NoConfig);
  if (!config->enabled) return std::unexpected(AdvisoryGap::Disabled);
  std::shared_ptr<const AdvisoryTransport> transport = std::move(substitute);
  // A gateway connection is created only when no substitute was given, though the `cloud` flag
  // below is taken from the gateway either way.
  if (!transport && gateway) {
    auto local = LocalGatewayTransport::create(gateway->address, std::move(gateway->model));
    if (!local) return std::unexpected(AdvisoryGap::NoConfig);
    transport = std::move(*local);
  }
  if (!transport) return std::unexpected(AdvisoryGap::NotHosting);
  AssistantState state = AssistantState::from_config(*config, wall_ms());
  // from_config leaves this false, and on_user_turn answers Disabled until it is set.
  state.transport_ready = true;
  state.cloud = gateway && gateway->cloud;
  return std::make_shared<AssistantPlane>(std::move(transport), std::move(state));
}

// turns_completed can stay: without a conversation id the next turn is numbered 1, and its send
// sets the count back to 0.
void AssistantPlane::reset() {
  std::lock_guard hold(lock_);
  state_.conversation_id.reset();
  state_.history.clear();
}

AssistantState AssistantPlane::snapshot() const {
  std::lock_guard hold(lock_);
  return state_;
}

Effects AssistantPlane::apply(AssistantInput input) {
  std::lock_guard hold(lock_);
  // `state_` is moved from until the next line assigns the result, so both must happen under one
  // hold of the lock.
  auto [next, effects] = step(std::move(state_), std::move(input));
  state_ = std::move(next);
  // The explicit move is needed because `effects` is a structured binding, which a plain return
  // would copy.
  return std::move(effects);
}

// The plane must outlive the coroutine, which goes back to the plane's state after the wait.
awaitable<std::optional<TurnOutcome>> AssistantPlane::run_turn(
    const corvane_telemetry::Telemetry& telemetry, std::string message,
    std::vector<ContextField> context) {
  const std::uint64_t now = wall_ms();
  const auto seed_bytes = platform::codec::random_array<16>();
  std::string seed = platform::codec::hex_encode(seed_bytes);

  std::optional<AwaitingReply> pending;
  std::deque<AssistantEffect> queue;
  {
    // The scope ends the lock before any co_await: a coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    std::lock_guard hold(lock_);
    auto [next, effects] = step(
        std::move(state_), UserTurn{std::move(message), std::move(context), std::move(seed), now});
    state_ = std::move(next);
    // Copied under the same lock as the step, so it is the request this turn made and not one
    // started by a concurrent turn.
    pending = state_.phase;
    queue.assign(std::make_move_iterator(effects.begin()), std::make_move_iterator(effects.end()));
  }

  std::optional<TurnOutcome> outcome;
  while (!queue.empty()) {
    AssistantEffect effect = std::move(queue.front());
    queue.pop_front();
    if (auto* gap = std::get_if<AssistantEffect::Gap>(&effect.value)) {
      emit_gap(telemetry, gap->reason, gap->conversation_id);
      // The first gap becomes the outcome and later ones are only logged; a reply replaces
      // whatever was there.
      if (!outcome) outcome = TurnOutcome{TurnOutcome::Gap{gap->reason, gap->conversation_id}};
    } else if (auto* dropped = std::get_if<AssistantEffect::ContextDropped>(&effect.value)) {
      const std::string n = std::to_string(dropped->count);
      telemetry.log(corvane_telemetry::Level::Info, texts::kEventTurnGap,
                    {{"reason", texts::kReasonContextDropped}, {"dropped", n}});
    } else if (auto* send = std::get_if<AssistantEffect::Send>(&effect.value)) {
      if (!pending) continue;
      // Taking the value out of `pending` lets this turn carry out one send at most.
      const AwaitingReply awaited = *std::exchange(pending, std::nullopt);
      const AdvisoryRequest request{std::move(send->body), send->timeout_ms,
                                    send->max_response_bytes, std::move(send->system_prompt),
                                    send->max_completion_tokens};
      std::shared_ptr<const AdvisoryTransport> transport = transport_;
      // The steady clock keeps the time-out right when the wall clock is changed during the wait.
      const auto deadline = std::chrono::steady_clock::now() + bounded_timeout(request.timeout_ms);
      auto sent = co_await platform::async::with_deadline(deadline, transport->send(request));
      // A send the deadline cut off can still hand back the error its cancelled read ended
      // with; it is the request not completing in time all the same.
      const bool cut_off = sent && !*sent &&
                           (*sent).error().kind() == TransportFailure::Kind::Other &&
                           std::chrono::steady_clock::now() >= deadline;
      // No result by the deadline and a cut-off send both become a Timeout, which record_gap
      // remembers. An Other failure before the deadline is passed on and ends as HttpError.
      SendResult result = sent && !cut_off
                              ? std::move(*sent)
                              : SendResult(std::unexpected(
                                    TransportFailure::make<TransportFailure::Kind::Timeout>()));
      auto more = apply(TransportResult{std::move(result), awaited.conversation_id, awaited.turn});
      // The second step's effects join the same queue, so its reply or gap is handled by this
      // loop.
      for (auto& e : more) queue.push_back(std::move(e));
    } else if (auto* reply = std::get_if<AssistantEffect::Reply>(&effect.value)) {
      const std::string turn = std::to_string(reply->turn);
      const std::string kept = std::to_string(reply->hints.size());
      const std::string discarded = std::to_string(reply->hints_discarded);
      telemetry.log(corvane_telemetry::Level::Info, texts::kEventTurnSent,
                    {{"conversation_id", reply->conversation_id},
                     {"turn", turn},
                     {"hints", kept},
                     {"hints_discarded", discarded}});
      // Moved only after logging, which still reads the conversation id from the reply.
      outcome = TurnOutcome{std::move(*reply)};
    }
  }
  co_return outcome;
}

}  // namespace corvane_node::advisory
