// 128-token greedy completion on a tiny model: (a) through the server adapter's event stream to our
// engine server, (b) the same generation on the C API in this process, with the same context,
// batch, threads and per-token work (piece text, bytes and log-probability of each token, as the
// server computes them for its stream). After a warm-up each round runs (a) and (b) back to back,
// in turn first, with the engine server and this thread on one CPU, the next round on the next
// CPU: a change of load, and a slower CPU, hit both sides of a round alike. The figures are
// medians of the rounds' own a/b ratios. Prints them, the time per token the server and the
// adapter add and where it goes, the floor the server's own timing leaves, and the engine
// server's peak resident memory. Runs once on the run time's default of 2 worker threads and
// once on one per CPU.
//
//   bench_engine [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/common/cpu.hpp"
#include "bench/common/engine_child.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/worker_runs.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "engine_server/engine.hpp"
#include "platform/async/task.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kTokens = 128;
constexpr std::uint32_t kCtx = 1024;
const int kWarmup = bench::full_or_short(10, 1);
const int kDefaultRounds = bench::full_or_short(240, 4);
constexpr double kTarget = 0.9;
const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Round {
  double prompt_ms = 0.0;     // as the engine timed it
  double per_token_ms = 0.0;  // as the engine timed it
  double ttft_ms = 0.0;
  double tokens_per_s = 0.0;
  double streaming_ms = 0.0;  // from the first token to the last
  std::vector<std::uint32_t> ids;
  bench::CpuTimes engine;   // the thread or process that ran the model
  bench::CpuTimes adapter;  // (a): this process's run time, reading the stream
};

// Awaits `op` on the shared run time, where the node runs the adapter.
template <class T>
T run(asio::awaitable<T> op) {
  auto r = platform::async::block_on(std::move(op));
  if (!r) {
    fmt::print(stderr, "a task on the run time did not finish\n");
    std::exit(1);
  }
  return std::move(*r);
}

std::string peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      line.erase(0, line.find_first_not_of(" \t", 6));
      return line;
    }
  }
  return "unknown";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

Round finish(Clock::time_point t0, std::optional<Clock::time_point> first, Clock::time_point last,
             std::vector<std::uint32_t> ids) {
  Round r;
  if (!first) return r;
  r.ttft_ms = std::chrono::duration<double, std::milli>(*first - t0).count();
  r.tokens_per_s =
      static_cast<double>(ids.size()) / std::chrono::duration<double>(last - t0).count();
  r.streaming_ms = std::chrono::duration<double, std::milli>(last - *first).count();
  r.ids = std::move(ids);
  return r;
}

// (b): the engine's own generation loop, asked for what the server's stream asks of it.
Round local_round(engine_server::Engine& engine, const std::vector<std::int32_t>& prompt) {
  engine_server::GenerateRequest req;
  req.prompt = prompt;
  req.max_tokens = kTokens;
  req.cache_prompt = false;  // the whole prompt is evaluated, as in (a)
  req.logprobs = true;
  std::vector<std::uint32_t> ids;
  ids.reserve(kTokens);
  std::optional<Clock::time_point> first;
  Clock::time_point last;
  const auto cpu0 = bench::thread_cpu_times();
  const auto t0 = Clock::now();
  auto res = engine.generate(
      req,
      [&](const engine_server::GeneratedToken& t) {
        last = Clock::now();
        if (!first) first = last;
        ids.push_back(static_cast<std::uint32_t>(t.id));
        return true;
      },
      [] { return std::optional<engine_server::StopReason>{}; });
  const auto cpu = bench::thread_cpu_times() - cpu0;
  if (!res) return {};
  auto r = finish(t0, first, last, std::move(ids));
  r.engine = cpu;
  r.prompt_ms = res->prompt_ms;
  r.per_token_ms =
      res->predicted_ms / static_cast<double>(std::max<std::uint64_t>(res->predicted_n, 1));
  return r;
}

// (a): the adapter's event stream from the engine server.
Round remote_round(corvane_runtime::LlamaCppAdapter& adapter,
                   const std::vector<std::uint32_t>& prompt, pid_t server) {
  // Another prompt first, so that the server's cache holds none of this one and evaluates it
  // whole, as (b) does.
  (void)run(adapter.prefill({"bench", 1}, std::vector<std::uint32_t>{1, 2}));
  const auto server0 = bench::process_cpu_times(server);
  const auto waiter0 = bench::thread_cpu_times();
  const auto all0 = bench::process_cpu_times(::getpid());
  auto round = run([&]() -> asio::awaitable<Round> {
    std::vector<std::uint32_t> ids;
    ids.reserve(kTokens);
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    const auto t0 = Clock::now();
    auto stream =
        adapter.decode_stream_events({"bench", 1}, prompt, {}, kTokens, std::chrono::seconds(60));
    std::optional<corvane_runtime::DecodeTimings> timings;
    while (auto item = co_await stream->next()) {
      if (!*item) co_return Round{};
      if (const auto* t = std::get_if<corvane_runtime::DecodeToken>(&**item)) {
        last = Clock::now();
        if (!first) first = last;
        ids.push_back(t->id);
      } else if (const auto* tm = std::get_if<corvane_runtime::DecodeTimings>(&**item)) {
        timings = *tm;
      }
    }
    auto r = finish(t0, first, last, std::move(ids));
    if (timings) {
      r.prompt_ms = timings->prompt_ms;
      r.per_token_ms = timings->predicted_ms /
                       static_cast<double>(std::max<std::uint64_t>(timings->predicted_n, 1));
    }
    co_return r;
  }());
  round.engine = bench::process_cpu_times(server) - server0;
  // This thread only waits, on another thread's promise.
  round.adapter =
      (bench::process_cpu_times(::getpid()) - all0) - (bench::thread_cpu_times() - waiter0);
  return round;
}

int run_bench(int argc, char** argv) {
  int rounds = kDefaultRounds;
  if (argc > 1) {
    const std::string_view a = argv[1];
    if (std::from_chars(a.data(), a.data() + a.size(), rounds).ec != std::errc() || rounds < 1) {
      fmt::print(stderr, "usage: bench_engine [rounds]\n");
      return 2;
    }
  }
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  const std::vector<std::int32_t> prompt = {20, 30, 40, 50, 60, 70, 80, 90};
  const std::vector<std::uint32_t> uprompt(prompt.begin(), prompt.end());

  // The same options as the server's command line below (one thread; its batch size follows
  // from the context size in both).
  engine_server::EngineOptions options;
  options.bundle_dir = CORVANE_ENGINE_DIR;
  options.model = model.path();
  options.n_ctx = kCtx;
  options.threads = 1;
  auto engine = engine_server::Engine::open(options);
  if (!engine) {
    fmt::print(stderr, "engine: {}\n", engine.error());
    return 1;
  }

  auto server = bench::start_engine_child(model.path(), kCtx, kKey, "bench");
  if (!server) {
    fmt::print(stderr, "the engine server did not come up\n");
    return 1;
  }
  const auto& child = server->child;
  const auto adapter = server->adapter;

  const auto cpus = bench::allowed_cpus();
  if (cpus.empty()) {
    fmt::print(stderr, "no CPU to run on\n");
    return 1;
  }
  for (int i = 0; i < kWarmup; ++i) {
    (void)local_round(**engine, prompt);
    (void)remote_round(*adapter, uprompt, child.pid);
  }
  std::vector<double> local_rate, remote_rate, local_ttft, remote_ttft, pair_ratio, added_us;
  std::size_t generated = 0;
  std::vector<double> local_prompt, remote_prompt, local_step, remote_step, step_ratio;
  std::vector<double> streaming_ratio;
  std::vector<double> local_cpu, server_cpu, adapter_cpu, local_wait, server_wait;
  for (int i = 0; i < rounds; ++i) {
    const int cpu = cpus[static_cast<std::size_t>(i / 2) % cpus.size()];
    if (!bench::pin_this_thread(cpu) || !bench::pin_process(child.pid, cpu)) {
      fmt::print(stderr, "could not put both sides on CPU {}\n", cpu);
      return 1;
    }
    // Alternating which side goes first keeps either from always following the other.
    Round a, b;
    if (i % 2 == 0) {
      b = local_round(**engine, prompt);
      a = remote_round(*adapter, uprompt, child.pid);
    } else {
      a = remote_round(*adapter, uprompt, child.pid);
      b = local_round(**engine, prompt);
    }
    if (a.ids.empty() || a.ids != b.ids) {
      fmt::print(stderr, "round {}: the two sides generated different tokens ({} and {})\n", i,
                 a.ids.size(), b.ids.size());
      return 1;
    }
    generated = a.ids.size();
    local_prompt.push_back(b.prompt_ms);
    remote_prompt.push_back(a.prompt_ms);
    local_step.push_back(b.per_token_ms);
    remote_step.push_back(a.per_token_ms);
    local_rate.push_back(b.tokens_per_s);
    remote_rate.push_back(a.tokens_per_s);
    local_ttft.push_back(b.ttft_ms);
    remote_ttft.push_back(a.ttft_ms);
    pair_ratio.push_back(a.tokens_per_s / b.tokens_per_s);
    streaming_ratio.push_back(b.streaming_ms / a.streaming_ms);
    step_ratio.push_back(b.per_token_ms / a.per_token_ms);
    const double n = static_cast<double>(generated);
    local_cpu.push_back(1000.0 * b.engine.on_cpu_ms / n);
    local_wait.push_back(1000.0 * b.engine.waiting_ms / n);
    server_cpu.push_back(1000.0 * a.engine.on_cpu_ms / n);
    server_wait.push_back(1000.0 * a.engine.waiting_ms / n);
    adapter_cpu.push_back(1000.0 * a.adapter.on_cpu_ms / n);
    added_us.push_back(1e6 / a.tokens_per_s - 1e6 / b.tokens_per_s);
  }
  engine->reset();

  const double ratio = median(pair_ratio);
  fmt::print(
      "engine: {}-token greedy completion ({} tokens generated), {} rounds on {} CPUs, medians\n",
      kTokens, generated, rounds, cpus.size());
  fmt::print("  in process:     {:.0f} tokens/s, first token {:.2f} ms\n", median(local_rate),
             median(local_ttft));
  fmt::print("  engine server:  {:.0f} tokens/s, first token {:.2f} ms\n", median(remote_rate),
             median(remote_ttft));
  fmt::print(
      "  ratio tokens/s (server / in process): {:.3f} (rounds: quartiles {:.3f} .. {:.3f}; "
      "target >= {})\n",
      ratio, quantile(pair_ratio, 0.25), quantile(pair_ratio, 0.75), kTarget);
  fmt::print("  added first-token latency: {:.2f} ms (server quartiles {:.2f} .. {:.2f} ms)\n",
             median(remote_ttft) - median(local_ttft), quantile(remote_ttft, 0.25),
             quantile(remote_ttft, 0.75));
  fmt::print(
      "  engine's own timing: prompt {:.3f} / {:.3f} ms, per token {:.4f} / {:.4f} ms "
      "(in process / server)\n",
      median(local_prompt), median(remote_prompt), median(local_step), median(remote_step));
  // Inside the server's own per-token timing are its generation loop's extras (the stream's
  // event for each token); the rest is the socket, the adapter's read and its parse.
  const double added = median(added_us);
  const double in_loop = 1000.0 * (median(remote_step) - median(local_step));
  fmt::print(
      "  per token the server and adapter add: {:.1f} us (quartiles {:.1f} .. {:.1f}); split: "
      "engine decode {:.1f} us, the server's loop and event writes {:+.1f} us, socket, adapter "
      "read and parse {:+.1f} us\n",
      added, quantile(added_us, 0.25), quantile(added_us, 0.75), 1000.0 * median(local_step),
      in_loop, added - in_loop);
  // The scheduler's count: what the work itself costs a token, and how long the thread that
  // does it stood waiting for a CPU. The work does not grow with the machine's load; the wait does.
  fmt::print(
      "  per token on a CPU: in process {:.1f} us; engine server {:.1f} us and the adapter's "
      "read {:.1f} us; waiting for a CPU: in process {:.1f} us, engine server {:.1f} us\n",
      median(local_cpu), median(server_cpu), median(adapter_cpu), median(local_wait),
      median(server_wait));
  // What the server's loop alone leaves of the ratio, whatever the socket and the adapter cost.
  const double floor = median(step_ratio);
  fmt::print("  floor: the server's own timing per token leaves at best ratio {:.3f}\n", floor);
  // Without the first token's wait: the request's and the first event's wake-ups, which on a
  // loaded machine wait for a CPU where the in-process loop needs none.
  const double streaming = median(streaming_ratio);
  fmt::print("  after the first token: ratio {:.3f} (rounds: quartiles {:.3f} .. {:.3f})\n",
             streaming, quantile(streaming_ratio, 0.25), quantile(streaming_ratio, 0.75));
  if (ratio < kTarget) {
    const double wait_gap = median(server_wait) - median(local_wait);
    const double work_gap = median(server_cpu) - median(local_cpu);
    fmt::print(
        "  target not met: {:.3f} < {}; {} (the server waits {:+.1f} us a token more for a "
        "CPU, works {:+.1f} us more)\n",
        ratio, kTarget,
        floor < kTarget ? (wait_gap > work_gap ? "the server's loop waiting for a CPU is the floor"
                                               : "the server's own work per token is the floor")
        : streaming >= kTarget ? "the first token's added latency is the floor"
                               : "the socket and the adapter's read are the floor",
        wait_gap, work_gap);
  }
  fmt::print("  engine server peak RSS: {}\n", peak_rss(child.pid));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::for_each_worker_count(argv, [&] { return run_bench(argc, argv); });
}
