// The loopback gateway over the local executor and our real engine server on a tiny model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane_gateway/http.hpp"
#include "corvane_gateway/testsupport/wire.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/test_support.hpp"
#include "platform/http/client.hpp"
#include "testbed/raw_http/raw_server.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_node/tiny_model_suite.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using corvane_gateway::testing::read_reply;
using corvane_gateway::testing::Reply;
using corvane_gateway::testing::run_command;
using corvane_node::testing::engine_pid;
using platform::async::testing::run;
using ::testing::HasSubstr;

// OpenSSL is set up before the shared run time exists (its clean-up at exit must come after the
// run time's workers are gone).
[[maybe_unused]] const bool kTlsFirst = platform::http::Client::builder().build().has_value();

const std::string kProfile = "cvp1:" + std::string(64, '1');

// Runs the whole chain for each test: a supervised engine process, the runtime adapter over it,
// the executor, and a gateway on a loopback port. Tests talk to the gateway over real sockets or
// curl, and reach the engine directly only to kill it or read its health.
class GatewayOverEngine : public corvane_node::testing::TinyModelSuite {
 protected:
  void SetUp() override {
    auto spec = engine::EngineSpec::defaults();
    spec.binary = fs::path(CORVANE_ENGINE_DIR) / "llama-server";
    spec.model = model_->path();
    spec.threads = 1;
    spec.ctx_size = 2048;
    spec.ready_timeout = std::chrono::seconds(60);
    auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
    sink_ = sink;
    // The sender is kept for the whole test; TearDown sends true on it to ask the engine to stop.
    auto [tx, rx] = platform::async::watch(false);
    stop_.emplace(std::move(tx));
    auto handle = run(engine::start_engine(spec, rx, telemetry));
    ASSERT_TRUE(handle) << handle.error().to_string();
    engine_ = *handle;
    // The lookup finds nothing for any name, so the choice rests on the flag and the engine handle
    // alone.
    auto runtime = select_runtime(false, engine_,
                                  [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(runtime && *runtime);
    // The executor and the `gone` check below share the engine's health, so both see the same
    // restart or end.
    auto executor = std::make_shared<executor::SingleLocalExecutor>(kProfile, *runtime, telemetry,
                                                                    engine_.health);
    auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
        std::vector<corvane_gateway::ModelInfo>{{kProfile, 2048}});
    ASSERT_TRUE(engine_.health);
    // Holds its own copy of the health handle, so the gateway does not depend on the fixture's
    // member.
    auto gone = [health = *engine_.health] { return health.get() == engine::EngineState::Gone; };
    // Port 0 lets the system pick a free port; url() and connect() ask the gateway for it.
    auto g = corvane_gateway::http::Gateway::bind(platform::async::Runtime::shared().executor(),
                                                  "127.0.0.1", 0, {executor, profiles, gone});
    ASSERT_TRUE(g) << g.error().to_string();
    gateway_.emplace(std::move(*g));
    gateway_->start();
  }
  // Runs even when SetUp stopped at a failed assertion, hence the checks. The gateway goes first,
  // so that requests still running can finish while the engine is up.
  void TearDown() override {
    if (gateway_) run(gateway_->shutdown(std::chrono::seconds(5)));
    gateway_.reset();
    if (stop_) stop_->send(true);
  }

  std::string url() const {
    return fmt::format("http://127.0.0.1:{}/v1/chat/completions", gateway_->port());
  }
  // The quoted 'EOF' keeps the shell from expanding anything in the body. -i puts the status line
  // and headers into the output, where the tests look for them, and `status` receives the
  // command's result.
  std::string curl(const std::string& body, int* status) {
    return run_command(
        fmt::format("curl -sS -N -i -H 'Authorization: Bearer k' -H "
                    "'Content-Type: application/json' --data-binary @- {} <<'EOF'\n{}\nEOF",
                    url(), body),
        status);
  }
  // The sockets are used with blocking calls only, so io_ is never run.
  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), gateway_->port()});
    return s;
  }
  // Opens a new connection for each request, so no bytes of an earlier reply can be left in `buf`.
  Reply exchange(const std::string& body) {
    auto s = connect();
    asio::write(s, asio::buffer(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: "
                                            "127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                            body.size(), body)));
    std::string buf;
    return read_reply(s, buf);
  }
  // `extra` is raw JSON placed after the messages and must start with a comma when not empty.
  // `content` is inserted without escaping, so it must not hold quotes, backslashes or line
  // breaks.
  static std::string chat(std::string_view extra, std::string_view content = "hello") {
    return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}}})",
                       kProfile, content, extra);
  }

  std::shared_ptr<corvane_telemetry::MemSink> sink_;
  std::optional<platform::async::WatchSender<bool>> stop_;
  engine::EngineHandle engine_;
  std::optional<corvane_gateway::http::Gateway> gateway_;
  asio::io_context io_;
};

TEST_F(GatewayOverEngine, PlainAndStreamedCompletionsAgree) {
  // Temperature 0 picks the likeliest token each time, which makes the separate runs below
  // comparable word for word.
  const auto body = chat(R"(,"temperature":0,"max_tokens":24)");
  auto plain = exchange(body);
  ASSERT_EQ(plain.status_line(), "HTTP/1.1 200 OK") << plain.body;
  auto reply = json::parse(plain.body).as_object();
  const auto& choice = reply.at("choices").as_array().at(0).as_object();
  const std::string content(choice.at("message").as_object().at("content").as_string());
  const auto completion = reply.at("usage").as_object().at("completion_tokens").as_int64();
  EXPECT_GT(reply.at("usage").as_object().at("prompt_tokens").as_int64(), 0);
  // The model may end on its own before the limit, so the expected reason follows from the count:
  // 24 tokens mean "length", fewer mean "stop".
  EXPECT_EQ(choice.at("finish_reason").as_string(), completion == 24 ? "length" : "stop");
  EXPECT_THAT(std::string(reply.at("id").as_string()), ::testing::StartsWith("chatcmpl-"));

  // The same greedy run, streamed: chunked server-sent events whose pieces add up to the text.
  auto streamed = exchange(chat(R"(,"temperature":0,"max_tokens":24,"stream":true)"));
  ASSERT_TRUE(streamed.chunked);
  EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream");
  std::string joined;
  std::size_t events = 0;
  std::string_view rest = streamed.body;
  // An event ends at a blank line. Each round cuts one event off the front of `rest`, and an
  // incomplete one at the end fails the test.
  while (!rest.empty()) {
    const auto end = rest.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    ASSERT_TRUE(line.starts_with("data: ")) << line;
    line.remove_prefix(6);
    if (line == "[DONE]") {
      // Nothing may follow the end marker.
      EXPECT_TRUE(rest.empty());
      break;
    }
    ++events;
    auto chunk = json::parse(line).as_object();
    EXPECT_EQ(chunk.at("object").as_string(), "chat.completion.chunk");
    const auto& delta = chunk.at("choices").as_array().at(0).as_object().at("delta").as_object();
    // Chunks without text, such as the opening one that names the role, have no content and add
    // nothing.
    if (const auto* c = delta.if_contains("content")) joined += std::string(c->as_string());
  }
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
  EXPECT_GE(events, 3U);
  EXPECT_EQ(joined, content);

  // curl sees the same reply.
  int status = 0;
  auto out = curl(body, &status);
  ASSERT_EQ(status, 0);
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
  // Compared in its JSON form, because the reply carries the text with its escapes.
  EXPECT_THAT(out, HasSubstr(json::serialize(json::value(content))));
  auto curl_streamed = curl(chat(R"(,"temperature":0,"max_tokens":24,"stream":true)"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_THAT(curl_streamed, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_TRUE(curl_streamed.ends_with("data: [DONE]\n\n"));
}

TEST_F(GatewayOverEngine, ClampsLimitsAndMismatches) {
  // Greedy: a sampled first token could be the end of text, leaving no token to count.
  auto clamped =
      exchange(chat(R"(,"temperature":0,"deadline_ms":5,"max_tokens":0,"top_k":900)"));
  EXPECT_EQ(clamped.status_line(), "HTTP/1.1 200 OK") << clamped.body;
  // The header names each changed field with the value used instead: 5 ms became 1000, 0 tokens
  // became 1, and 900 became 200.
  EXPECT_EQ(clamped.header("x-cvp-clamped"), "deadline_ms=1000, max_tokens=1, top_k=200");
  auto one = json::parse(clamped.body).as_object();
  EXPECT_EQ(one.at("usage").as_object().at("completion_tokens").as_int64(), 1);
  EXPECT_EQ(one.at("choices").as_array().at(0).as_object().at("finish_reason").as_string(),
            "length");

  // One byte over the limit. The size in the message is that of the content alone, without the
  // role or the prompt markup.
  auto too_large = exchange(chat("", std::string(32769, 'a')));
  EXPECT_THAT(too_large.status_line(), HasSubstr(" 400 "));
  EXPECT_EQ(
      too_large.body,
      R"({"error":{"code":"payload_too_large","message":"prompt is 32769 bytes; the maximum is 32768","retryable":false}})");

  // Inside the gateway's limit but longer than the engine's context: the engine refuses it.
  std::string words;
  // 3000 times 3 bytes is 9000, well below 32768, but the words need more than the 2048 tokens of
  // context set in SetUp.
  for (int i = 0; i < 3000; ++i) words += "ab ";
  auto over_context = exchange(chat(R"(,"max_tokens":4)", words));
  EXPECT_THAT(over_context.status_line(), HasSubstr(" 500 ")) << over_context.body;
  EXPECT_THAT(over_context.body, HasSubstr(R"("message":"executor failed: )"));
  // The message and the log say why: the engine's own words.
  EXPECT_THAT(over_context.body, HasSubstr("prompt_too_long")) << over_context.body;
  // The event name and the cause have to stand in the same log line, so both are searched for line
  // by line.
  bool logged = false;
  for (const auto& line : sink_->lines()) {
    logged = logged || (line.find("executor.decode_failed") != std::string::npos &&
                        line.find("prompt_too_long") != std::string::npos);
  }
  EXPECT_TRUE(logged);

  auto other = kProfile;
  other.back() = '2';
  // The gateway passes a model it does not list on to the executor, which refuses it before any
  // token.
  auto mismatch = exchange(
      fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"x"}}]}})", other));
  EXPECT_THAT(mismatch.status_line(), HasSubstr(" 500 "));
  EXPECT_EQ(
      mismatch.body,
      R"({"error":{"code":"profile_mismatch","interrupted_after_tokens":0,"message":"executor failed: profile_mismatch","retryable":false}})");
}

TEST_F(GatewayOverEngine, AnEngineKilledMidStreamEndsTheReplyWithAnError) {
  // A run that ends early on an end-of-generation token is tried again with another prompt
  // until one is still running when the engine dies.
  for (int seed = 1; seed <= 20; ++seed) {
    // Found before the run starts: the kill must follow the first piece at once.
    pid_t pid = -1;
    // Polls for up to 500 times 20 ms, 10 seconds. The process is looked up anew for each prompt,
    // because a kill that came too late for the previous run still replaced the engine.
    for (int i = 0; i < 500 && pid <= 0; ++i) {
      pid = engine_pid(engine_.port);
      if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(pid, 0);
    auto s = connect();
    const auto body = chat(R"(,"max_tokens":2000,"temperature":0,"stream":true)",
                           fmt::format("tell me a long story {}", seed));
    asio::write(s, asio::buffer(fmt::format(
                       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                       "{}\r\n\r\n{}",
                       body.size(), body)));
    std::string wire;
    char tmp[4096];
    const auto count = [&](std::string_view what) {
      std::size_t n = 0;
      for (auto at = wire.find(what); at != std::string::npos; at = wire.find(what, at + 1)) ++n;
      return n;
    };
    // Wait for the opening chunk and one text chunk (or an early end).
    while (count(R"("finish_reason":null)") < 2 && count("\r\n0\r\n\r\n") == 0) {
      wire.append(tmp, s.read_some(asio::buffer(tmp)));
    }
    // The reply is already complete, so killing the engine now would interrupt nothing; the next
    // prompt is tried.
    if (wire.find("[DONE]") != std::string::npos) continue;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    boost::system::error_code ec;
    // Reads with an error code, so a closed connection ends the loop instead of throwing, and what
    // arrived before it can still be checked.
    for (;;) {
      const auto n = s.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      wire.append(tmp, n);
      if (wire.ends_with("\r\n0\r\n\r\n")) break;
    }
    if (wire.find("[DONE]") != std::string::npos) continue;  // it finished first after all
    // The number after the colon is left open, since it depends on how much was sent before the
    // kill.
    EXPECT_THAT(wire,
                HasSubstr(R"(data: {"error":{"code":"interrupted","interrupted_after_tokens":)"));
    EXPECT_THAT(
        wire,
        HasSubstr(R"J("message":"stream interrupted after first token; no retry (ADR-007)")J"));
    return;
  }
  FAIL() << "no run was still going when the engine was killed";
}

TEST_F(GatewayOverEngine, RequestsWaitForARestartAndSayWhenTheEngineIsGone) {
  // Counts restarts by their log lines; the waits below use it to follow the supervisor.
  const auto restarts = [&] {
    std::size_t n = 0;
    for (const auto& line : sink_->lines())
      n += line.find("engine.restarting") != std::string::npos;
    return n;
  };
  // Killed once: a request sent while the engine restarts waits for it.
  pid_t pid = engine_pid(engine_.port);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waiting for the log line makes sure the supervisor has noticed the death before the request
  // goes out, so the request meets a restarting engine and not one that still counts as running.
  ASSERT_TRUE(platform::async::testing::eventually([&] { return restarts() == 1; }));
  auto waited = exchange(chat(R"(,"max_tokens":2)"));
  EXPECT_THAT(waited.status_line(), HasSubstr(" 200 ")) << waited.body;

  // Killed past the restart budget: gone for good, and the gateway says so.
  for (std::size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(platform::async::testing::eventually([&] {
      pid = engine_pid(engine_.port);
      return pid > 0;
    }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    if (n <= 3) {
      // Without this wait the next round could find the process just killed and spend its kill on
      // it.
      ASSERT_TRUE(platform::async::testing::eventually([&] { return restarts() == n; }));
    }
  }
  // The state changes some time after the last kill; a request sent earlier could still be waiting
  // for a restart.
  ASSERT_TRUE(platform::async::testing::eventually(
      [&] { return engine_.health->get() == engine::EngineState::Gone; }));
  auto refused = exchange(chat(R"(,"max_tokens":2)"));
  EXPECT_THAT(refused.status_line(), HasSubstr(" 503 ")) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr(R"("code":"engine_unavailable")"));
  EXPECT_THAT(refused.body, HasSubstr(R"("retryable":true)"));
  auto s = connect();
  // A request that needs no decoding is refused as well, which shows the gateway asking `gone`
  // itself.
  asio::write(s, asio::buffer(std::string("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string buf;
  auto models = read_reply(s, buf);
  EXPECT_THAT(models.status_line(), HasSubstr(" 503 "));
  EXPECT_THAT(models.body, HasSubstr(R"("code":"engine_unavailable")"));
}

// An engine server whose completion stream is cut after a chosen number of tokens: the reply
// reports the executor's own failure whether the cut comes before any token, inside the first
// batch of text or after it.
TEST(GatewayOverCutEngine, ACutBeforeInsideOrAfterTheFirstBatchReportsTheExecutorsFailure) {
  namespace raw = testbed::raw_http;
  const std::size_t batch = executor::kBatchIds;
  const auto json_reply = [](std::string_view body) {
    return raw::reply_head(200, "application/json", body.size()) + std::string(body);
  };
  const std::string models = json_reply(R"({"data":[]})");
  const std::string tokens = json_reply(R"({"tokens":[1,2,3]})");
  const std::string head =
      raw::reply_head(200, "text/event-stream", std::nullopt, {{"Transfer-Encoding", "chunked"}});
  const std::string event =
      "data: "
      "{\"choices\":[{\"text\":\"a\",\"logprobs\":{\"content\":[{\"id\":7,\"bytes\":[97]}]}}]}\n\n";
  // Framed by hand as an HTTP chunk: the size in hexadecimal, a line break, the data, a line
  // break.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
  // Atomic because the handler reads it on the run time's threads while the test thread sets it
  // for each case.
  std::atomic<std::size_t> cut_after{0};
  raw::RawServer stand_in(platform::async::Runtime::shared().executor(), 0,
                          [&](raw::RawRequest req, raw::Writer& w) -> asio::awaitable<void> {
                            if (req.target == "/v1/models") {
                              co_await w.write(models);
                            } else if (req.target == "/tokenize") {
                              co_await w.write(tokens);
                            } else {
                              co_await w.write(head);
                              for (std::size_t i = 0; i < cut_after.load(); ++i) {
                                co_await w.write(chunk);
                              }
                            }
                            // The completion stream breaks off without its closing zero-length
                            // chunk, so the client sees a partial message and not a normal end.
                            // The two JSON replies are complete by then, as their Content-Length
                            // has been reached.
                            w.abort();
                          });
  corvane_runtime::LlamaCppConfig config;
  config.base_url = stand_in.base_url();
  config.api_key = "k";
  auto adapter = corvane_runtime::LlamaCppAdapter::make(config).value();
  auto executor = std::make_shared<executor::SingleLocalExecutor>(kProfile, adapter, nullptr);
  auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
      std::vector<corvane_gateway::ModelInfo>{{kProfile, 2048}});
  auto gateway = corvane_gateway::http::Gateway::bind(platform::async::Runtime::shared().executor(),
                                                      "127.0.0.1", 0, {executor, profiles});
  ASSERT_TRUE(gateway) << gateway.error().to_string();
  gateway->start();

  // Expected while no text has been sent: the executor's code and cause are passed on, and the
  // count is 0 even if the executor had already read tokens. The braces are doubled because this
  // text goes through fmt::format; the next one does not.
  const std::string transport = fmt::format(
      R"J({{"error":{{"code":"engine_transport","interrupted_after_tokens":0,"message":"executor )J"
      R"J(stream failed (http transport failure: read response body from 127.0.0.1:{}: partial )J"
      R"J(message)","retryable":false}}}})J",
      stand_in.port());
  // Expected once a text was sent. The 1 counts text events, not the 19 tokens read.
  const std::string interrupted =
      R"J({"error":{"code":"interrupted","interrupted_after_tokens":1,"message":"stream )J"
      R"J(interrupted after first token; no retry (ADR-007)","retryable":false}})J";
  // With a batch of 16 the cuts come after 0, 8 and 19 tokens. The 8 never fill a batch and are
  // dropped; of the 19, the first 16 go out as one text and the last 3 are dropped.
  const struct {
    const char* label;
    std::size_t tokens;
    std::size_t texts;  // text chunks before the error
    std::string error;
  } cases[] = {
      {"before the first token", 0, 0, transport},
      {"inside the first batch", batch / 2, 0, transport},
      {"after the first batch", batch + 3, 1, interrupted},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    // Set before the request is sent; the previous case has read its whole reply, so no completion
    // is still using the old value.
    cut_after = c.tokens;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), gateway->port()});
    const auto body = fmt::format(
        R"({{"model":"{}","messages":[{{"role":"user","content":"x"}}],"max_tokens":100,)"
        R"("stream":true}})",
        kProfile);
    asio::write(s, asio::buffer(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: "
                                            "127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                            body.size(), body)));
    std::string buf;
    const auto reply = read_reply(s, buf);
    // The status is 200 even when no token arrives: in a streamed reply the failure is reported as
    // an event.
    EXPECT_EQ(reply.status_line(), "HTTP/1.1 200 OK") << c.label;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < reply.body.size();) {
      const auto end = reply.body.find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << c.label << ": " << reply.body;
      events.push_back(reply.body.substr(at, end - at));
      at = end + 2;
    }
    // The opening chunk, the texts and the error: 2, 2 and 3 events. No end marker follows an
    // error.
    ASSERT_EQ(events.size(), 2 + c.texts) << c.label << ": " << reply.body;
    EXPECT_THAT(events.front(), HasSubstr(R"("role":"assistant")")) << c.label;
    for (std::size_t i = 1; i <= c.texts; ++i) {
      EXPECT_THAT(events[i], HasSubstr(fmt::format(R"("content":"{}")", std::string(batch, 'a'))))
          << c.label;
    }
    EXPECT_EQ(events.back(), "data: " + c.error) << c.label;
  }
  run(gateway->shutdown(std::chrono::seconds(5)));
  stand_in.stop();
}

}  // namespace
}  // namespace corvane_node
