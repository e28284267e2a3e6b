// 128-token greedy completion on a tiny model: (a) through the server adapter's event stream to our
// engine server, (b) the same generation on the C API in this process. Prints a/b ratios and the
// engine server's peak resident memory.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "corvane_runtime/llama_cpp.hpp"
#include "engine_server/engine.hpp"
#include "engine_server/test_process.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kTokens = 128;
constexpr int kRounds = 5;
const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Run {
  double ttft_ms = 1e300;
  double tokens_per_s = 0.0;
};

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> op) {
  ioc.restart();
  auto fut = asio::co_spawn(ioc, std::move(op), asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  return fut.get();
}

std::string peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "unknown";
}

}  // namespace

int main() {
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  const std::vector<std::int32_t> prompt = {20, 30, 40, 50, 60, 70, 80, 90};

  // (b) in process.
  engine_server::EngineOptions options;
  options.bundle_dir = CORVANE_ENGINE_DIR;
  options.model = model.path();
  options.n_ctx = 1024;
  options.threads = 1;
  auto engine = engine_server::Engine::open(options);
  if (!engine) {
    fmt::print(stderr, "engine: {}\n", engine.error());
    return 1;
  }
  Run local;
  for (int r = 0; r < kRounds; ++r) {
    engine_server::GenerateRequest req;
    req.prompt = prompt;
    req.max_tokens = kTokens;
    req.cache_prompt = false;
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> first;
    std::uint32_t n = 0;
    auto res = (*engine)->generate(
        req,
        [&](const engine_server::GeneratedToken&) {
          if (!first) first = Clock::now();
          ++n;
          return true;
        },
        [] { return std::optional<engine_server::StopReason>{}; });
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res || !first) return 1;
    local.ttft_ms =
        std::min(local.ttft_ms, std::chrono::duration<double, std::milli>(*first - t0).count());
    local.tokens_per_s = std::max(local.tokens_per_s, n / total);
  }
  engine->reset();

  // (a) through the adapter and the engine server.
  const auto port = engine_server::testing::free_port();
  engine_server::testing::Child child(engine_server::testing::spawn_quiet(
      engine_server::testing::server_args(std::string(CORVANE_ENGINE_DIR) + "/llama-server", port,
                                          model.path().string(), 1024, kKey)));
  corvane_runtime::LlamaCppConfig config;
  config.base_url = fmt::format("http://127.0.0.1:{}", port);
  config.api_key = kKey;
  asio::io_context ioc(1);  // outlives the adapter's pooled connections
  auto adapter = corvane_runtime::LlamaCppAdapter::make(config).value();
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = run(ioc, adapter->load("bench")).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) return 1;
  const std::vector<std::uint32_t> uprompt(prompt.begin(), prompt.end());
  Run remote;
  for (int r = 0; r < kRounds; ++r) {
    // A fresh prompt cache each round: another first token, then the same prompt.
    (void)run(ioc, adapter->prefill({"bench", 1}, std::vector<std::uint32_t>{1, 2}));
    auto out = run(ioc, [&]() -> asio::awaitable<std::pair<double, double>> {
      const auto t0 = Clock::now();
      auto stream = adapter->decode_stream_events({"bench", 1}, uprompt, {}, kTokens,
                                                  std::chrono::seconds(60));
      std::optional<Clock::time_point> first;
      std::uint32_t n = 0;
      while (auto item = co_await stream->next()) {
        if (!*item) co_return std::pair{0.0, 0.0};
        if (std::holds_alternative<corvane_runtime::DecodeToken>(**item)) {
          if (!first) first = Clock::now();
          ++n;
        }
      }
      const double total = std::chrono::duration<double>(Clock::now() - t0).count();
      co_return std::pair{
          first ? std::chrono::duration<double, std::milli>(*first - t0).count() : 0.0, n / total};
    }());
    remote.ttft_ms = std::min(remote.ttft_ms, out.first);
    remote.tokens_per_s = std::max(remote.tokens_per_s, out.second);
  }

  fmt::print("engine: {} greedy tokens, best of {} rounds\n", kTokens, kRounds);
  fmt::print("  in process:     {:.0f} tokens/s, first token {:.2f} ms\n", local.tokens_per_s,
             local.ttft_ms);
  fmt::print("  engine server:  {:.0f} tokens/s, first token {:.2f} ms\n", remote.tokens_per_s,
             remote.ttft_ms);
  fmt::print("  ratio tokens/s (server / in process): {:.3f}\n",
             remote.tokens_per_s / local.tokens_per_s);
  fmt::print("  added first-token latency: {:.2f} ms\n", remote.ttft_ms - local.ttft_ms);
  fmt::print("  engine server peak RSS: {}\n", peak_rss(child.pid));
  return 0;
}
