/*
 * Checks how a node picks its inference runtime and how the bridge functions turn runtime results
 * into values or one-line errors. Selection is driven by three inputs: the mock flag, an optional
 * started engine and an environment lookup that the tests replace with a map, so the real
 * environment plays no part. The bridges are coroutines, so the tests run them through a blocking
 * helper against a null runtime or a scripted one. Failure flags set on the scripted runtime stay
 * set, so the later steps of the bridge test build on the earlier ones.
 */
#include "corvane_node/runtime_select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "platform/async/runtime.hpp"
#include "testsupport/corvane_node/scripted_runtime.hpp"

namespace corvane_node {
namespace {

using testsupport::ScriptedRuntime;

// Spawns the coroutine on the shared executor and waits on the future, which rethrows an exception
// from the coroutine here. Call it from the test thread: blocking a thread that the executor needs
// could stop the coroutine from finishing.
template <typename T>
T block(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(platform::async::Runtime::shared().executor(), std::move(op),
                               boost::asio::use_future)
      .get();
}

// The returned lookup owns its map, but the counter is a bare pointer and must outlive it. A
// lookup of an absent name counts as a read too.
EnvLookup env_of(std::map<std::string, std::string> vars, int* reads = nullptr) {
  return [vars = std::move(vars), reads](std::string_view name) -> std::optional<std::string> {
    if (reads) ++*reads;
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SidecarUrl, OnlyLoopbackHostsPass) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1", true},
      {"http://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost/engine", true},
      {"http://127.0.0.1:8080/v1/", true},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"https://127.0.0.1", false},
      {"HTTP://LOCALHOST", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://localhost:x@evil.example", false},
      {"http://user@127.0.0.1", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1?x", false},
      {"http://127.0.0.1#f", false},
      {"http://127.0.0.1:8080 ", false},
      {"", false},
      {"127.0.0.1:8080", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_loopback_sidecar_url(url), ok) << url;
}

TEST(SelectRuntime, RulesInOrder) {
  const auto text = [](const std::expected<RuntimePtr, NodeError>& r) {
    return r ? std::string(r.value() ? "runtime" : "none") : r.error().to_string();
  };
  EXPECT_EQ(text(select_runtime(true, std::nullopt, env_of({}))),
            "mock runtime requested but not compiled in: rebuild with --features node-selftest "
            "(TEST-ONLY, ADR-019); production nodes never enable it");
  EXPECT_EQ(text(select_runtime(false, std::nullopt, env_of({}))), "none");
  // One variable without the other is an error, not a silent "none", so a half-made setup is
  // noticed.
  EXPECT_EQ(text(select_runtime(false, std::nullopt, env_of({{"CVP_LLAMACPP_TOKEN", "t"}}))),
            "llama.cpp sidecar misconfigured: exactly one of the sidecar env vars is set \u2014 "
            "set both CVP_LLAMACPP_URL and CVP_LLAMACPP_TOKEN or neither");
  EXPECT_EQ(text(select_runtime(false, std::nullopt,
                                env_of({{"CVP_LLAMACPP_URL", ""}, {"CVP_LLAMACPP_TOKEN", "t"}}))),
            "llama.cpp sidecar base URL must be loopback (127.0.0.1), got: ");
  EXPECT_EQ(text(select_runtime(
                false, std::nullopt,
                env_of({{"CVP_LLAMACPP_URL", "http://10.0.0.1:80"}, {"CVP_LLAMACPP_TOKEN", "t"}}))),
            "llama.cpp sidecar base URL must be loopback (127.0.0.1), got: http://10.0.0.1:80");
  // Selection only builds the runtime; the test starts no sidecar on port 1.
  auto sidecar = select_runtime(
      false, std::nullopt,
      env_of({{"CVP_LLAMACPP_URL", "http://127.0.0.1:1"}, {"CVP_LLAMACPP_TOKEN", "secret"}}));
  ASSERT_TRUE(sidecar && *sidecar);

  // A started engine wins: the environment is not read.
  int reads = 0;
  engine::EngineHandle handle;
  handle.base_url = "http://127.0.0.1:2";
  handle.api_key = "k";
  handle.pinned_tag = "b1";
  handle.build_hash = std::string(64, 'a');
  handle.variant = "cpu";
  handle.port = 2;
  // The URL is bad and has no token, so reading the environment would give an error here.
  auto started = select_runtime(false, handle, env_of({{"CVP_LLAMACPP_URL", "bad"}}, &reads));
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(reads, 0);
}

TEST(Bridges, AnswerInOneLineOfText) {
  EXPECT_EQ(block(runtime_tokenize(nullptr, "x")).error().to_string(), "no supervised engine");
  EXPECT_EQ(block(runtime_detokenize(nullptr, {1})).error().to_string(), "no supervised engine");
  EXPECT_EQ(block(runtime_propose_window(nullptr, "p", {1}, 1)).error().to_string(),
            "no supervised engine");

  auto runtime = std::make_shared<ScriptedRuntime>();
  EXPECT_EQ(block(runtime_tokenize(runtime, "abc")).value().size(), 3U);
  EXPECT_EQ(block(runtime_detokenize(runtime, {7, 8})).value(), "<7><8>");
  // A window of 2 over three draft tokens gives back the first two.
  EXPECT_EQ(block(runtime_propose_window(runtime, "p", {1, 2, 3}, 2)).value(),
            (std::vector<std::uint32_t>{1, 2}));
  runtime->fail_propose = true;
  EXPECT_EQ(block(runtime_propose_window(runtime, "p", {1}, 1)).error().to_string(),
            "engine propose: " +
                corvane_runtime::RuntimeError::make<corvane_runtime::RuntimeError::Kind::Timeout>(7)
                    .to_string());
  // The propose failure is still set, so the "engine load" prefix and the single recorded call
  // show that loading comes first and that its failure stops the rest.
  runtime->fail_load = true;
  runtime->fail_tokenize = true;
  runtime->calls.clear();
  EXPECT_EQ(
      block(runtime_propose_window(runtime, "p", {1}, 1)).error().to_string(),
      "engine load: " +
          corvane_runtime::RuntimeError::make<corvane_runtime::RuntimeError::Kind::Http>("down")
              .to_string());
  EXPECT_EQ(runtime->calls, (std::vector<std::string>{"load"}));
  // The tokenize bridge passes the runtime's error text on with no prefix, unlike the propose
  // bridge.
  EXPECT_EQ(block(runtime_tokenize(runtime, "x")).error().to_string(),
            corvane_runtime::RuntimeError::make<corvane_runtime::RuntimeError::Kind::Http>("down")
                .to_string());
}

}  // namespace
}  // namespace corvane_node
