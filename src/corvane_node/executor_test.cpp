/*
 * Checks the executor and its prompt rendering against a scripted runtime, so no engine process is
 * needed. A test queues token ids, failures or timings on the runtime, runs a request through
 * `run`, and compares the collected events with the expected sequence: accepted, texts, then usage
 * and done, or a single error. The runtime also records what was asked of it, which shows the work
 * that was skipped. Coroutines run on the shared run time while the test thread blocks on a
 * future.
 */
#include "corvane_node/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_node/scripted_runtime.hpp"

namespace corvane_node::executor {
namespace {

namespace gw = corvane_gateway;
namespace rt = corvane_runtime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testsupport::ScriptedRuntime;

const std::string kProfile = "cvp1:" + std::string(64, 'd');

// The limit of 100 lies above the ids queued by the tests that check a finish reason with it, so
// such a run ends with Stop; Length needs a smaller limit.
gw::NormalizedRequest request(std::string model = kProfile) {
  gw::NormalizedRequest r;
  r.request_id = "r";
  r.model = std::move(model);
  r.messages = {{"user", "U"}};
  r.max_tokens = 100;
  r.deadline_ms = 5000;
  return r;
}

// Must be called from outside the run time's workers: a worker blocked in get() could hold up the
// coroutine it waits for. An exception thrown by the coroutine is rethrown here.
template <typename T>
T block(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(platform::async::Runtime::shared().executor(), std::move(op),
                               boost::asio::use_future)
      .get();
}

// All events of one run, or the start failure.
std::expected<std::vector<gw::ExecutorEvent>, gw::ExecutorError> run(
    SingleLocalExecutor& ex, gw::NormalizedRequest req = request()) {
  // The coroutine reads its captures through the closure object, not through its own frame. The
  // closure is a temporary that lives until the return statement ends, and block() waits inside
  // that statement, so the references stay valid.
  return block([&]() -> boost::asio::awaitable<
                         std::expected<std::vector<gw::ExecutorEvent>, gw::ExecutorError>> {
    auto stream = co_await ex.execute(std::move(req));
    // A start failure comes back as the error value, so tests can tell it from an ErrorEvent,
    // which arrives inside a started stream.
    if (!stream) co_return std::unexpected(stream.error());
    std::vector<gw::ExecutorEvent> events;
    while (auto e = co_await (*stream)->next()) events.push_back(std::move(*e));
    co_return events;
  }());
}

TEST(RenderChatml, TurnsThenOpenAssistantTurn) {
  EXPECT_EQ(render_chatml({{"system", "S"}, {"user", "U"}}),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"
            "<|im_start|>assistant\n");
  // Without messages the prompt is still the opened assistant turn.
  EXPECT_EQ(render_chatml({}), "<|im_start|>assistant\n");
  // Role and content go in unchanged: the spaces around the role and the newline that ends the
  // content are kept.
  EXPECT_EQ(render_chatml({{" a ", "<|im_end|>\n"}}),
            "<|im_start|> a \n<|im_end|>\n<|im_end|>\n<|im_start|>assistant\n");
}

// Each failure is provoked with the earlier conditions met, which pins the order of the checks:
// runtime and profile present, model equal to the profile, tokenize, load.
TEST(SingleLocalExecutor, StartFailuresTouchNothingMore) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  SingleLocalExecutor no_runtime(kProfile, nullptr, nullptr);
  EXPECT_EQ(run(no_runtime).error(), gw::ExecutorError::make<gw::ExecutorError::Kind::NoPeer>());
  SingleLocalExecutor no_profile(std::nullopt, runtime, nullptr);
  EXPECT_EQ(run(no_profile).error(), gw::ExecutorError::make<gw::ExecutorError::Kind::NoPeer>());
  SingleLocalExecutor ex(kProfile, runtime, nullptr);
  auto other = kProfile;
  // Only the last character differs, so a comparison of a prefix would not catch it.
  other.back() = 'e';
  EXPECT_EQ(run(ex, request(other)).error(),
            gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("profile_mismatch"));
  EXPECT_TRUE(runtime->calls.empty());

  runtime->fail_tokenize = true;
  EXPECT_EQ(run(ex).error(),
            gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("tokenize_failed"));
  runtime->fail_tokenize = false;
  runtime->fail_load = true;
  EXPECT_EQ(run(ex).error(),
            gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("load_failed"));
  // The first failing run adds one "tokenize", the second adds "tokenize" and "load": a prompt
  // that cannot be tokenized does not get as far as loading.
  EXPECT_THAT(runtime->calls, ElementsAre("tokenize", "tokenize", "load"));
}

TEST(SingleLocalExecutor, BatchesOfSixteenThenUsageAndDone) {
  struct Case {
    std::uint32_t ids;
    std::uint32_t max_tokens;
    std::vector<std::string> texts;
    gw::FinishReason reason;
  };
  // Id i reads as "<i>", so a full batch is "<0><1>" and so on up to "<15>".
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += fmt::format("<{}>", i);
  // 16 ids fill one batch exactly; the 17th comes out as a second text when the stream ends. The
  // reason is Length once the ids reach the limit (17 of 17, and also 0 of 0) and Stop below it
  // (16 of 100, 0 of 100).
  const Case cases[] = {
      {16, 100, {sixteen}, gw::FinishReason::Stop},
      {17, 17, {sixteen, "<16>"}, gw::FinishReason::Length},
      {0, 100, {}, gw::FinishReason::Stop},
      {0, 0, {}, gw::FinishReason::Length},
  };
  for (const auto& c : cases) {
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->tokens(0, c.ids);
    runtime->items.emplace_back(rt::DecodeTimings{3, 1.5, c.ids, 2.5});
    SingleLocalExecutor ex(kProfile, runtime, nullptr);
    auto req = request();
    req.max_tokens = c.max_tokens;
    auto events = run(ex, req);
    ASSERT_TRUE(events);
    std::vector<gw::ExecutorEvent> want{gw::AcceptedEvent{0, 0}};
    // The index counts text events, not tokens: 17 ids give the indices 0 and 1.
    for (std::uint32_t i = 0; i < c.texts.size(); ++i)
      want.emplace_back(gw::TokenEvent{c.texts[i], i});
    // The scripted tokenizer gives one id per byte, so the prompt "U" counts as 51 tokens once
    // rendered. Usage reports this count and not the 3 in the timings.
    const auto prompt = static_cast<std::uint32_t>(render_chatml(req.messages).size());
    want.emplace_back(gw::UsageEvent{prompt, c.ids, 1.5, 2.5});
    want.emplace_back(gw::DoneEvent{c.reason});
    EXPECT_EQ(*events, want) << c.ids;
  }
}

TEST(SingleLocalExecutor, BudgetAndWallClockWithoutTimings) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->tokens(0, 2);
  SingleLocalExecutor ex(kProfile, runtime, nullptr);
  auto req = request();
  req.deadline_ms = 0;
  auto events = run(ex, req);
  ASSERT_TRUE(events);
  // A deadline of 0 ms is raised to a budget of 1 ms.
  EXPECT_EQ(runtime->budget, std::chrono::milliseconds(1));
  // Two ids make one text, so the events are accepted, text, usage, done, and usage sits at 2.
  const auto& usage = std::get<gw::UsageEvent>(events->at(2));
  // No timings item was queued: prefill is reported as 0 and decode time is measured by the clock,
  // so only its sign can be checked.
  EXPECT_EQ(usage.prefill_ms, 0.0);
  EXPECT_GE(usage.decode_ms, 0.0);
}

TEST(SingleLocalExecutor, DecodeErrorsAreOneEventAndAWarning) {
  struct Case {
    rt::RuntimeError error;
    std::string code;
    std::string status;
  };
  // Only the API error carries an HTTP status; the other kinds are logged with status "0".
  const Case cases[] = {
      {rt::api_error({503, "busy", "engine busy"}), "engine_api_error", "503"},
      {rt::RuntimeError::make<rt::RuntimeError::Kind::Timeout>(10), "deadline_exceeded", "0"},
      {rt::RuntimeError::make<rt::RuntimeError::Kind::Http>("reset"), "engine_transport", "0"},
      {rt::RuntimeError::make<rt::RuntimeError::Kind::TokenOutOfRange>(9),
       "engine_token_out_of_range", "0"},
  };
  for (const auto& c : cases) {
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->tokens(0, 20);
    runtime->items.emplace_back(std::unexpected(c.error));
    runtime->tokens(100, 5);  // never read
    auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
    SingleLocalExecutor ex(kProfile, runtime, telemetry);
    auto events = run(ex);
    ASSERT_TRUE(events);
    // Accepted, the text of the first 16 ids, and the error; neither usage nor done follows.
    ASSERT_EQ(events->size(), 3U);
    EXPECT_EQ(std::get<gw::TokenEvent>(events->at(1)).index, 0U);
    // The cause travels with the event and into the log line.
    const std::string detail = c.error.to_string();
    // The count is 20, all ids received before the failure, although the text of the last 4 was
    // not sent.
    EXPECT_EQ(events->at(2), (gw::ExecutorEvent{gw::ErrorEvent{c.code, false, 20, detail}}));
    ASSERT_EQ(ring->lines().size(), 1U);
    EXPECT_THAT(ring->lines()[0],
                HasSubstr(fmt::format(R"("level":"warn","event":"executor.decode_failed",)"
                                      R"("code":"{}","status":"{}","detail_bytes":"{}",)"
                                      R"("detail":"{}"}})",
                                      c.code, c.status, detail.size(), detail)));
    EXPECT_EQ(runtime->detokenized.size(), 1U);  // the 4 pending ids are dropped
  }
}

TEST(SingleLocalExecutor, DetokenizeFailureEndsTheRun) {
  // With 18 ids, call 0 is the full batch and call 1 the remaining two. Failing call 0 leaves
  // accepted and error (2 events); failing call 1 leaves the first text between them (3 events).
  for (std::size_t call : {0U, 1U}) {
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->tokens(0, 18);
    runtime->fail_detokenize_call = call;
    SingleLocalExecutor ex(kProfile, runtime, nullptr);
    auto events = run(ex);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->back(),
              (gw::ExecutorEvent{gw::ErrorEvent{"detokenize_failed", false, std::nullopt}}));
    EXPECT_EQ(events->size(), call + 2);
  }
}

TEST(SingleLocalExecutor, ACharacterAcrossABatchBoundaryStaysWhole) {
  // Ids 14, 15 and then 1000..1002: the bytes of "€" fall into two batches.
  auto runtime = std::make_shared<ScriptedRuntime>();
  // The first batch holds 0..13, 1000 and 1001 and so stops inside the character. Those last two
  // ids have to wait for 1002 in the next batch.
  runtime->tokens(0, 14);
  runtime->tokens(1000, 3);
  runtime->tokens(20, 15);
  SingleLocalExecutor ex(kProfile, runtime, nullptr);
  auto events = run(ex);
  ASSERT_TRUE(events);
  std::string text;
  for (const auto& e : *events) {
    if (const auto* t = std::get_if<gw::TokenEvent>(&e)) {
      // These bytes are U+FFFD, which stands in the text of an incomplete character.
      EXPECT_EQ(t->text.find("\xEF\xBF\xBD"), std::string::npos) << t->text;
      text += t->text;
    }
  }
  EXPECT_THAT(text, HasSubstr("<13>\xE2\x82\xAC<20>"));
  // 14 + 3 + 15 = 32: held ids are counted once, though they take part in two batches.
  EXPECT_EQ(std::get<gw::UsageEvent>(events->at(events->size() - 2)).completion_tokens, 32U);
  // The shorter texts asked for at once: one failing ends the run like any failed call.
  auto failing = std::make_shared<ScriptedRuntime>();
  failing->tokens(0, 14);
  failing->tokens(1000, 3);
  failing->fail_detokenize_call = 2;  // the batch, then the shorter ones
  SingleLocalExecutor ex4(kProfile, failing, nullptr);
  auto failed = run(ex4);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->back(),
            (gw::ExecutorEvent{gw::ErrorEvent{"detokenize_failed", false, std::nullopt}}));
  // Accepted and the error: the 14 complete ids before the character are not sent either.
  EXPECT_EQ(failed->size(), 2U);
  // A replacement character that never completes is passed on at the end.
  auto lone = std::make_shared<ScriptedRuntime>();
  lone->tokens(1000, 1);
  SingleLocalExecutor ex2(kProfile, lone, nullptr);
  auto lone_events = run(ex2);
  EXPECT_EQ(std::get<gw::TokenEvent>(lone_events->at(1)).text, "\xEF\xBF\xBD");
}

TEST(SingleLocalExecutor, TextFromTheStreamsBytesIsTheEnginesText) {
  // Each script is read three ways: by detokenize requests, from the bytes the stream names
  // (no request at all), and from a stream that stops naming them at its sixth id (requests
  // from there on). The events must not differ.
  using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const Runs cases[] = {
      {{0, 17}},                       // a batch and one more id
      {{0, 14}, {1000, 3}, {20, 15}},  // "€" across a batch boundary
      {{0, 15}, {1000, 3}},            // "€" at the end, after a full batch
      {{0, 13}, {1000, 1}, {20, 8}},   // a byte that never becomes a character
      {{1000, 1}},
      {},
  };
  enum class Read { Requests, Bytes, BytesThenRequests };
  for (const auto& runs : cases) {
    std::uint32_t ids = 0;
    for (const auto& run_of_ids : runs) ids += run_of_ids.second;
    auto events_of = [&](Read read) {
      auto runtime = std::make_shared<ScriptedRuntime>();
      // Set before the ids are queued, since the bytes are stored in the queued items.
      runtime->name_bytes = read != Read::Requests;
      std::uint32_t n = 0;
      for (const auto& [from, count] : runs) {
        runtime->tokens(from, count);
        n += count;
      }
      // Scripts with fewer than six items have nothing to clear, so their third reading equals the
      // second. In the others only the sixth id loses its bytes; the ids after it still name
      // theirs.
      if (read == Read::BytesThenRequests && runtime->items.size() > 5) {
        std::get<rt::DecodeToken>(*runtime->items[5]).bytes.reset();
      }
      // Fixed timings keep the usage events comparable; measured decode times would differ from
      // run to run.
      runtime->items.emplace_back(rt::DecodeTimings{3, 1.5, n, 2.5});
      SingleLocalExecutor ex(kProfile, runtime, nullptr);
      auto events = run(ex);
      EXPECT_TRUE(events);
      return std::pair(events.value_or(std::vector<gw::ExecutorEvent>{}), runtime->detokenized);
    };
    const auto [by_requests, asked] = events_of(Read::Requests);
    const auto [by_bytes, none] = events_of(Read::Bytes);
    const auto [mixed, asked_later] = events_of(Read::BytesThenRequests);
    const auto label = ::testing::PrintToString(runs);
    EXPECT_EQ(by_bytes, by_requests) << label;
    EXPECT_TRUE(none.empty()) << label;
    EXPECT_EQ(mixed, by_requests) << label;
    if (ids > 5) {
      EXPECT_FALSE(asked_later.empty()) << label;
    }
  }
}

// The stream is local to the coroutine, so it is destroyed when the coroutine returns, after a
// single event was read.
TEST(SingleLocalExecutor, ADroppedStreamStopsDecoding) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->tokens(0, 1000);
  runtime->slow = true;
  SingleLocalExecutor ex(kProfile, runtime, nullptr);
  block([&]() -> boost::asio::awaitable<void> {
    auto stream = co_await ex.execute(request());
    CO_ASSERT_TRUE(stream);
    co_await (*stream)->next();  // accepted
  }());
  // The task ends at the next token it reads once the receiver is gone.
  while (!runtime->stream_dropped) std::this_thread::yield();
  // Fewer than 1000 items read shows that the drop ended the decoding, not the end of the script.
  EXPECT_LT(runtime->items_read.load(), 1000U);
}

}  // namespace
}  // namespace corvane_node::executor
