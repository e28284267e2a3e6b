// A streamed greedy completion on a tiny model: (a) through the gateway, the local executor and
// the server adapter to our engine server, (b) the same prompt streamed from the engine server
// directly. Prints a/b ratios for a reply of the full length and for a short one, the time per
// token our layers add, split by hop (the adapter's stream alone and the executor's events alone
// are timed in the same rounds), the best ratio the executor's extra round trips to the engine
// leave, and the least the same round trips cost on this run time, then the first-token latencies
// of many concurrent streaming clients through the gateway.
// Runs once on the run time's default of 2 worker threads and once on one per CPU. Each round
// puts the engine on one CPU and this process on the others.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "bench/common/cpu.hpp"
#include "bench/common/engine_child.hpp"
#include "bench/common/engine_trips.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/stats.hpp"
#include "bench/common/worker_runs.hpp"
#include "bench/gateway/sides.hpp"
#include "corvane_gateway/http.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

using bench::percentile;
using bench::gateway::adapter_stream;
using bench::gateway::direct_request;
using bench::gateway::executor_round_trips;
using bench::gateway::executor_stream;
using bench::gateway::gateway_request;
using bench::gateway::kContent;
using bench::gateway::kKey;
using bench::gateway::kProfile;
using bench::gateway::kTokens;
using bench::gateway::ms_since;
using bench::gateway::Run;
using bench::gateway::stream;

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
// Enough rounds that the medians hold on a loaded machine, whose speed drifts between rounds.
const int kRounds = bench::full_or_short(41, 2);
const int kClients = bench::full_or_short(32, 8);

template <class T>
std::optional<T> block(asio::awaitable<T> op) {
  auto r = platform::async::block_on(std::move(op));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The tiny models' greedy replies to the prompt: seed 1 stops after 15 tokens, so its rate is
// mostly the fixed cost of a request; seed 3 runs the whole kTokens, which measures streaming.
struct Model {
  std::uint64_t seed;
  std::string_view label;
  bool concurrent;  // also run the concurrent clients on it
  double target;    // of the ratio; on the short reply it is a request's fixed cost
};
constexpr Model kModels[] = {{3, "full reply", true, 0.97}, {1, "short reply", false, 0.9}};

int measure(const Model& m, const platform::http::Client& client) {
  auto model = testbed::tiny_model::TempModel::create(
                   {.seed = m.seed, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                   .value();
  auto engine = bench::start_engine_child(model.path(), 2048, kKey, kProfile);
  if (!engine) {
    fmt::print(stderr, "engine server did not come up\n");
    return 1;
  }
  const auto engine_port = engine->port;
  const auto adapter = engine->adapter;

  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto executor =
      std::make_shared<corvane_node::executor::SingleLocalExecutor>(kProfile, adapter, telemetry);
  auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
      std::vector<corvane_gateway::ModelInfo>{{kProfile, 2048}});
  auto gateway = corvane_gateway::http::Gateway::bind(platform::async::Runtime::shared().executor(),
                                                      "127.0.0.1", 0, {executor, profiles});
  if (!gateway) {
    fmt::print(stderr, "gateway: {}\n", gateway.error());
    return 1;
  }
  gateway->start();
  const std::string prompt = corvane_node::executor::render_chatml({{"user", kContent}});
  // The same two requests the local executor makes that the direct stream does not (the
  // prompt's tokenize request and the load check), by Beast alone on a kept connection: blocking,
  // the least they cost; and asynchronous on this run time, the least they cost on it. The direct
  // stream's engine tokenizes its text prompt too, so tokenize's own work (its request's time
  // less a bare round trip's) is paid by both sides.
  const std::string tokenize_body = json::serialize(json::object{{"content", prompt}});
  bench::BlockingEngineTrips blocking(engine_port, kKey);
  bench::AsyncEngineTrips beast_async(engine_port, kKey);

  auto prompt_ids = block(adapter->tokenize(prompt));
  auto handle = block(adapter->load(kProfile));
  if (!prompt_ids || !*prompt_ids || !handle || !*handle) {
    fmt::print(stderr, "tokenize or load failed\n");
    return 1;
  }

  // A batch's worth of ids for the detokenize the executor asks after the stream.
  const std::vector<std::uint32_t> last_batch(
      (*prompt_ids)->begin(),
      (*prompt_ids)->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                   (*prompt_ids)->size(), corvane_node::executor::kBatchIds)));

  // kRounds each, alternating so that all see the same machine state, and each round in another
  // order; medians, since this shared machine's speed drifts from one round to the next. Each
  // round's engine runs on one CPU and this process on the others, the next round's engine on the
  // next CPU: one CPU of a loaded machine runs a step of the model up to a fifth slower than
  // another, and left alone the scheduler moves the engine between CPUs and wakes our threads on
  // the engine's, so the sides of a round would compare placements more than layers.
  const auto cpus = bench::allowed_cpus();
  if (cpus.empty()) {
    fmt::print(stderr, "no CPU to run on\n");
    return 1;
  }
  enum Side {
    kDirect,
    kAdapter,
    kExecutor,
    kGateway,
    kRoundTrips,
    kBlockingTrips,
    kAsyncTrips,
    kSides
  };
  constexpr const char* kSideNames[] = {"engine server",
                                        "adapter",
                                        "executor",
                                        "gateway",
                                        "round trips",
                                        "blocking round trips",
                                        "asynchronous round trips"};
  std::vector<Run> sides[kSides];
  // The scheduler's count over each side, for this process's threads and the engine's: time on a
  // CPU and time runnable but waiting for one.
  std::vector<bench::CpuTimes> ours_times[kSides];
  std::vector<bench::CpuTimes> engine_times[kSides];
  std::vector<double> blocking_trips;  // both requests
  std::vector<double> async_trips;     // both requests, by Beast on the run time
  std::vector<double> tokenize_work;   // tokenize's request less the bare load check's
  for (int r = 0; r < kRounds; ++r) {
    const int cpu = cpus[static_cast<std::size_t>(r) % cpus.size()];
    if (!bench::pin_process(engine->child.pid, cpu) ||
        !bench::pin_process(::getpid(), bench::all_but(cpu))) {
      fmt::print(stderr, "could not put the engine on a CPU\n");
      return 1;
    }
    for (int k = 0; k < kSides; ++k) {
      const int side = (k + r) % kSides;
      std::optional<Run> out;
      const auto ours0 = bench::process_cpu_times(::getpid());
      const auto engine0 = bench::process_cpu_times(engine->child.pid);
      switch (side) {
        case kDirect:
          out = block(stream(client, direct_request(engine_port, prompt),
                             static_cast<int>(corvane_node::executor::kBatchIds)));
          break;
        case kAdapter:
          out = block(adapter_stream(adapter, **handle, **prompt_ids));
          break;
        case kExecutor:
          out = block(executor_stream(executor, kProfile));
          break;
        case kRoundTrips:
          out = block(executor_round_trips(adapter, prompt, last_batch));
          break;
        case kBlockingTrips:
          if (auto trips = blocking.run(tokenize_body)) {
            blocking_trips.push_back(trips->total_ms());
            tokenize_work.push_back(trips->tokenize_ms - trips->load_ms);
            out = Run{.ok = true};
          }
          break;
        case kAsyncTrips:
          if (auto trips = block(beast_async.run(tokenize_body)); trips && *trips) {
            async_trips.push_back((*trips)->total_ms());
            out = Run{.ok = true};
          }
          break;
        default:
          out = block(stream(client, gateway_request(gateway->port()), 1));
          break;
      }
      if (!out || !out->ok) {
        fmt::print(stderr, "{} stream failed\n", kSideNames[side]);
        return 1;
      }
      ours_times[side].push_back(bench::process_cpu_times(::getpid()) - ours0);
      engine_times[side].push_back(bench::process_cpu_times(engine->child.pid) - engine0);
      sides[side].push_back(*out);
    }
  }
  const auto& direct = sides[kDirect];
  const auto& through = sides[kGateway];
  const auto median_of = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return percentile(std::move(v), 0.5);
  };
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    ratios.push_back(through[r].tokens_per_s / direct[r].tokens_per_s);
  }
  // kClients streams at once through the gateway.
  std::vector<double> ttfts;
  if (m.concurrent) {
    auto concurrent = block([&]() -> asio::awaitable<std::vector<Run>> {
      std::vector<platform::async::JoinHandle<Run>> handles;
      for (int i = 0; i < kClients; ++i) {
        auto task = stream(client, gateway_request(gateway->port()), 1);
        handles.push_back(platform::async::spawn(std::move(task)));
      }
      std::vector<Run> runs;
      for (auto& h : handles) {
        auto r = co_await h.join();
        runs.push_back(r ? *r : Run{});
      }
      co_return runs;
    }());
    if (concurrent) {
      for (const auto& r : *concurrent) {
        if (r.ok) ttfts.push_back(r.ttft_ms);
      }
    }
  }
  (void)platform::async::block_on(gateway->shutdown(std::chrono::seconds(5)));

  const std::int64_t tokens = through.front().tokens;
  fmt::print(
      "gateway, {} (model seed {}): {} streamed greedy tokens of {} max, medians of {} "
      "rounds\n",
      m.label, m.seed, tokens, kTokens, kRounds);
  const double direct_rate = median_of(direct, &Run::tokens_per_s);
  const double through_rate = median_of(through, &Run::tokens_per_s);
  const double direct_ttft = median_of(direct, &Run::ttft_ms);
  const double through_ttft = median_of(through, &Run::ttft_ms);
  const double direct_batch = median_of(direct, &Run::batch_ms);
  const double through_batch = median_of(through, &Run::batch_ms);
  fmt::print("  engine server:  {:.0f} tokens/s, first token {:.2f} ms\n", direct_rate,
             direct_ttft);
  fmt::print("  gateway:        {:.0f} tokens/s, first token {:.2f} ms\n", through_rate,
             through_ttft);
  // Each round's two sides ran on the same CPU placement, so the round's own ratio and
  // difference are the figures; the medians of the rates above are for reading alone.
  std::vector<double> added_batch;
  for (int r = 0; r < kRounds; ++r) added_batch.push_back(through[r].batch_ms - direct[r].batch_ms);
  fmt::print(
      "  ratio tokens/s (gateway / engine server), median of the rounds' own: {:.3f} (quartiles "
      "{:.3f} .. {:.3f}; target >= {:.2f})\n",
      percentile(ratios, 0.5), percentile(ratios, 0.25), percentile(ratios, 0.75), m.target);
  fmt::print("  added first-token latency: {:.2f} ms\n", through_ttft - direct_ttft);
  fmt::print(
      "  the same text (first 16 ids): engine server {:.2f} ms, gateway {:.2f} ms, added {:.2f} "
      "ms (quartiles {:.2f} .. {:.2f}; target < 2 ms)\n",
      direct_batch, through_batch, percentile(added_batch, 0.5), percentile(added_batch, 0.25),
      percentile(added_batch, 0.75));
  // On a loaded machine the gateway side's extra threads and wake-ups each wait for a CPU that
  // the direct side's single reader mostly does not: the wait, not the work, is then the floor.
  const auto cpu_us = [&](Side side, const std::vector<bench::CpuTimes>* times, bool wait) {
    std::vector<double> v;
    for (std::size_t r = 0; r < times[side].size(); ++r) {
      const auto& t = times[side][r];
      v.push_back(1000.0 * (wait ? t.waiting_ms : t.on_cpu_ms) /
                  static_cast<double>(sides[side][r].tokens));
    }
    return percentile(std::move(v), 0.5);
  };
  const double ours_wait_gap =
      cpu_us(kGateway, ours_times, true) - cpu_us(kDirect, ours_times, true);
  const double engine_wait_gap =
      cpu_us(kGateway, engine_times, true) - cpu_us(kDirect, engine_times, true);
  const double ours_work_gap =
      cpu_us(kGateway, ours_times, false) - cpu_us(kDirect, ours_times, false);
  fmt::print(
      "  per token on a CPU / waiting for one: this process {:.1f} / {:.1f} us (engine server "
      "side), {:.1f} / {:.1f} us (gateway side); the engine {:.1f} / {:.1f} us and {:.1f} / {:.1f} "
      "us\n",
      cpu_us(kDirect, ours_times, false), cpu_us(kDirect, ours_times, true),
      cpu_us(kGateway, ours_times, false), cpu_us(kGateway, ours_times, true),
      cpu_us(kDirect, engine_times, false), cpu_us(kDirect, engine_times, true),
      cpu_us(kGateway, engine_times, false), cpu_us(kGateway, engine_times, true));
  const double ratio = percentile(ratios, 0.5);
  const double added_text = percentile(added_batch, 0.5);
  const bool ratio_short = ratio < m.target;
  if (ratio_short || added_text >= 2.0) {
    const double wait_gap = ours_wait_gap + engine_wait_gap;
    fmt::print(
        "  target not met ({}): {} (the gateway side waits {:+.1f} us a token more for a CPU, "
        "this process {:+.1f} and the engine {:+.1f}; its threads work {:+.1f} us more)\n",
        ratio_short ? "ratio" : "first-token latency",
        wait_gap > ours_work_gap ? "waiting for a busy CPU is the floor"
                                 : "our layers' own work is the floor",
        wait_gap, ours_wait_gap, engine_wait_gap, ours_work_gap);
  }
  // The time per token of each side, and what each hop adds to the one below it.
  const auto per_token = [&](Side side) {
    return median_of(sides[side], &Run::elapsed_ms) * 1000.0 / static_cast<double>(tokens);
  };
  std::vector<double> added;
  for (int r = 0; r < kRounds; ++r) added.push_back(through[r].token_us() - direct[r].token_us());
  fmt::print(
      "  per token our layers add (gateway - engine server): {:.1f} us (p25 {:.1f}, p75 "
      "{:.1f}), engine server {:.1f} us a token\n",
      percentile(added, 0.5), percentile(added, 0.25), percentile(added, 0.75), per_token(kDirect));
  fmt::print(
      "  split per token: engine decode {:.1f} us, engine server stream and client {:.1f} us, "
      "adapter read and parse {:+.1f} us, executor (tokenize, load, batches, text) {:+.1f} us, "
      "gateway chunk writes and its client {:+.1f} us\n",
      median_of(direct, &Run::engine_token_us),
      per_token(kDirect) - median_of(direct, &Run::engine_token_us),
      per_token(kAdapter) - per_token(kDirect), per_token(kExecutor) - per_token(kAdapter),
      per_token(kGateway) - per_token(kExecutor));
  fmt::print("  first token: adapter {:.2f} ms, executor {:.2f} ms (first text)\n",
             median_of(sides[kAdapter], &Run::ttft_ms), median_of(sides[kExecutor], &Run::ttft_ms));
  const double direct_ms = 1000.0 * static_cast<double>(tokens) / direct_rate;
  // Those two requests as the executor asks them, through the adapter on this run time, against
  // the same two by the blocking client in the same rounds: what they add over the direct
  // stream here, on this machine's load, is a floor under both targets.
  const double blocking_ms = percentile(blocking_trips, 0.5);
  const double tokenize_ms = std::max(0.0, percentile(tokenize_work, 0.5));
  fmt::print(
      "  the round trips the executor makes that the direct stream does not (POST /tokenize, GET "
      "/v1/models) by a blocking client: {:.2f} ms, of which the engine's tokenizing (the direct "
      "stream's too) {:.2f} ms, so at best ratio {:.3f} on this reply\n",
      blocking_ms, tokenize_ms, direct_ms / (direct_ms + blocking_ms - tokenize_ms));
  std::vector<double> trips;
  for (const auto& r : sides[kRoundTrips]) trips.push_back(r.elapsed_ms);
  const double trips_ms = percentile(trips, 0.5);
  const double added_ms = std::max(0.0, trips_ms - tokenize_ms);
  fmt::print(
      "  floor: the same round trips through the adapter on this run time: {:.2f} ms (p25 {:.2f}, "
      "p75 {:.2f}), {:.2f}x the blocking client's (target <= 2), so at best ratio {:.3f} on this "
      "reply, and {:.2f} ms of any added first-token latency\n",
      trips_ms, percentile(trips, 0.25), percentile(trips, 0.75), trips_ms / blocking_ms,
      direct_ms / (direct_ms + added_ms), added_ms);
  std::vector<double> detokenize;
  for (const auto& r : sides[kRoundTrips]) detokenize.push_back(r.detokenize_ms);
  const double detokenize_ms = percentile(detokenize, 0.5);
  fmt::print(
      "  with the last batch's detokenize after the stream (through the adapter, {:.2f} ms): at "
      "best ratio {:.3f} on this reply{}\n",
      detokenize_ms, direct_ms / (direct_ms + added_ms + detokenize_ms),
      direct_ms / (direct_ms + added_ms + detokenize_ms) < m.target
          ? fmt::format(", under the target of {:.2f}", m.target)
          : "");
  // Beast's own asynchronous calls on this run time pay what its scheduler costs a completion
  // (waking another worker, the handler moving between threads), which no client on it escapes.
  const double async_ms = percentile(async_trips, 0.5);
  const double async_best = direct_ms / (direct_ms + std::max(0.0, async_ms - tokenize_ms));
  fmt::print(
      "  the run time's own floor: the same round trips by Beast's asynchronous calls on it: "
      "{:.2f} ms, {:.2f}x the blocking client's, so at best ratio {:.3f} on this reply{}; the "
      "adapter's are {:.2f}x these\n",
      async_ms, async_ms / blocking_ms, async_best,
      async_best < m.target ? fmt::format(", under the target of {:.2f}", m.target) : "",
      trips_ms / async_ms);
  for (int r = 0; r < kRounds; ++r) {
    if (direct[r].tokens != through[r].tokens) {
      fmt::print(stderr, "the two sides streamed {} and {} tokens\n", direct[r].tokens,
                 through[r].tokens);
      return 1;
    }
  }
  if (!m.concurrent) return 0;
  fmt::print("  {} concurrent streams: {} completed", kClients, ttfts.size());
  if (!ttfts.empty()) {
    fmt::print(", first token p50 {:.2f} ms, p99 {:.2f} ms", percentile(ttfts, 0.5),
               percentile(ttfts, 0.99));
  }
  fmt::print("\n");
  return ttfts.size() == static_cast<std::size_t>(kClients) ? 0 : 1;
}

int run_bench() {
  auto client = platform::http::Client::builder()
                    .timeout(std::chrono::seconds(120))
                    .max_idle_per_origin(kClients)
                    .build()
                    .value();
  int failed = 0;
  for (const auto& m : kModels) failed |= measure(m, client);
  return failed;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // OpenSSL is set up before the shared run time exists (its clean-up at exit must come after
  // the run time's workers are gone).
  if (!platform::http::Client::builder().build()) return 1;
  return bench::for_each_worker_count(argv, [] { return run_bench(); });
}
