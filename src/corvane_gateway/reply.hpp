// The bodies the gateway writes and the two ways a normalized request is run: the plain reply
// (attempts inside the handler) and the streamed reply's writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_gateway/executor.hpp"

namespace corvane_gateway::http {

// Compact JSON with the members of every object in the byte order of their names.
std::string write_json(const boost::json::value& value);

// {"error":{"code","message","retryable"}}.
std::string error_body(std::string_view code, std::string_view message, bool retryable);

// {"created","id","model","object":"chat.completion.chunk"}, "created" read from the clock.
boost::json::object chunk_base(std::string_view reply_id, std::string_view model);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t unix_seconds();

// How a run ended, for either form of reply.
struct Outcome {
  bool ok = false;
  FinishReason reason = FinishReason::Stop;                      // ok
  std::optional<std::pair<std::uint32_t, std::uint32_t>> usage;  // ok: (prompt, completion)
  std::string code;                                              // failure
  std::string detail;                                            // failure: its cause, if told
  bool retryable = false;                                        // failure
  std::uint32_t emitted = 0;
};

// The plain reply: status and body.
struct PlainReply {
  std::uint16_t status = 200;
  std::string body;
};

// Whether the client of a request has gone away; empty when nobody can tell.
using ClientGone = std::function<bool()>;

// Runs the attempts of a plain request, collecting its text. A client that goes away ends the
// run at the next token, as for a streamed reply: nobody would read the text.
boost::asio::awaitable<PlainReply> run_plain(std::shared_ptr<InferenceExecutor> executor,
                                             NormalizedRequest request, ClientGone gone = {});

// Where a streamed reply's events go. An event sent may be held until flush() or end(), so
// that events which are ready together go out in one write. send() and flush() answer false
// when the client is gone.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool send(std::string_view event) = 0;
  // Holds as much as it should: what is held goes out before the next event is taken.
  virtual bool full() const { return false; }
  virtual boost::asio::awaitable<bool> flush() = 0;
  // The reply is complete: what is held goes out with the body's end.
  virtual boost::asio::awaitable<void> end() = 0;
};

// One server-sent event: "data: " + compact JSON + "\n\n".
std::string sse_event(const boost::json::value& value);

// The event of one token chunk, the same bytes as sse_event(chunk) with its members sorted,
// written as text: it runs once per batch of tokens.
class TokenChunks {
 public:
  TokenChunks(std::string_view reply_id, std::string_view model);
  // Valid until the next call.
  std::string_view event(std::string_view text);

 private:
  std::string tail_;  // what follows the text, from "created" on
  std::int64_t created_ = -1;
  std::string reply_id_;
  std::string model_;
  std::string out_;
};

// The writer of a streamed reply: the opening chunk, the attempts, then the closing chunk and
// "data: [DONE]" or one error event. A client that goes away ends the run: the event stream is
// dropped at once, which tells the executor to stop.
boost::asio::awaitable<void> run_stream(std::shared_ptr<InferenceExecutor> executor,
                                        NormalizedRequest request, EventSink& sink);

}  // namespace corvane_gateway::http
