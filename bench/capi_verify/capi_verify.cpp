// In-process engine: one batched verification of 8 drafted tokens against decoding the same 8
// tokens one at a time on the same handle, and prefill throughput over 1,000 tokens. Runs once
// with the run time on 2 worker threads and once with the default.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "bench/common/worker_runs.hpp"
#include "corvane_runtime/capi/capi.hpp"
#include "platform/async/task.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

using corvane_runtime::SamplingParams;
using corvane_runtime::capi::CapiConfig;
using corvane_runtime::capi::LlamaCppCapi;
using Clock = std::chrono::steady_clock;
using Tokens = std::vector<std::uint32_t>;

namespace {

template <class T>
T must(std::expected<T, corvane_runtime::RuntimeError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

// Awaits one engine operation from the bench's own thread.
template <class T>
T must(boost::asio::awaitable<std::expected<T, corvane_runtime::RuntimeError>> op,
       const char* what) {
  auto r = platform::async::block_on(std::move(op));
  if (!r) {
    fmt::print(stderr, "{}: the task did not finish\n", what);
    std::exit(1);
  }
  return must(std::move(*r), what);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int run_bench() {
  auto model = testbed::tiny_model::TempModel::create();
  if (!model) {
    fmt::print(stderr, "tiny model: {}\n", model.error());
    return 1;
  }
  CapiConfig config;
  config.bundle_dir = CORVANE_ENGINE_DIR;
  config.model_path = model->path();
  config.n_ctx = 1024;
  config.n_threads = 1;
  config.verify_window_max = 8;
  config.prefill_last_logits = false;
  auto engine = must(LlamaCppCapi::create(config), "engine");
  const auto h = must(engine.load("bench"), "load");

  const Tokens prompt = {300, 301, 302, 303, 304, 305, 306, 307};
  // The model's own 8 tokens after the prompt, so every draft is accepted.
  Tokens drafts;
  Tokens prefix = prompt;
  for (int i = 0; i < 8; ++i) {
    const auto out = must(engine.verify_drafts(h, prefix, {}, SamplingParams{}), "step");
    drafts.push_back(out.next_token.value_or(0));
    prefix.push_back(drafts.back());
  }

  constexpr int kRounds = 200;
  double batched = 0;
  double sequential = 0;
  for (int r = 0; r < kRounds; ++r) {
    must(engine.prefill(h, prompt), "prefill");
    auto t = Clock::now();
    must(engine.verify_drafts(h, prompt, drafts, SamplingParams{}), "verify");
    batched += ms_since(t);

    must(engine.prefill(h, prompt), "prefill");
    t = Clock::now();
    Tokens grow = prompt;
    for (auto d : drafts) {
      must(engine.verify_drafts(h, grow, {}, SamplingParams{}), "step");
      grow.push_back(d);
    }
    sequential += ms_since(t);
  }
  fmt::print(
      "verify 8 drafts in one batch: {:.4f} ms; 8 single decodes: {:.4f} ms; ratio {:.3f} "
      "(target < 0.5)\n",
      batched / kRounds, sequential / kRounds, batched / sequential);
  fmt::print("  per token: {:.1f} us in the batch, {:.1f} us a single decode\n",
             1000.0 * batched / kRounds / 8.0, 1000.0 * sequential / kRounds / 8.0);

  Tokens a(1000);
  Tokens b(1000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = 3 + static_cast<std::uint32_t>(i * 7 % 400);
    b[i] = 3 + static_cast<std::uint32_t>(i * 11 % 400);
  }
  constexpr int kPrefills = 20;
  double total = 0;
  for (int r = 0; r < kPrefills; ++r) {
    const auto t = Clock::now();
    must(engine.prefill(h, r % 2 == 0 ? a : b), "prefill 1000");
    total += ms_since(t);
  }
  fmt::print("prefill of 1000 tokens: {:.0f} tokens/s\n", 1000.0 * kPrefills / (total / 1000.0));
  return 0;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  return bench::for_each_worker_count(argv, [] { return run_bench(); });
}
