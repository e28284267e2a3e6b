// Draft verification over the wire. Node A drafts a 128-token greedy generation 8 tokens at a
// time on its own engine and has every window verified by node B over loopback QUIC (signed
// request, result and commit); B alone decodes the same 128 tokens one by one. Printed, over
// five runs: the whole generation against B alone, one verified window against B decoding its
// 8 tokens one by one (target <= 0.5), and one protocol round against B's bare engine
// verification of the same window (target <= 1.2). Each round is split into B's bare
// verification, the two signatures and two checks a round makes, a bare loopback QUIC round trip
// of a frame of the request's size (both measured apart, in the same run) and the rest; the sum
// of the first three is the floor each ratio is printed against.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <vector>

#include "bench/common/quic_floor.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/switches.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "testsupport/corvane_node/verify_peers.hpp"

namespace {

using namespace corvane_node::testing::verify_peers;
using Clock = std::chrono::steady_clock;
namespace svd = corvane_session::verifydrafts;

const std::size_t kTokens = bench::full_or_short<std::size_t>(128, 16);
const int kRuns = bench::full_or_short(5, 1);
constexpr std::size_t kWindow = 8;
const Tokens kPrompt{1, 5, 9, 14, 3, 22};
const int kFloorSamples = bench::full_or_short(200, 5);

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
  double round_ms = 0, bare_ms = 0, decode_ms = 0;  // medians
  double crypto_ms = 0, rtt_ms = 0;                 // bare operations, measured apart
  double round_floor = 0, window_floor = 0;         // (bare + crypto + rtt) / bare, / decode
  double round_sleeps = 0, bare_sleeps = 0;         // threads put to sleep, means per call
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A request as the proposer signs it, with a full window: its preimage is what a round signs
// and checks twice (the result's is of a like size).
svd::VerifyDrafts sample_request(const corvane_identity::installation::InstallationIdentity& id) {
  svd::VerifyDrafts r;
  r.session_id = "vd-" + std::string(32, 'a');
  r.protocol_version = "1";
  r.seq = 7;
  r.round = 6;
  r.profile_id = "cvp1:" + std::string(64, '1');
  r.parent_prefix_hash = std::string(64, 'b');
  r.generation_params_hash = std::string(64, 'c');
  r.window_tokens = {11, 12, 13, 14, 15, 16, 17, 18};
  r.proposer_id = corvane_identity::installation::peer_id_for(id.public_key());
  r.nonce = std::string(32, 'd');
  r.deadline_ms = 30000;
  r.sender = corvane_identity::installation::installation_id_for(id.public_key());
  return r;
}

std::vector<std::uint8_t> preimage_of(const svd::VerifyDrafts& r) {
  return svd::signing_preimage(r).value();
}

// The written size of a signed request, the frame the round trip floor echoes.
std::size_t sample_frame_bytes(const Peer& proposer) {
  auto r = sample_request(proposer.identity);
  r.signature = svd::sign_verify_drafts(r, proposer.identity).value();
  return boost::json::serialize(r.to_json()).size();
}

// Two bare Ed25519 signatures and two checks of a request's preimage: what a round signs and
// checks, without its records, canonical forms or frames.
double crypto_floor_ms(const Peer& proposer) {
  const auto preimage = preimage_of(sample_request(proposer.identity));
  const auto key =
      platform::crypto::Ed25519VerifyingKey::from_bytes(proposer.key.public_key()).value();
  std::vector<double> times;
  for (int i = 0; i < kFloorSamples; ++i) {
    const auto t = Clock::now();
    const auto a = proposer.key.sign(preimage);
    const auto b = proposer.key.sign(preimage);
    const bool ok = key.verify(preimage, a) && key.verify(preimage, b);
    times.push_back(ms_since(t));
    if (!ok) std::exit(1);
  }
  return median_of(times);
}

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
  std::uint64_t round_sleeps = 0, bare_sleeps = 0, rounds = 0;
  while (context.size() - kPrompt.size() < kTokens) {
    const auto start = Clock::now();
    Tokens drafts;
    Tokens p = context;
    for (std::size_t i = 0; i < kWindow; ++i) {
      auto o = run(proposer_capi->verify_drafts(a_handle, p, {}, vd::sampling_of(kGreedy))).value();
      drafts.push_back(o.next_token.value_or(0));
      p.push_back(drafts.back());
    }
    const auto round_sleeps_before = bench::sleeps_so_far();
    const auto round_start = Clock::now();
    auto outcome = run(client->round(drafts));
    const double round_ms = ms_since(round_start);
    round_sleeps += bench::sleeps_so_far() - round_sleeps_before;
    ++rounds;
    generation_ms += ms_since(start);
    if (!outcome) {
      fmt::print(stderr, "round: {}\n", outcome.error().to_string());
      std::exit(1);
    }
    // B's own costs for the same window, measured outside the generation's time.
    run(host_capi->prefill(bare_handle, context)).value();
    const auto bare_sleeps_before = bench::sleeps_so_far();
    const auto bare_start = Clock::now();
    run(host_capi->verify_drafts(bare_handle, context, drafts, vd::sampling_of(kGreedy))).value();
    const double bare_ms = ms_since(bare_start);
    bare_sleeps += bench::sleeps_so_far() - bare_sleeps_before;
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
  Figures f{generation_ms / alone_ms, median_of(window_ratio), median_of(round_ratio),
            median_of(round_times),   median_of(bare_times),   median_of(decode_times)};
  f.round_sleeps = static_cast<double>(round_sleeps) / static_cast<double>(rounds);
  f.bare_sleeps = static_cast<double>(bare_sleeps) / static_cast<double>(rounds);
  f.crypto_ms = crypto_floor_ms(proposer);
  f.rtt_ms = bench::quic_round_trip_ms(sample_frame_bytes(proposer), kFloorSamples);
  const double floor_ms = f.bare_ms + f.crypto_ms + f.rtt_ms;
  f.round_floor = floor_ms / f.bare_ms;
  f.window_floor = floor_ms / f.decode_ms;
  return f;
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
  const auto [wf_lo, wf_hi] = range(&Figures::window_floor);
  const auto [rf_lo, rf_hi] = range(&Figures::round_floor);
  // A target below the floor cannot be met by this path: the floor is what the engine, the
  // signatures and one loopback round trip cost on their own.
  auto verdict = [](double hi, double target, double floor_lo, double floor_hi) {
    if (hi <= target) return std::string(", met");
    return fmt::format(", not met: floor {:.2f}x .. {:.2f}x{}", floor_lo, floor_hi,
                       floor_lo > target ? ", above the target" : "");
  };
  fmt::print(
      "{}-token generation, windows of 8 verified over QUIC / B decoding alone: "
      "{:.2f}x .. {:.2f}x ({} runs)\n",
      kTokens, g_lo, g_hi, kRuns);
  fmt::print(
      "one verified window / B decoding its 8 tokens one by one: {:.2f}x .. {:.2f}x "
      "(target <= 0.50x{})\n",
      w_lo, w_hi, verdict(w_hi, 0.5, wf_lo, wf_hi));
  fmt::print(
      "one protocol round / B's bare engine verification: {:.2f}x .. {:.2f}x "
      "(target <= 1.20x{})\n",
      r_lo, r_hi, verdict(r_hi, 1.2, rf_lo, rf_hi));
  fmt::print(
      "floor = B's bare verification + 2 Ed25519 signatures and 2 checks of a request's preimage "
      "+ one bare loopback QUIC round trip of a request-sized frame (each measured apart)\n");
  for (const auto& r : runs) {
    const double rest = r.round_ms - r.bare_ms - r.crypto_ms - r.rtt_ms;
    fmt::print(
        "  run: round {:.3f} ms = bare verification {:.3f} + signatures {:.3f} + round trip "
        "{:.3f} + rest {:.3f} (records, frames, hops between threads); 8 tokens one by one "
        "{:.3f} ms; threads put to sleep per round {:.1f}, per bare verification {:.1f}\n",
        r.round_ms, r.bare_ms, r.crypto_ms, r.rtt_ms, rest, r.decode_ms, r.round_sleeps,
        r.bare_sleeps);
  }
  return 0;
}
