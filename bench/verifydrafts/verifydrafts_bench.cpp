// Draft verification over the wire. Node A drafts a 128-token greedy generation 8 tokens at a
// time on its own engine and has every window verified by node B over loopback QUIC (signed
// request, result and commit); B alone decodes the same 128 tokens one by one. Printed, over
// five runs: the whole generation against B alone, one verified window against B decoding its
// 8 tokens one by one (target <= 0.5), and one protocol round against B's bare engine
// verification of the same window (target <= 1.2).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/common/short_run.hpp"
#include "corvane_node/testsupport/verify_peers.hpp"

namespace {

using namespace corvane_node::testing::verify_peers;
using Clock = std::chrono::steady_clock;

const std::size_t kTokens = bench::full_or_short<std::size_t>(128, 16);
const int kRuns = bench::full_or_short(5, 1);
constexpr std::size_t kWindow = 8;
const Tokens kPrompt{1, 5, 9, 14, 3, 22};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

template <typename T>
T run(boost::asio::awaitable<T> a) {
  return platform::async::block_on(std::move(a)).value();
}

struct Figures {
  double generation = 0;  // A drafting with B verifying / B decoding alone
  double window = 0;      // one verified window / B decoding its tokens one by one
  double round = 0;       // one protocol round / B's bare verification of the window
  double round_ms = 0, bare_ms = 0, decode_ms = 0;  // medians, for the floor
};

// Decodes `n` tokens after `prefix` one at a time on a handle already holding `prefix`.
double decode_one_by_one_ms(LlamaCppCapi& capi, const corvane_runtime::ModelHandle& h,
                            Tokens prefix, std::size_t n) {
  const auto t = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto o = run(capi.verify_drafts(h, prefix, {}, vd::sampling_of(kGreedy))).value();
    if (!o.next_token) break;
    prefix.push_back(*o.next_token);
  }
  return ms_since(t);
}

Figures one_run(const testbed::tiny_model::TempModel& model) {
  auto proposer_capi = capi_for(model, CapiShape{512, 8, std::nullopt});
  ComposedHost host;
  auto host_capi = capi_for(model, CapiShape{512, 8, std::nullopt});
  auto config = host.settings("cvp1:" + std::string(64, '1'));
  config.generation_params = kGreedy;
  host.start(std::move(config), source_of(host_capi, kPrompt));
  const Peer proposer(0x11);

  auto client = open_session(host, proposer, client_config(host, proposer, kPrompt));
  if (!client) {
    fmt::print(stderr, "session: {}\n", client.error());
    std::exit(1);
  }
  auto a_handle = run(proposer_capi->load("drafts")).value();
  corvane_runtime::capi::ScopedHandle a_scoped(*proposer_capi, a_handle);
  run(proposer_capi->prefill(a_handle, kPrompt)).value();
  auto bare_handle = run(host_capi->load("bare")).value();
  corvane_runtime::capi::ScopedHandle bare_scoped(*host_capi, bare_handle);

  Tokens context = kPrompt;
  double generation_ms = 0;
  std::vector<double> window_ratio;
  std::vector<double> round_ratio;
  std::vector<double> round_times, bare_times, decode_times;
  while (context.size() - kPrompt.size() < kTokens) {
    const auto start = Clock::now();
    Tokens drafts;
    Tokens p = context;
    for (std::size_t i = 0; i < kWindow; ++i) {
      auto o = run(proposer_capi->verify_drafts(a_handle, p, {}, vd::sampling_of(kGreedy))).value();
      drafts.push_back(o.next_token.value_or(0));
      p.push_back(drafts.back());
    }
    const auto round_start = Clock::now();
    auto outcome = run(client->round(drafts));
    const double round_ms = ms_since(round_start);
    generation_ms += ms_since(start);
    if (!outcome) {
      fmt::print(stderr, "round: {}\n", outcome.error().to_string());
      std::exit(1);
    }
    // B's own costs for the same window, measured outside the generation's time.
    run(host_capi->prefill(bare_handle, context)).value();
    const auto bare_start = Clock::now();
    run(host_capi->verify_drafts(bare_handle, context, drafts, vd::sampling_of(kGreedy))).value();
    const double bare_ms = ms_since(bare_start);
    run(host_capi->prefill(bare_handle, context)).value();
    const double decode_ms = decode_one_by_one_ms(*host_capi, bare_handle, context, kWindow);
    window_ratio.push_back(round_ms / decode_ms);
    round_ratio.push_back(round_ms / bare_ms);
    round_times.push_back(round_ms);
    bare_times.push_back(bare_ms);
    decode_times.push_back(decode_ms);
    context.insert(context.end(), outcome->accepted_tokens.begin(), outcome->accepted_tokens.end());
  }
  // B alone: as many tokens, one by one.
  auto b_handle = run(host_capi->load("alone")).value();
  corvane_runtime::capi::ScopedHandle b_scoped(*host_capi, b_handle);
  run(host_capi->prefill(b_handle, kPrompt)).value();
  const double alone_ms =
      decode_one_by_one_ms(*host_capi, b_handle, kPrompt, context.size() - kPrompt.size());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Figures{generation_ms / alone_ms, median(window_ratio), median(round_ratio),
                 median(round_times),      median(bare_times),   median(decode_times)};
}

}  // namespace

int main() {
  auto model = model_with_seed(1);
  std::vector<Figures> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(one_run(model));
  auto range = [&](double Figures::*f) {
    double lo = runs.front().*f, hi = lo;
    for (const auto& r : runs) {
      lo = std::min(lo, r.*f);
      hi = std::max(hi, r.*f);
    }
    return std::pair{lo, hi};
  };
  const auto [g_lo, g_hi] = range(&Figures::generation);
  const auto [w_lo, w_hi] = range(&Figures::window);
  const auto [r_lo, r_hi] = range(&Figures::round);
  fmt::print(
      "{}-token generation, windows of 8 verified over QUIC / B decoding alone: "
      "{:.2f}x .. {:.2f}x ({} runs)\n",
      kTokens, g_lo, g_hi, kRuns);
  fmt::print(
      "one verified window / B decoding its 8 tokens one by one: {:.2f}x .. {:.2f}x "
      "(target <= 0.50x{})\n",
      w_lo, w_hi, w_hi <= 0.5 ? ", met" : fmt::format(", not met: floor {:.2f}x", w_lo));
  fmt::print(
      "one protocol round / B's bare engine verification: {:.2f}x .. {:.2f}x "
      "(target <= 1.20x{})\n",
      r_lo, r_hi, r_hi <= 1.2 ? ", met" : fmt::format(", not met: floor {:.2f}x", r_lo));
  for (const auto& r : runs)
    fmt::print(
        "  run: round {:.3f} ms, bare verification {:.3f} ms, 8 tokens one by one {:.3f} ms\n",
        r.round_ms, r.bare_ms, r.decode_ms);
  return 0;
}
