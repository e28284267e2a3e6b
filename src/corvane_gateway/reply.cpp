/*
 * Runs a normalized request against an executor and writes what came of it, either as one JSON
 * body or as server-sent events. Both reply forms drive the same attempt loop and hand it a
 * callback that takes each token's text. The loop starts another attempt only while no token has
 * been passed on, and leaves its verdict in an Outcome from which the caller picks the status,
 * message or closing event. For a streamed reply it also flushes the sink before it waits. Object
 * members are sorted when written, so the order in which they are set below does not matter.
 */
#include "corvane_gateway/reply.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <chrono>
#include <functional>

#include "corvane_gateway/audit.hpp"
#include "corvane_gateway/texts.hpp"
#include "platform/json/write.hpp"

namespace corvane_gateway::http {
namespace {

namespace json = boost::json;

// Attempts of one request, shared by both reply forms. `on_token` answers false when its
// consumer is gone; the run then ends at once with `client_gone` set.
struct RunResult {
  Outcome outcome;
  // When set, the outcome holds no verdict: ok is still false and code is empty. Callers test this
  // first, or a client's departure would be reported as a failure.
  bool client_gone = false;
};

// Joins several lambdas into one visitor, so that std::visit picks the lambda by the type of the
// event held. An event type with no matching lambda does not compile.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

// `sink`, when set, is flushed whenever no event is ready (or it is full), before waiting for the
// next one; a false flush means its consumer is gone, as for `on_token`.
boost::asio::awaitable<RunResult> run_attempts(
    InferenceExecutor& executor, const NormalizedRequest& request,
    const std::function<bool(const std::string&)>& on_token, EventSink* sink = nullptr) {
  const std::string& id = request.request_id;
  // One budget for the whole request: failed starts, streams that end early and retryable error
  // events all draw on it.
  std::uint32_t retries_left = texts::kRetries;
  RunResult result;
  Outcome& out = result.outcome;
  const auto fail = [&](std::string_view code, bool retryable) {
    out.ok = false;
    out.code = std::string(code);
    out.retryable = retryable;
  };
  for (;;) {
    auto started = co_await executor.execute(request);
    if (!started) {
      const auto& e = started.error();
      if (e.kind() == ExecutorError::Kind::NoPeer) {
        audit::record(fmt::format(texts::kAuditNoPeer, id));
        fail(texts::kCodeNoPeer, false);
        break;
      }
      if (e.kind() == ExecutorError::Kind::Retryable) {
        // Recorded before the budget is lowered, so three failed starts in a row log retries_left
        // as 2, 1 and 0.
        audit::record(fmt::format(texts::kAuditRetryable, id,
                                  audit::value(debug_option(e.detail())), out.emitted,
                                  retries_left));
        if (retries_left > 0) {
          --retries_left;
          continue;
        }
        // Unlike the no-peer case above, this one is marked retryable, although both replies carry
        // the same message.
        fail(texts::kCodeNoEligiblePeer, true);
        break;
      }
      const std::string code = e.detail().value_or(std::string());
      audit::record(fmt::format(texts::kAuditFatal, id, audit::value(code)));
      // An engine that is not running may be back after the node restarts it.
      fail(code, code == texts::kCodeEngineUnavailable);
      break;
    }

    EventStreamPtr stream = std::move(*started);
    // An earlier attempt may have reported usage and then ended without a token; its counts must
    // not reach this attempt's reply.
    out.usage.reset();
    bool again = false;
    bool finished = false;
    while (!finished) {
      // A full sink is treated as if nothing were ready, which leads to the flush below before
      // another event is taken. Nothing from ready() is not yet the end of the stream; only an
      // empty next() is.
      auto event = sink && sink->full() ? std::nullopt : stream->ready();
      if (!event) {
        if (sink) {
          // Tokens already held go out before a wait that may be long.
          const bool open = co_await sink->flush();
          if (!open) {
            result.client_gone = true;
            break;
          }
        }
        event = co_await stream->next();
      }
      if (!event) {
        audit::record(fmt::format(texts::kAuditEndedEarly, id, out.emitted));
        // Once a token has been passed on, a new attempt would repeat text the client already has,
        // so the run ends as interrupted whatever retries remain.
        if (out.emitted > 0) {
          fail(texts::kCodeInterrupted, false);
        } else if (retries_left > 0) {
          --retries_left;
          again = true;
        } else {
          fail(texts::kCodeStreamEnded, false);
        }
        break;
      }
      std::visit(Overload{
                     [&](const AcceptedEvent& a) {
                       audit::record(
                           fmt::format(texts::kAuditAccepted, id, a.queue_position, a.eta_ms));
                     },
                     [&](const TokenEvent& t) {
                       // Counted before the consumer is asked, so a token it refuses is included.
                       // The count is not reset between attempts and, being above zero, rules out
                       // a retry.
                       ++out.emitted;
                       if (!on_token(t.text)) {
                         result.client_gone = true;
                         finished = true;
                       }
                     },
                     [&](const UsageEvent& u) {
                       out.usage = std::pair{u.prompt_tokens, u.completion_tokens};
                     },
                     [&](const DoneEvent& d) {
                       audit::record(
                           fmt::format(texts::kAuditCompleted, id, word(d.reason), out.emitted));
                       out.ok = true;
                       out.reason = d.reason;
                       finished = true;
                     },
                     [&](const ErrorEvent& e) {
                       audit::record(
                           fmt::format(texts::kAuditStreamError, id, audit::value(e.code),
                                       e.retryable,
                                       e.server_interrupted_after
                                           ? fmt::format(texts::kDebugSome,
                                                         *e.server_interrupted_after)
                                           : std::string(texts::kDebugNone),
                                       out.emitted));
                       // With 5 tokens out, the code becomes the interrupted one and retryable is
                       // still taken from the event. With none out and no retries left, the
                       // event's own code is reported.
                       if (out.emitted == 0 && e.retryable && retries_left > 0) {
                         --retries_left;
                         again = true;
                       } else {
                         fail(out.emitted > 0 ? texts::kCodeInterrupted : std::string_view(e.code),
                              e.retryable);
                         out.detail = e.detail;
                       }
                       finished = true;
                     },
                 },
                 *event);
    }
    stream.reset();  // each attempt's stream is gone before the next starts
    // Reached after a stream was opened; a failed start has already left the loop or begun the
    // next attempt by itself.
    if (!again || result.client_gone) break;
  }
  co_return result;
}

// The error_body shape plus interrupted_after_tokens, which is the gateway's own count of tokens
// and not the one an error event may carry.
json::object failure_object(const Outcome& out, std::string_view message) {
  json::object inner;
  inner["code"] = out.code;
  inner["interrupted_after_tokens"] = out.emitted;
  inner["message"] = message;
  inner["retryable"] = out.retryable;
  json::object body;
  body["error"] = std::move(inner);
  return body;
}

// The pair is (prompt, completion): {5, 2} gives prompt_tokens 5 and completion_tokens 2.
json::object usage_object(const std::pair<std::uint32_t, std::uint32_t>& usage) {
  json::object u;
  u["completion_tokens"] = usage.second;
  u["prompt_tokens"] = usage.first;
  return u;
}

}  // namespace

std::string write_json(const json::value& value) {
  std::string out;
  // Gateway values hold no floating-point numbers, so writing cannot fail.
  (void)platform::json::write(value, out, {.order = platform::json::KeyOrder::sorted});
  return out;
}

std::string error_body(std::string_view code, std::string_view message, bool retryable) {
  json::object inner;
  inner["code"] = code;
  inner["message"] = message;
  inner["retryable"] = retryable;
  json::object body;
  body["error"] = std::move(inner);
  return write_json(body);
}

// A clock set before 1970 gives 0. As the result is never negative, the -1 that TokenChunks starts
// with cannot match it, and the first event builds the tail.
std::int64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

// The caller still has to add "choices".
json::object chunk_base(std::string_view reply_id, std::string_view model) {
  json::object base;
  base["created"] = unix_seconds();
  base["id"] = reply_id;
  base["model"] = model;
  base["object"] = texts::kChatCompletionChunk;
  return base;
}

std::string sse_event(const json::value& value) {
  // The JSON is appended after the prefix. Line breaks inside strings are escaped, so the first
  // blank line is the end of the event.
  std::string out(texts::kDataPrefix);
  (void)platform::json::write(value, out, {.order = platform::json::KeyOrder::sorted});
  out += texts::kEventEnd;
  return out;
}

TokenChunks::TokenChunks(std::string_view reply_id, std::string_view model)
    : reply_id_(reply_id), model_(model) {}

std::string_view TokenChunks::event(std::string_view text) {
  // "created" is read from the clock for each chunk, as for every other chunk; the rest of the
  // tail only changes with it.
  if (const auto now = unix_seconds(); now != created_) {
    created_ = now;
    // This is a format string, so doubled braces come out single: the first closes "delta", the
    // second the choice. Members are spelled out in byte order (choices, created, id, model,
    // object) to match what sse_event writes.
    tail_ = fmt::format(R"(}},"finish_reason":null,"index":0}}],"created":{},"id":)", now);
    platform::json::append_string(tail_, reply_id_);
    tail_ += R"(,"model":)";
    platform::json::append_string(tail_, model_);
    tail_ += R"(,"object":)";
    platform::json::append_string(tail_, texts::kChatCompletionChunk);
    tail_ += '}';
    tail_ += texts::kEventEnd;
  }
  // Reuses the buffer of the previous event, which is why the view returned earlier stops being
  // valid.
  out_.assign(texts::kDataPrefix);
  out_ += R"({"choices":[{"delta":{"content":)";
  platform::json::append_string(out_, text);
  out_ += tail_;
  return out_;
}

boost::asio::awaitable<PlainReply> run_plain(std::shared_ptr<InferenceExecutor> executor,
                                             NormalizedRequest request, ClientGone gone) {
  std::string content;
  auto run = co_await run_attempts(*executor, request, [&](const std::string& text) {
    // An empty function cannot be called, so it is tested first; without one the run goes on to
    // its end.
    if (gone && gone()) return false;
    content += text;
    return true;
  });
  if (run.client_gone) co_return PlainReply{499, {}};  // nobody reads it
  const Outcome& out = run.outcome;
  if (!out.ok) {
    // Stays 500 for codes not named below, such as stream_ended or one supplied by the executor.
    std::uint16_t status = 500;
    std::string message;
    if (out.code == texts::kCodeNoPeer || out.code == texts::kCodeNoEligiblePeer) {
      status = 503;
      message = texts::kNoEligiblePeerMessage;
    } else if (out.code == texts::kCodeEngineUnavailable) {
      status = 503;
      message = texts::kEngineUnavailableMessage;
    } else if (out.code == texts::kCodeInterrupted) {
      status = 502;
      message = fmt::format(texts::kInterruptedPlain, out.emitted);
    } else if (!out.detail.empty()) {
      // Only an error event fills in the detail. An interrupted run may have one too, but was
      // answered above without it.
      message = fmt::format(texts::kExecutorFailedBecause, out.code, out.detail);
    } else {
      message = fmt::format(texts::kExecutorFailed, out.code);
    }
    co_return PlainReply{status, write_json(failure_object(out, message))};
  }
  json::object msg;
  msg["content"] = std::move(content);
  msg["role"] = "assistant";
  json::object choice;
  choice["finish_reason"] = word(out.reason);
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  json::object body;
  body["choices"] = json::array{std::move(choice)};
  body["created"] = unix_seconds();
  body["id"] = fmt::format("{}{}", texts::kReplyIdPrefix, request.request_id);
  body["model"] = request.model;
  body["object"] = texts::kChatCompletion;
  // Left out altogether, not written as zeros, when the final attempt reported no usage.
  if (out.usage) body["usage"] = usage_object(*out.usage);
  co_return PlainReply{200, write_json(body)};
}

// The sink is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<void> run_stream(std::shared_ptr<InferenceExecutor> executor,
                                        NormalizedRequest request, EventSink& sink) {
  const std::string reply_id = fmt::format("{}{}", texts::kReplyIdPrefix, request.request_id);
  const std::string model = request.model;
  const auto chunk = [&](json::object delta, json::value finish_reason) {
    json::object choice;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    choice["index"] = 0;
    auto c = chunk_base(reply_id, model);
    c["choices"] = json::array{std::move(choice)};
    return c;
  };

  // Nobody to answer: ask the executor nothing.
  if (!sink.send(sse_event(chunk({{"content", ""}, {"role", "assistant"}}, nullptr)))) co_return;
  // The opening chunk leaves on its own, before the first attempt starts.
  if (!co_await sink.flush()) co_return;

  // Events the executor has ready together go out in one write.
  TokenChunks tokens(reply_id, model);
  // The view from event() lasts only until the next token, so a sink that holds events must copy
  // the text.
  auto run = co_await run_attempts(
      *executor, request, [&](const std::string& text) { return sink.send(tokens.event(text)); },
      &sink);
  // The sink's end() is not called for a client that has left.
  if (run.client_gone) co_return;
  const Outcome& out = run.outcome;
  if (out.ok) {
    auto closing = chunk(json::object{}, json::string(word(out.reason)));
    if (out.usage) closing["usage"] = usage_object(*out.usage);
    // The answers of these sends are not looked at, since end() follows either way.
    sink.send(sse_event(closing));
    sink.send(texts::kDone);
    co_await sink.end();
    co_return;
  }
  // Used when nothing below applies; the code itself is still in the event's "code" member.
  std::string message(texts::kStreamFailed);
  if (out.code == texts::kCodeNoPeer || out.code == texts::kCodeNoEligiblePeer) {
    message = texts::kNoEligiblePeerMessage;
  } else if (out.code == texts::kCodeInterrupted) {
    message = texts::kInterruptedStream;
  } else if (out.code == texts::kCodeEngineUnavailable) {
    message = texts::kEngineUnavailableMessage;
  } else if (!out.detail.empty()) {
    message = fmt::format(texts::kStreamFailedBecause, out.detail);
  }
  // Takes the place of both the closing chunk and the done marker, so a client can tell a failed
  // run from a complete one.
  sink.send(sse_event(failure_object(out, message)));
  co_await sink.end();
}

}  // namespace corvane_gateway::http
