/*
 * Checks both reply forms against a scripted executor, where each script stands for one attempt,
 * and compares bodies, events and audit lines as exact text. The plain() and stream() helpers
 * build the executor, run the coroutine to its end and can hand the executor back, so that a test
 * can count the attempts it saw. Audit lines come from a shared snapshot and are picked out by
 * request id, so each run whose lines are checked needs an id of its own. VectorSink plays the
 * client of a streamed reply: it can leave after a set number of events and notes how events were
 * grouped into writes.
 */
#include "corvane_gateway/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "corvane_gateway/audit.hpp"
#include "corvane_gateway/testsupport/scripted_executor.hpp"

namespace corvane_gateway::http {
namespace {

using ::testing::ElementsAre;
using testing::run_sync;
using testing::ScriptedExecutor;
using testing::tok;

// The id shows up twice in results: in audit lines as given, and in the reply's "id" after the
// "chatcmpl-" prefix.
NormalizedRequest request(std::string id = "rid") {
  NormalizedRequest r;
  r.request_id = std::move(id);
  r.model = "m";
  r.messages = {{"user", "hi"}};
  r.max_tokens = 16;
  return r;
}

// "created" varies with the clock; tests compare with it written as 0.
std::string zero_created(std::string text) {
  // Turns "created":1700000000 into "created":0. The same words inside a JSON string would have
  // escaped quotes and so would not match.
  return std::regex_replace(text, std::regex(R"("created":\d+)"), R"("created":0)");
}

// Picks the audit lines of one request, in order. The id must be followed by a space or end the
// line, so that "case1" does not also pick up lines of "case10".
std::vector<std::string> new_lines(const std::string& id) {
  std::vector<std::string> out;
  for (auto& l : audit::snapshot()) {
    if (l.find("request_id=" + id + " ") != std::string::npos || l.ends_with("request_id=" + id)) {
      out.push_back(l);
    }
  }
  return out;
}

PlainReply plain(std::vector<testing::Script> script, std::string id,
                 std::shared_ptr<ScriptedExecutor>* keep = nullptr) {
  auto ex = std::make_shared<ScriptedExecutor>(std::move(script));
  // Handed back so that the test can read seen() after the run.
  if (keep) *keep = ex;
  return run_sync(run_plain(ex, request(std::move(id))));
}

TEST(ErrorBody, CompactAndSorted) {
  EXPECT_EQ(error_body("invalid_body", "m", false),
            R"({"error":{"code":"invalid_body","message":"m","retryable":false}})");
}

// The two tokens are joined into one content string, with its line break and quotes escaped once.
// The last two numbers of the usage event have no place in the body.
TEST(PlainReply, SuccessWithAndWithoutUsage) {
  auto r = plain(
      {std::vector<ExecutorEvent>{AcceptedEvent{3, 9}, tok("Hel"), tok("lo\n\"x\""),
                                  UsageEvent{5, 2, 1.5, 2.5}, DoneEvent{FinishReason::Length}}},
      "p1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      zero_created(r.body),
      R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"Hello\n\"x\"","role":"assistant"}}],"created":0,"id":"chatcmpl-p1","model":"m","object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":5}})");
  EXPECT_THAT(new_lines("p1"),
              ElementsAre("event=stream.accepted request_id=p1 queue_position=3 eta_ms=9",
                          "event=stream.completed request_id=p1 finish_reason=length "
                          "output_tokens=2"));

  // A run that is done without a single token is still a success: empty content, and no "usage"
  // member as none was reported.
  auto empty = plain({std::vector<ExecutorEvent>{DoneEvent{FinishReason::Stop}}}, "p2");
  EXPECT_EQ(
      zero_created(empty.body),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"created":0,"id":"chatcmpl-p2","model":"m","object":"chat.completion"})");
}

// Covers the retry rules by counting attempts: a failure before the first token may start another,
// up to three in all, and one after it may not.
TEST(PlainReply, RetriesOnlyBeforeAnyToken) {
  std::shared_ptr<ScriptedExecutor> ex;
  // Two retryable start failures, then success: three attempts with one request id.
  auto ok = plain({retryable_error("p\"7"), retryable_error(),
                   std::vector<ExecutorEvent>{tok("a"), DoneEvent{}}},
                  "r1", &ex);
  EXPECT_EQ(ok.status, 200);
  // One entry per call of execute(), so this counts attempts.
  ASSERT_EQ(ex->seen().size(), 3U);
  for (const auto& s : ex->seen()) EXPECT_EQ(s.request_id, "r1");
  // The retries_left values are those before each retry is taken: 2, then 1. The quote in the peer
  // hint is escaped in the log.
  EXPECT_THAT(new_lines("r1"),
              ElementsAre("event=executor.retryable request_id=r1 peer_hint=Some(\"p\\\"7\") "
                          "emitted_tokens=0 retries_left=2",
                          "event=executor.retryable request_id=r1 peer_hint=None emitted_tokens=0 "
                          "retries_left=1",
                          "event=stream.completed request_id=r1 finish_reason=stop "
                          "output_tokens=1"));

  struct Case {
    std::vector<testing::Script> script;
    std::uint16_t status;
    std::string body;
    std::size_t attempts;
  };
  // Its name hides the helper function of the same name, so the cases below call that one with its
  // namespace. The 4 is the server's own token count, chosen to differ from the gateway's 5 in the
  // interrupted case.
  const ErrorEvent retryable_error{"engine_transport", true, 4};
  std::vector<Case> cases;
  // Three failed starts use up both retries, and the client is told it may try again.
  cases.push_back(
      {{corvane_gateway::retryable_error(), corvane_gateway::retryable_error(),
        corvane_gateway::retryable_error()},
       503,
       R"({"error":{"code":"no_eligible_peer","interrupted_after_tokens":0,"message":"no eligible peer for the requested profile","retryable":true}})",
       3});
  // No peer at all is final at the first attempt and not retryable, though status and message
  // match the case above.
  cases.push_back(
      {{ExecutorError::make<ExecutorError::Kind::NoPeer>()},
       503,
       R"({"error":{"code":"no_peer","interrupted_after_tokens":0,"message":"no eligible peer for the requested profile","retryable":false}})",
       1});
  // The code of a fatal start failure reaches the body unchanged, with status 500.
  cases.push_back(
      {{ExecutorError::make<ExecutorError::Kind::Fatal>("profile_mismatch")},
       500,
       R"({"error":{"code":"profile_mismatch","interrupted_after_tokens":0,"message":"executor failed: profile_mismatch","retryable":false}})",
       1});
  // An empty script is a stream that ends with neither a done nor an error event. With no token
  // out it is tried again until the budget is spent.
  cases.push_back(
      {{std::vector<ExecutorEvent>{}, std::vector<ExecutorEvent>{}, std::vector<ExecutorEvent>{}},
       500,
       R"({"error":{"code":"stream_ended","interrupted_after_tokens":0,"message":"executor failed: stream_ended","retryable":false}})",
       3});
  // The error is retryable, yet after five tokens there is no second attempt. The body counts the
  // 5 tokens passed on, not the server's 4, and keeps the event's retryable flag.
  cases.push_back(
      {{std::vector<ExecutorEvent>{tok("1"), tok("2"), tok("3"), tok("4"), tok("5"),
                                   retryable_error}},
       502,
       R"J({"error":{"code":"interrupted","interrupted_after_tokens":5,"message":"stream interrupted after 5 tokens; no retry (ADR-007)","retryable":true}})J",
       1});
  // Ending early after a token also counts as interrupted, but with no error event to supply the
  // flag, retryable is false.
  cases.push_back(
      {{std::vector<ExecutorEvent>{tok("x")}},
       502,
       R"J({"error":{"code":"interrupted","interrupted_after_tokens":1,"message":"stream interrupted after 1 tokens; no retry (ADR-007)","retryable":false}})J",
       1});
  // An error event that is not retryable ends the run at once, even with the whole budget left.
  cases.push_back(
      {{std::vector<ExecutorEvent>{ErrorEvent{"deadline_exceeded", false, 0}}},
       500,
       R"({"error":{"code":"deadline_exceeded","interrupted_after_tokens":0,"message":"executor failed: deadline_exceeded","retryable":false}})",
       1});
  // Retryable error event, early end and retryable start failure share one counter.
  cases.push_back(
      {{std::vector<ExecutorEvent>{retryable_error}, std::vector<ExecutorEvent>{},
        std::vector<ExecutorEvent>{retryable_error}},
       500,
       R"({"error":{"code":"engine_transport","interrupted_after_tokens":0,"message":"executor failed: engine_transport","retryable":true}})",
       3});
  // Ids follow the position in the list, and the log checks below name case1 to case4. Put new
  // cases at the end, or those checks will look at the wrong run.
  int n = 0;
  for (auto& c : cases) {
    auto r = plain(std::move(c.script), fmt::format("case{}", n++), &ex);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(ex->seen().size(), c.attempts) << c.body;
  }
  EXPECT_THAT(new_lines("case3"),
              ElementsAre("event=stream.ended_early request_id=case3 emitted_tokens=0",
                          "event=stream.ended_early request_id=case3 emitted_tokens=0",
                          "event=stream.ended_early request_id=case3 emitted_tokens=0"));
  // Both counts are logged side by side: the server's Some(4) and the gateway's 5.
  EXPECT_THAT(new_lines("case4").back(),
              "event=stream.error request_id=case4 code=engine_transport retryable=true "
              "server_interrupted_after=Some(4) emitted_tokens=5");
  EXPECT_THAT(new_lines("case1"), ElementsAre("event=executor.no_peer request_id=case1"));
  EXPECT_THAT(new_lines("case2"),
              ElementsAre("event=executor.fatal request_id=case2 code=profile_mismatch"));
}

// Keeps all accepted events in one list, with let_go_ marking where the released ones end and the
// held ones begin. Nothing is removed on a flush, so a test sees the full reply as well as its
// division into writes.
class VectorSink final : public EventSink {
 public:
  // Accepts `accept` events; full while `hold` of them are not let go.
  explicit VectorSink(std::size_t accept = SIZE_MAX, std::size_t hold = SIZE_MAX)
      : accept_(accept), hold_(hold) {}
  // With two events released, four stored and a hold of 2, the sink is full until the next flush.
  // The default hold is never reached.
  bool full() const override { return events.size() - let_go_ >= hold_; }
  bool send(std::string_view event) override {
    // A refused event is not stored, so the list shows just what the client took.
    if (events.size() >= accept_) return false;
    events.emplace_back(event);
    return true;
  }
  // How many events each flush and the end let go, in order.
  boost::asio::awaitable<bool> flush() override { co_return let_go(); }
  // Counts as a write of its own, which is why the last entry of writes is what was still held at
  // the end.
  boost::asio::awaitable<void> end() override {
    let_go();
    ended = true;
    co_return;
  }
  std::vector<std::string> events;
  // An entry is 0 when a flush found nothing held.
  std::vector<std::size_t> writes;
  bool ended = false;

 private:
  bool let_go() {
    writes.push_back(events.size() - let_go_);
    let_go_ = events.size();
    // Once the last acceptable event is stored, the flush already answers false. The departure is
    // thus noticed either here or at the next send, whichever comes first.
    return events.size() < accept_ || accept_ == SIZE_MAX;
  }

  std::size_t accept_;
  std::size_t hold_;
  std::size_t let_go_ = 0;
};

// The streamed counterpart of plain(): returns the events the client took, with "created" set to
// 0. The sink is kept here until the run is over, as run_stream only borrows it.
std::vector<std::string> stream(std::vector<testing::Script> script, std::string id,
                                std::size_t accept = SIZE_MAX,
                                std::shared_ptr<ScriptedExecutor>* keep = nullptr) {
  auto ex = std::make_shared<ScriptedExecutor>(std::move(script));
  if (keep) *keep = ex;
  auto sink = std::make_shared<VectorSink>(accept);
  run_sync(run_stream(ex, request(std::move(id)), *sink));
  for (auto& e : sink->events) e = zero_created(e);
  return sink->events;
}

// Accepted and usage events write nothing of their own; the usage counts travel in the closing
// chunk. The two-byte UTF-8 character passes through unescaped, while the line break and the quote
// are escaped.
TEST(StreamReply, ExactFramingOfACompleteRun) {
  auto events =
      stream({std::vector<ExecutorEvent>{AcceptedEvent{}, tok("Hel"), tok("lo\n\"\xc3\xa9"),
                                         UsageEvent{5, 2, 0, 0}, DoneEvent{}}},
             "s1");
  EXPECT_THAT(
      events,
      ElementsAre(
          R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],"created":0,"id":"chatcmpl-s1","model":"m","object":"chat.completion.chunk"})"
          "\n\n",
          R"(data: {"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0}],"created":0,"id":"chatcmpl-s1","model":"m","object":"chat.completion.chunk"})"
          "\n\n",
          "data: "
          "{\"choices\":[{\"delta\":{\"content\":\"lo\\n\\\"\xc3\xa9\"},\"finish_reason\":null,"
          "\"index\":0}],\"created\":0,\"id\":\"chatcmpl-s1\",\"model\":\"m\",\"object\":\"chat."
          "completion.chunk\"}\n\n",
          R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":0,"id":"chatcmpl-s1","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":2,"prompt_tokens":5}})"
          "\n\n",
          "data: [DONE]\n\n"));
  EXPECT_EQ(new_lines("s1").back(),
            "event=stream.completed request_id=s1 finish_reason=stop output_tokens=2");

  auto no_usage = stream({std::vector<ExecutorEvent>{DoneEvent{FinishReason::Length}}}, "s2");
  // Opening chunk, closing chunk and done marker, so index 1 below is the closing chunk.
  ASSERT_EQ(no_usage.size(), 3U);
  EXPECT_EQ(
      no_usage[1],
      R"(data: {"choices":[{"delta":{},"finish_reason":"length","index":0}],"created":0,"id":"chatcmpl-s2","model":"m","object":"chat.completion.chunk"})"
      "\n\n");
}

// A failed run must end with its error event. Since that is compared as the last event and the
// total is fixed, a stray closing chunk or done marker would show up.
TEST(StreamReply, FailuresEndWithOneErrorEventAndNoDone) {
  struct Case {
    std::vector<testing::Script> script;
    std::string last;
    // Includes the opening chunk: three tokens and an error make 5, a failure with no token makes
    // 2.
    std::size_t events;
  };
  std::vector<Case> cases;
  cases.push_back(
      {{ExecutorError::make<ExecutorError::Kind::Fatal>("profile_mismatch")},
       R"(data: {"error":{"code":"profile_mismatch","interrupted_after_tokens":0,"message":"executor stream failed","retryable":false}})",
       2});
  cases.push_back(
      {{ExecutorError::make<ExecutorError::Kind::NoPeer>()},
       R"(data: {"error":{"code":"no_peer","interrupted_after_tokens":0,"message":"no eligible peer for the requested profile","retryable":false}})",
       2});
  // Failed attempts leave no trace in the stream: three of them still give the opening chunk and
  // one error event.
  cases.push_back(
      {{retryable_error(), retryable_error(), retryable_error()},
       R"(data: {"error":{"code":"no_eligible_peer","interrupted_after_tokens":0,"message":"no eligible peer for the requested profile","retryable":true}})",
       2});
  // The streamed message carries no number, unlike the plain one; the count is only in
  // interrupted_after_tokens.
  cases.push_back(
      {{std::vector<ExecutorEvent>{tok("a"), tok("b"), tok("c"),
                                   ErrorEvent{"engine_transport", true, 3}}},
       R"J(data: {"error":{"code":"interrupted","interrupted_after_tokens":3,"message":"stream interrupted after first token; no retry (ADR-007)","retryable":true}})J",
       5});
  cases.push_back(
      {{std::vector<ExecutorEvent>{}, std::vector<ExecutorEvent>{}, std::vector<ExecutorEvent>{}},
       R"(data: {"error":{"code":"stream_ended","interrupted_after_tokens":0,"message":"executor stream failed","retryable":false}})",
       2});
  int n = 0;
  for (auto& c : cases) {
    auto events = stream(std::move(c.script), fmt::format("sf{}", n++));
    // Stops the test on a wrong count, so front() and back() below are not called on an empty
    // list.
    ASSERT_EQ(events.size(), c.events) << c.last;
    EXPECT_THAT(
        events.front(),
        ::testing::StartsWith(R"(data: {"choices":[{"delta":{"content":"","role":"assistant"})"));
    EXPECT_EQ(events.back(), c.last + "\n\n");
  }
  // The id depends on the position above: sf2 is the run with three failed starts. Its last line
  // shows retries_left=0, the state in which the run gives up.
  auto lines = new_lines("sf2");
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(
      lines[2],
      "event=executor.retryable request_id=sf2 peer_hint=None emitted_tokens=0 retries_left=0");
}

TEST(StreamReply, AClientThatLeavesEndsTheRun) {
  std::shared_ptr<ScriptedExecutor> ex;
  // The client takes the opening chunk and one piece, then is gone: nothing more is asked of the
  // run, no retry starts and no closing line is written.
  auto events = stream({std::vector<ExecutorEvent>{tok("a"), tok("b"), tok("c"), DoneEvent{}},
                        std::vector<ExecutorEvent>{DoneEvent{}}},
                       "gone1", 2, &ex);
  EXPECT_EQ(events.size(), 2U);
  EXPECT_EQ(ex->seen().size(), 1U);
  // The run stops before its done event is handled, so no completion is logged.
  EXPECT_TRUE(new_lines("gone1").empty());

  // A client that refuses even the opening chunk causes no call to the executor at all.
  auto none = stream({std::vector<ExecutorEvent>{DoneEvent{}}}, "gone2", 0, &ex);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(ex->seen().empty());
}

// TokenChunks writes its JSON by hand, so it is held to the bytes that sse_event gives for the
// same chunk. The texts cover empty, quoted, control, multi-byte and long content; the id and
// model need escaping as well.
TEST(StreamReply, TokenChunksAreTheJsonChunksBytes) {
  const std::string texts[] = {"",         "Hel",           "lo\n\"\xc3\xa9", "\\ / \t\x01\x1f",
                               "\xe2\x82\xac", "</script>",     std::string(300, 'x')};
  for (const std::string_view id : {"chatcmpl-a", "chatcmpl-\"q\""}) {
    // One object serves all the texts, so the tail kept from one event to the next is tested too.
    TokenChunks chunks(id, "cvp1:m\\");
    for (const auto& text : texts) {
      boost::json::object choice;
      choice["delta"] = boost::json::object{{"content", text}};
      choice["finish_reason"] = nullptr;
      choice["index"] = 0;
      auto c = chunk_base(id, "cvp1:m\\");
      c["choices"] = boost::json::array{std::move(choice)};
      // Copied because the view does not outlive the next event(). Both sides have "created"
      // zeroed, as the clock may move on between the two.
      const std::string fast(chunks.event(text));
      EXPECT_EQ(zero_created(fast), zero_created(sse_event(c))) << text;
    }
  }
}

TEST(StreamReply, EventsReadyTogetherGoOutInOneWrite) {
  const std::vector<ExecutorEvent> run{AcceptedEvent{}, tok("a"), tok("b"), tok("c"),
                                       UsageEvent{5, 3, 0, 0}, DoneEvent{}};
  struct Case {
    bool ready_together;
    std::size_t hold;                 // events the sink holds before it is full
    std::vector<std::size_t> writes;  // events per write: the opening chunk goes out alone
  };
  // With nothing ready, there is a flush before each wait: the opening chunk, then 0 and 0 around
  // the accepted event, one for each token, 0 after usage, and the closing chunk with the done
  // marker at the end. When all is ready, the three tokens join those two in one write of 5. A
  // hold of 2 sends a and b first, leaving c and the last two, which makes 3.
  const Case cases[] = {{false, SIZE_MAX, {1, 0, 0, 1, 1, 1, 0, 2}},
                        {true, SIZE_MAX, {1, 5}},
                        {true, 2, {1, 2, 3}}};
  // The events of the first case are the reference for the others: grouping may change the writes
  // but not a byte of the reply.
  std::vector<std::string> first;
  for (const auto& c : cases) {
    auto ex =
        std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{run}, c.ready_together);
    auto sink = std::make_shared<VectorSink>(SIZE_MAX, c.hold);
    run_sync(run_stream(ex, request("together"), *sink));
    for (auto& e : sink->events) e = zero_created(e);
    EXPECT_EQ(sink->writes, c.writes) << c.ready_together << " " << c.hold;
    EXPECT_TRUE(sink->ended);
    // The opening chunk, three tokens, the closing chunk and the done marker.
    ASSERT_EQ(sink->events.size(), 6U);
    EXPECT_EQ(sink->events.back(), "data: [DONE]\n\n");
    if (first.empty()) {
      first = sink->events;
    } else {
      EXPECT_EQ(sink->events, first);
    }
  }
}

}  // namespace
}  // namespace corvane_gateway::http
