#include "corvane_node/cloud_executor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "testbed/cloud_provider/cloud_provider.hpp"

namespace {

namespace ce = corvane_node::cloud_executor;
namespace gw = corvane_gateway;
using testbed::cloud_provider::CloudProvider;
using testbed::cloud_provider::ProviderOptions;

// Shared by the configs and by the checks that look for it in the Authorization header and in
// error text.
constexpr const char* kKey = "sk-test-secret-key";

// The model, top_k and seed are set so that tests can show they stay out of the provider's
// request: the config's model is sent instead, and the other two are dropped.
gw::NormalizedRequest chat_request() {
  gw::NormalizedRequest r;
  r.request_id = "0b6d5c3e-8f1a-4c2b-9d7e-1a2b3c4d5e6f";
  r.model = "cvp1:some-other-profile";
  r.messages = {{"system", "be brief"}, {"user", "hi"}};
  r.temperature = 0.7F;
  r.top_p = 0.9F;
  r.top_k = 12;
  r.max_tokens = 16;
  r.seed = 42;
  r.stream = true;
  return r;
}

// When error is set, execute gave no stream and events is empty. A failure after the stream opened
// leaves error empty and shows up as an ErrorEvent in events.
struct Outcome {
  std::optional<gw::ExecutorError> error;
  std::vector<gw::ExecutorEvent> events;
};

class CloudExecutorTest : public ::testing::Test {
 protected:
  // The base is stored as a present optional even when it is empty, so the provider's default
  // address is not used here.
  ce::CloudApiConfig config(std::string base,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return ce::CloudApiConfig{ce::CloudProviderId::deepseek, "deepseek-chat", kKey, std::move(base),
                              timeout};
  }

  Outcome run(ce::CloudApiConfig cfg) {
    auto exec = ce::CloudApiExecutor::create(std::move(cfg)).value();
    // The executor is passed as a parameter, not captured, so the coroutine frame holds its own
    // reference. A capture would live in the temporary lambda object.
    return io.run([](std::shared_ptr<ce::CloudApiExecutor> e) -> boost::asio::awaitable<Outcome> {
      Outcome out;
      auto call = e->execute(chat_request());
      auto stream = co_await std::move(call);
      if (!stream) {
        out.error = stream.error();
        co_return out;
      }
      // Only an empty result ends the loop. An ErrorEvent or DoneEvent does not, so anything sent
      // after one is collected too and breaks the exact comparisons.
      for (;;) {
        auto next = (*stream)->next();
        auto ev = co_await std::move(next);
        if (!ev) break;
        out.events.push_back(std::move(*ev));
      }
      co_return out;
    }(exec));
  }

  // Options are replaced before each run, so one test can run many cases against the same
  // provider. The "/v1" suffix is what makes the request target "/v1/chat/completions".
  Outcome run_with(ProviderOptions options) {
    provider.set_options(std::move(options));
    return run(config(provider.base_url() + "/v1"));
  }

  // Must stay declared before provider, whose initialiser uses its executor; destruction then runs
  // in reverse, provider first.
  platform::http::testsupport::IoRunner io;
  CloudProvider provider{io.executor()};
};

// Also checks the index of each token, so callers compare only the texts.
std::vector<std::string> tokens(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& e : o.events) {
    if (const auto* t = std::get_if<gw::TokenEvent>(&e)) {
      EXPECT_EQ(t->index, 0U);
      out.push_back(t->text);
    }
  }
  return out;
}

// Keeps duplicates and order, so the size of the result shows whether an event was sent more than
// once.
template <typename T>
std::vector<T> all(const Outcome& o) {
  std::vector<T> out;
  for (const auto& e : o.events) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

TEST(CloudExecutorShape, UrlAndBody) {
  ce::CloudApiConfig c{ce::CloudProviderId::deepseek, "deepseek-chat", kKey, "http://h/v1///",
                       std::chrono::seconds(1)};
  EXPECT_EQ(ce::chat_completions_url(c), "http://h/v1/chat/completions");
  c.base_url = "http://h/v1";
  EXPECT_EQ(ce::chat_completions_url(c), "http://h/v1/chat/completions");
  c.base_url.reset();
  EXPECT_EQ(ce::chat_completions_url(c), "https://api.deepseek.com/v1/chat/completions");
  c.provider = ce::CloudProviderId::openrouter;
  EXPECT_EQ(ce::chat_completions_url(c), "https://openrouter.ai/api/v1/chat/completions");

  // The floats are widened to double before printing, so 0.7F appears as 0.699999988079071 and not
  // as 0.7.
  EXPECT_EQ(ce::request_body(c, chat_request()),
            R"({"max_tokens":16,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi","role":"user"}],"model":"deepseek-chat","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
            R"("top_p":0.8999999761581421})");
  auto odd = chat_request();
  // JSON has no form for NaN or infinity. The keys stay in the body with null as their value.
  odd.temperature = std::numeric_limits<float>::quiet_NaN();
  odd.top_p = std::numeric_limits<float>::infinity();
  const auto body = ce::request_body(c, odd);
  EXPECT_NE(body.find(R"("temperature":null,"top_p":null)"), std::string::npos) << body;
}

TEST_F(CloudExecutorTest, StreamsTokensUsageAndDone) {
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf);
    ProviderOptions o;
    o.tokens = {"Hel", "lo", " world"};
    o.crlf = crlf;
    auto out = run_with(o);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(tokens(out), (std::vector<std::string>{"Hel", "lo", " world"}));
    auto usage = all<gw::UsageEvent>(out);
    ASSERT_EQ(usage.size(), 1U);
    EXPECT_EQ(usage[0].prompt_tokens, 7U);
    EXPECT_EQ(usage[0].completion_tokens, 3U);
    // Measured time varies between runs, so only its sign is checked.
    EXPECT_GE(usage[0].prefill_ms, 0.0);
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(out.events.back(), gw::ExecutorEvent(gw::DoneEvent{gw::FinishReason::Stop}));
  }
  // Holds the requests of both passes; the last one belongs to the CRLF pass.
  const auto seen = provider.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/v1/chat/completions");
  EXPECT_EQ(seen.back().authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(seen.back().content_type, "application/json");
  // The expected body is built with an empty base address, which works because the address has no
  // part in the body.
  EXPECT_EQ(seen.back().body, ce::request_body(config(""), chat_request()));
  EXPECT_EQ(seen.back().body.find("top_k"), std::string::npos);
  EXPECT_EQ(seen.back().body.find("seed"), std::string::npos);
}

TEST_F(CloudExecutorTest, StreamEndings) {
  const gw::ExecutorEvent ended = gw::ErrorEvent{"cloud_stream_ended", false, std::nullopt};
  // Expected whenever [DONE] arrives without usable usage numbers: one usage event is still sent,
  // just before the DoneEvent.
  const gw::ExecutorEvent zero_usage = gw::UsageEvent{0, 0, 0.0, 0.0};
  const gw::ExecutorEvent stop = gw::DoneEvent{gw::FinishReason::Stop};
  const gw::ExecutorEvent length = gw::DoneEvent{gw::FinishReason::Length};
  auto raw = [](std::string body) {
    ProviderOptions o;
    o.raw_body = std::move(body);
    return o;
  };
  struct Case {
    std::string name;
    ProviderOptions options;
    std::vector<gw::ExecutorEvent> events;
  };
  ProviderOptions no_done;
  no_done.tokens = {"a", "b"};
  no_done.usage = false;
  no_done.send_done = false;
  // The last finish reason that is not null wins: length then stop gives Stop, while length then
  // null keeps Length. Comment lines, event lines and data that is not JSON are skipped. A body
  // that ends without a recognised [DONE] gives the error event, with no usage or done event.
  const std::vector<Case> cases = {
      {"done at once", raw("data: [DONE]\n\n"), {zero_usage, stop}},
      {"done without the space is no data line", raw("data:[DONE]\n\n"), {ended}},
      {"plain JSON body", raw(R"({"id":"x","choices":[]})"), {ended}},
      {"usage null counts as sent",
       raw("data: {\"usage\":null}\n\ndata: [DONE]\n\n"),
       {zero_usage, stop}},
      {"length then stop",
       raw("data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n"
           "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n: comment\nevent: x\n"
           "data: not json\ndata: [DONE]\n"),
       {zero_usage, stop}},
      {"length last",
       raw("data: {\"choices\":[{\"finish_reason\":\"length\"}]}\r\n"
           "data: {\"choices\":[{\"finish_reason\":null}]}\r\ndata: [DONE]\r\n"),
       {zero_usage, length}},
      {"body ends without done", no_done, {gw::TokenEvent{"a", 0}, gw::TokenEvent{"b", 0}, ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_with(c.options);
    ASSERT_FALSE(out.error);
    // Timings are measured; compare everything else.
    for (auto& e : out.events) {
      // The expected usage events carry 0.0 for both timings, so zeroing them here lets whole
      // events be compared.
      if (auto* u = std::get_if<gw::UsageEvent>(&e)) u->prefill_ms = u->decode_ms = 0.0;
    }
    EXPECT_EQ(out.events, c.events);
  }
}

TEST_F(CloudExecutorTest, CharactersSplitAcrossReadsArriveWhole) {
  // "é" and "😀" cut inside their bytes, the halves 200 ms apart: two reads at least.
  const std::string head = std::string(R"(data: {"choices":[{"delta":{"content":"caf)") + "\xc3";
  // Holds the second byte of "é", a space and the first two of the four bytes of "😀"; the next
  // piece brings the other two.
  const std::string tail = "\xa9 \xf0\x9f";
  ProviderOptions o;
  o.raw_pieces = {head, tail, "\x98\x80\"}}]}\n\ndata: [DONE]\n\n"};
  o.piece_gap = std::chrono::milliseconds(200);
  auto out = run_with(o);
  ASSERT_FALSE(out.error);
  // One token, not three: the pieces form a single data line, which ends only in the last piece.
  EXPECT_EQ(tokens(out), std::vector<std::string>{"caf\xc3\xa9 \xf0\x9f\x98\x80"});
  EXPECT_EQ(out.events.back(), gw::ExecutorEvent(gw::DoneEvent{gw::FinishReason::Stop}));
}

TEST_F(CloudExecutorTest, ALineWithoutEndIsBounded) {
  ProviderOptions o;
  // The first newline comes after 3 x 700 = 2100 KiB, so the reader has to give up on the line
  // while it is still open or as it closes.
  o.raw_pieces = {"data: " + std::string(700 * 1024, 'x'), std::string(700 * 1024, 'y'),
                  std::string(700 * 1024, 'z') + "\n\ndata: [DONE]\n\n"};
  auto out = run_with(o);
  ASSERT_FALSE(out.error);
  // The error is the sole event: the [DONE] that follows the long line is not turned into usage or
  // done events.
  ASSERT_EQ(out.events.size(), 1U);
  EXPECT_EQ(out.events.back(),
            gw::ExecutorEvent(gw::ErrorEvent{"cloud_line_too_long", false, std::nullopt}));
}

TEST_F(CloudExecutorTest, AConsumerThatLeavesClosesTheProviderStream) {
  ProviderOptions o;
  o.endless = true;
  o.piece_gap = std::chrono::milliseconds(20);
  provider.set_options(o);
  // Pulls by hand because run reads until the stream ends, and this reply has no end of its own.
  auto exec = ce::CloudApiExecutor::create(config(provider.base_url() + "/v1")).value();
  const bool got_one =
      io.run([](std::shared_ptr<ce::CloudApiExecutor> e) -> boost::asio::awaitable<bool> {
        auto call = e->execute(chat_request());
        auto stream = co_await std::move(call);
        if (!stream) co_return false;
        auto next = (*stream)->next();
        auto ev = co_await std::move(next);
        co_return ev && std::holds_alternative<gw::TokenEvent>(*ev);
      }(exec));  // the stream is dropped after one token
  ASSERT_TRUE(got_one);
  // Well inside the request's 30 s time-out, which would end a reply read to its end.
  (void)platform::async::testing::eventually([&] { return provider.replies_cut() != 0; },
                                             std::chrono::seconds(20));
  // The wait's own result is discarded, so this check decides the test. One request was made,
  // hence exactly one cut reply.
  EXPECT_EQ(provider.replies_cut(), 1U);
}

TEST_F(CloudExecutorTest, StalledReplyEndsAtTheTimeOut) {
  ProviderOptions o;
  o.tokens = {"a", "b", "c"};
  o.stall_after = 1;
  provider.set_options(o);
  // Builds the config directly because run_with has no time-out parameter and would use 30
  // seconds. The time-out strikes after the stream opened, so it gives the same event as a body
  // that breaks off, not an executor error.
  auto out = run(config(provider.base_url() + "/v1", std::chrono::milliseconds(500)));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(tokens(out), std::vector<std::string>{"a"});
  EXPECT_EQ(out.events.back(),
            gw::ExecutorEvent(gw::ErrorEvent{"cloud_stream_ended", false, std::nullopt}));
}

TEST_F(CloudExecutorTest, StatusAndTransportFailures) {
  // These statuses share one retryable error that does not carry the number; those in the next
  // loop are fatal and do, so 401 gives "cloud_http_401".
  for (std::uint16_t status : {429, 500, 503}) {
    ProviderOptions o;
    o.status = status;
    auto out = run_with(o);
    ASSERT_TRUE(out.error) << status;
    EXPECT_EQ(*out.error, gw::retryable_error());
  }
  for (std::uint16_t status : {400, 401, 403, 404, 422}) {
    ProviderOptions o;
    o.status = status;
    auto out = run_with(o);
    ASSERT_TRUE(out.error) << status;
    EXPECT_EQ(*out.error, gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(
                              fmt::format("cloud_http_{}", status)));
  }

  // Nothing listens on the port any more.
  const std::string gone = provider.base_url();
  provider.stop();
  auto refused = run(config(gone));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error,
            gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("cloud_transport: connect"));

  auto cfg = config("http://127.0.0.1:1");
  // A line break in the key would otherwise start a second header. The error says "transport", not
  // "connect" as for the refused connection above, so the request fails for another reason than
  // the closed port.
  cfg.api_key = std::string(kKey) + "\r\nX-Injected: 1";
  auto bad_key = run(cfg);
  ASSERT_TRUE(bad_key.error);
  EXPECT_EQ(*bad_key.error,
            gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("cloud_transport: transport"));
  EXPECT_EQ(bad_key.error->to_string().find(kKey), std::string::npos);
  // A malformed address is reported by execute; creating the executor with it succeeds, or value()
  // in run would throw.
  EXPECT_EQ(*run(config("not a url")).error,
            gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("cloud_transport: transport"));
}

}  // namespace
