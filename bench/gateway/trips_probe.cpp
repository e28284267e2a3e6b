// The two requests the local executor makes before each stream (POST /tokenize, then GET
// /v1/models) against our engine server on a tiny model, layer by layer, in the same rounds:
//   blocking  a blocking Beast client on a kept connection, on the calling thread
//   asio      Beast's asynchronous calls on a strand of the run time, kept connection
//   client    our HTTP client on the run time (body read whole, no JSON)
//   adapter   the engine adapter's tokenize and load, as the executor asks them
//   asio-1    as asio, on an io_context of its own run by one thread
//   client-1  as client, on that io_context
// Each layer's median is printed with its multiple of the blocking client's, so the difference
// between two layers is what the upper one adds, and asio against asio-1 is what the run time's
// multi-threaded scheduler costs a completion. CORVANE_PROBE_ONLY=<layer> runs that layer
// alone in a loop (for perf stat or strace). Runs on the default 2 worker threads and on one per CPU.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/cpu.hpp"
#include "bench/common/engine_child.hpp"
#include "bench/common/engine_trips.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/stats.hpp"
#include "bench/common/worker_runs.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

using bench::percentile;

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const int kRounds = bench::full_or_short(2000, 20);
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kProfile = "cvp1:" + std::string(64, '1');

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The Beast layers' time for both requests, in microseconds.
std::optional<double> trips_us(const std::optional<bench::EngineTrips>& trips) {
  if (!trips) return std::nullopt;
  return 1000.0 * trips->total_ms();
}

asio::awaitable<std::optional<double>> client_trips(platform::http::Client client,
                                                    std::uint16_t port, std::string body) {
  const auto base = fmt::format("http://127.0.0.1:{}", port);
  const auto t0 = Clock::now();
  auto post = platform::http::Request::post(base + "/tokenize");
  post.bearer(kKey);
  post.text(std::move(body), "application/json");
  auto r1 = co_await client.send(std::move(post));
  if (!r1 || r1->status() != 200) co_return std::nullopt;
  if (!co_await r1->text()) co_return std::nullopt;
  auto get = platform::http::Request::get(base + "/v1/models");
  get.bearer(kKey);
  auto r2 = co_await client.send(std::move(get));
  if (!r2 || r2->status() != 200) co_return std::nullopt;
  if (!co_await r2->text()) co_return std::nullopt;
  co_return us_since(t0);
}

asio::awaitable<std::optional<double>> adapter_trips(
    std::shared_ptr<corvane_runtime::LlamaCppAdapter> adapter, std::string prompt) {
  const auto t0 = Clock::now();
  auto ids = co_await adapter->tokenize(prompt);
  if (!ids) co_return std::nullopt;
  auto handle = co_await adapter->load(kProfile);
  if (!handle) co_return std::nullopt;
  co_return us_since(t0);
}

struct OneThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  // Every task on it has ended by now, but the client's deadline timer stays set until the
  // last request's deadline would have come (60 s): waiting for the context to run out of work
  // would wait for that.
  ~OneThread() {
    guard.reset();
    context.stop();
    thread.join();
  }
};

int run_probe() {
  auto model = testbed::tiny_model::TempModel::create(
                   {.seed = 1, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                   .value();
  auto engine = bench::start_engine_child(model.path(), 2048, kKey, kProfile);
  if (!engine) {
    fmt::print(stderr, "engine server did not come up\n");
    return 1;
  }
  const auto port = engine->port;
  const auto adapter = engine->adapter;
  // One thread, told so: its scheduler wakes no other thread per completion. Made before the
  // client, whose pool keeps connections on it, so that it outlives them.
  OneThread one_thread;
  auto& one = one_thread.context;
  auto client = platform::http::Client::builder().timeout(std::chrono::seconds(60)).build().value();
  const std::string prompt = corvane_node::executor::render_chatml({{"user", "hello"}});
  const std::string body = json::serialize(json::object{{"content", prompt}});

  enum Layer { kBlocking, kAsio, kClient, kAdapter, kAsio1, kClient1, kLayers };
  constexpr std::array<std::string_view, kLayers> kNames = {"blocking", "asio",   "client",
                                                            "adapter",  "asio-1", "client-1"};
  bench::AsyncEngineTrips asio1_trips(port, kKey);
  auto on_one = [&](auto task) {
    std::promise<std::optional<double>> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(one), std::move(task),
                   [&p](std::exception_ptr, std::optional<double> v) { p.set_value(v); });
    return f.get();
  };
  std::optional<int> only;
  if (const char* o = std::getenv("CORVANE_PROBE_ONLY")) {
    for (int l = 0; l < kLayers; ++l) {
      if (kNames[l] == o) only = l;
    }
  }
  bench::BlockingEngineTrips blocking(port, kKey);
  bench::AsyncEngineTrips asio_trips(port, kKey);
  std::array<std::vector<double>, kLayers> times;
  // As the gateway bench does: the engine on one CPU, this process on the others, the CPU moving
  // on every round.
  const auto cpus = bench::allowed_cpus();
  if (cpus.empty()) {
    fmt::print(stderr, "no CPU to run on\n");
    return 1;
  }
  for (int r = 0; r < kRounds; ++r) {
    const int cpu = cpus[static_cast<std::size_t>(r / 50) % cpus.size()];
    if (r % 50 == 0 && (!bench::pin_process(engine->child.pid, cpu) ||
                        !bench::pin_process(::getpid(), bench::all_but(cpu)))) {
      fmt::print(stderr, "could not put the engine on a CPU\n");
      return 1;
    }
    for (int k = 0; k < kLayers; ++k) {
      const int layer = (k + r) % kLayers;
      if (only && layer != *only) continue;
      std::optional<double> us;
      switch (layer) {
        case kBlocking:
          us = trips_us(blocking.run(body));
          break;
        case kAsio: {
          auto t = platform::async::block_on(asio_trips.run(body));
          if (t) us = trips_us(*t);
          break;
        }
        case kClient: {
          auto t = platform::async::block_on(client_trips(client, port, body));
          if (t) us = *t;
          break;
        }
        case kAsio1:
          us = on_one([&]() -> asio::awaitable<std::optional<double>> {
            co_return trips_us(co_await asio1_trips.run(body));
          }());
          break;
        case kClient1:
          us = on_one(client_trips(client, port, body));
          break;
        default: {
          auto t = platform::async::block_on(adapter_trips(adapter, prompt));
          if (t) us = *t;
          break;
        }
      }
      if (!us) {
        fmt::print(stderr, "{} failed\n", kNames[layer]);
        return 1;
      }
      times[layer].push_back(*us);
    }
  }
  const double base = only ? 0.0 : percentile(times[kBlocking], 0.5);
  for (int l = 0; l < kLayers; ++l) {
    if (times[l].empty()) continue;
    const double p50 = percentile(times[l], 0.5);
    fmt::print("  {:8} p25 {:6.1f} us, p50 {:6.1f} us, p75 {:6.1f} us", kNames[l],
               percentile(times[l], 0.25), p50, percentile(times[l], 0.75));
    if (base > 0) fmt::print(", {:.2f}x blocking, {:+.1f} us", p50 / base, p50 - base);
    fmt::print("\n");
  }
  return 0;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  if (!platform::http::Client::builder().build()) return 1;
  return bench::for_each_worker_count(argv, [] { return run_probe(); });
}
