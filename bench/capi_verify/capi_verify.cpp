// In-process engine: one batched verification of 8 drafted tokens against decoding the same 8
// tokens one at a time on the same handle, and prefill throughput over 1,000 tokens. Each round
// times both back to back on this thread, pinned to one CPU, the next round on the next CPU; the
// figure is the median of the rounds' own ratios. Runs once on the run time's default of 2
// worker threads and once on one per CPU.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench/common/cpu.hpp"
#include "bench/common/short_run.hpp"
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

// Taken by reference: GCC 12 at -O3 sees the moved-from copy of a by-value expected as maybe
// uninitialized, and the release preset treats that as an error.
template <class T>
T must(std::expected<T, corvane_runtime::RuntimeError>&& r, const char* what) {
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

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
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

  const int kRounds = bench::full_or_short(200, 5);
  constexpr double kTarget = 0.5;
  const auto cpus = bench::allowed_cpus();
  if (cpus.empty()) {
    fmt::print(stderr, "no CPU to run on\n");
    return 1;
  }
  std::vector<double> batched, sequential, ratio;
  for (int r = 0; r < kRounds; ++r) {
    if (!bench::pin_this_thread(cpus[static_cast<std::size_t>(r) % cpus.size()])) {
      fmt::print(stderr, "could not pin the bench's thread\n");
      return 1;
    }
    must(engine.prefill(h, prompt), "prefill");
    auto t = Clock::now();
    must(engine.verify_drafts(h, prompt, drafts, SamplingParams{}), "verify");
    batched.push_back(ms_since(t));

    must(engine.prefill(h, prompt), "prefill");
    t = Clock::now();
    Tokens grow = prompt;
    for (auto d : drafts) {
      must(engine.verify_drafts(h, grow, {}, SamplingParams{}), "step");
      grow.push_back(d);
    }
    sequential.push_back(ms_since(t));
    ratio.push_back(batched.back() / sequential.back());
  }
  const double batch_ms = quantile(batched, 0.5);
  const double single_ms = quantile(sequential, 0.5);
  const double median_ratio = quantile(ratio, 0.5);
  fmt::print(
      "verify 8 drafts in one batch: {:.4f} ms; 8 single decodes: {:.4f} ms; ratio {:.3f} "
      "(rounds: quartiles {:.3f} .. {:.3f}; target < {}), medians of {} rounds on {} CPUs\n",
      batch_ms, single_ms, median_ratio, quantile(ratio, 0.25), quantile(ratio, 0.75), kTarget,
      kRounds, cpus.size());
  fmt::print("  per token: {:.1f} us in the batch, {:.1f} us a single decode\n",
             1000.0 * batch_ms / 8.0, 1000.0 * single_ms / 8.0);
  if (median_ratio >= kTarget) {
    fmt::print("  target not met: {:.3f} >= {}; one batch takes {:.1f} single decodes\n",
               median_ratio, kTarget, 8.0 * median_ratio);
  }

  Tokens a(1000);
  Tokens b(1000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = 3 + static_cast<std::uint32_t>(i * 7 % 400);
    b[i] = 3 + static_cast<std::uint32_t>(i * 11 % 400);
  }
  const int kPrefills = bench::full_or_short(20, 2);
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
