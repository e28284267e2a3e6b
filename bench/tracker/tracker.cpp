// 1,000 sequential signed hub requests against the loopback hub stand-in over TLS with
// keep-alive, against the same GET without the envelope through the same client, and against
// bare Beast loops on one kept-alive connection; plus what one envelope costs, split into its
// Ed25519 signature and everything else.
//
// The client's loops run as one coroutine on the I/O threads, as the node's own callers do, so
// no request pays for a hop from the benchmark's thread and back; "beast_async" is the bare
// Beast loop on those same threads, "beast_loop" a blocking one on the benchmark's thread.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "bench/common/benchmark_init.hpp"
#include "bench/common/recording_reporter.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/stats.hpp"
#include "bench/tracker/beast_baselines.hpp"
#include "corvane_identity/envelope.hpp"
#include "corvane_identity/timestamp.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_tracker_api/envelope.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/hub_server.hpp"

namespace {

namespace asio = boost::asio;
using corvane_identity::installation::InstallationIdentity;
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::TestCa;

const benchmark::IterationCount kRequests =
    bench::full_or_short<benchmark::IterationCount>(1000, 50);
const std::string kSignedPath = "/api/v1/peers";
const std::string kPath = kSignedPath + "?profile_id=cvp1:" + std::string(64, 'a') + "&limit=10";
constexpr std::string_view kReply =
    R"({"peers":[{"peerId":"12D3KooWA","addresses":["/ip4/127.0.0.1/udp/4001/quic-v1"],)"
    R"("queueMs":250,"freeSlots":3,"lastSeenAt":"2026-01-01T00:00:00Z",)"
    R"("leaseExpiresAt":"2026-01-01T00:10:00Z"}]})";

InstallationIdentity bench_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return InstallationIdentity::from_seed(seed);
}

struct World {
  IoRunner io{2};
  std::unique_ptr<testbed::hub::HubServer> hub;
  std::shared_ptr<corvane_tracker_api::TrackerClient> client;
};

World& world() {
  static World* w = [] {
    auto* out = new World();
    TestCa::shared();  // trusted through SSL_CERT_FILE from here on
    setenv("CVP_DNS", "system", 1);
    auto hub = testbed::hub::HubServer::start(
        out->io.executor(), TestCa::server_context(TestCa::shared().issue_localhost()),
        testbed::hub::HubServer::default_paths());
    if (!hub) std::abort();
    out->hub = std::move(*hub);
    // No installation trusted: the stand-in does the same work for signed and plain requests.
    out->hub->reply(kSignedPath, testbed::hub::Reply{200, std::string(kReply)});
    auto client =
        corvane_tracker_api::TrackerClient::create(out->hub->base_url(), bench_identity());
    if (!client) std::abort();
    out->client = std::move(*client);
    return out;
  }();
  return *w;
}

// Real time of one envelope as measured in this run, for the busy-work baseline.
double g_envelope_us = 0;

using Clock = std::chrono::steady_clock;

using bench::tracker::micros;

using bench::median;

// One envelope as a signed lookup builds it, and the one signature it holds over the same
// kind of payload, taken in turn so that both see the same load.
void envelope_parts(benchmark::State& state) {
  auto& w = world();
  const auto identity = bench_identity();
  const auto payload = corvane_identity::envelope::payload_canonical_json(
      corvane_identity::installation::installation_id_for(identity.public_key()), "GET",
      kSignedPath, corvane_identity::timestamp::rfc3339_now(), std::string(32, '0'),
      corvane_tracker_api::body_digest(""));
  std::vector<double> whole, signature;
  whole.reserve(static_cast<std::size_t>(state.max_iterations));
  signature.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto token = w.client->build_envelope("GET", kSignedPath, nullptr);
    const auto t1 = Clock::now();
    auto s = identity.sign(payload);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(s);
    whole.push_back(micros(t1 - t0));
    signature.push_back(micros(t2 - t1));
  }
  state.counters["envelope_us"] = median(whole);
  state.counters["signature_us"] = median(signature);
}

template <typename Send>
void on_io(benchmark::State& state, Send send) {
  auto& w = world();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto r = co_await send(w);
      samples.push_back(micros(Clock::now() - t0));
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        break;
      }
    }
  };
  w.io.run(loop());
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] = median(std::move(samples));
}

void signed_get(benchmark::State& state) {
  on_io(state, [](World& w) { return w.client->get_json(kPath, std::string("GET")); });
}

void plain_get(benchmark::State& state) {
  on_io(state, [](World& w) { return w.client->get_json(kPath); });
}

// An idle I/O thread wakes up more slowly than a busy one, so any request that starts after
// ~100 us of computing takes longer than the computing alone; this is that baseline.
void plain_after_busy_wait(benchmark::State& state) {
  const auto busy = std::chrono::nanoseconds(static_cast<std::int64_t>(g_envelope_us * 1000));
  on_io(state, [busy](World& w) {
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) {
    }
    return w.client->get_json(kPath);
  });
}

void beast_loop(benchmark::State& state) {
  bench::tracker::beast_loop(state, world().hub->port(), kPath);
}

void beast_async(benchmark::State& state) {
  auto& w = world();
  bench::tracker::beast_async(state, w.io, w.hub->port(), kPath);
}

// Records each run's time and hands the envelope's to the busy-wait baseline.
class Reporter : public bench::RecordingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      for (const auto& [name, counter] : run.counters)
        counters_[run.run_name.function_name + "." + name] = counter.value;
    }
    RecordingReporter::ReportRuns(runs);
    if (auto e = counter("envelope_parts.envelope_us")) g_envelope_us = *e;
  }

  std::optional<double> counter(const std::string& name) const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("envelope_parts", envelope_parts)
      ->Iterations(2 * kRequests)
      ->Unit(benchmark::kMicrosecond);
  using Loop = void (*)(benchmark::State&);
  const std::pair<const char*, Loop> loops[] = {{"beast_loop", beast_loop},
                                                {"beast_async", beast_async},
                                                {"plain_get", plain_get},
                                                {"signed_get", signed_get},
                                                {"plain_after_busy_wait", plain_after_busy_wait}};
  for (const auto& [name, fn] : loops) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);
  }
  bench::initialize_benchmarks(argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Medians of single requests and envelopes for the breakdown, means for the rates.
  const auto sig_us = reporter.counter("envelope_parts.signature_us");
  const auto envelope_us = reporter.counter("envelope_parts.envelope_us");
  const auto median_of = [&](const char* name) {
    return reporter.counter(std::string(name) + ".median_us");
  };
  const auto beast_med = median_of("beast_loop");
  const auto beast_async_med = median_of("beast_async");
  const auto plain_med = median_of("plain_get");
  const auto signed_med = median_of("signed_get");
  const auto busy_med = median_of("plain_after_busy_wait");
  if (sig_us && envelope_us) {
    fmt::print("tracker: one envelope {:.1f} us = signature {:.1f} us + the rest {:.1f} us\n",
               *envelope_us, *sig_us, *envelope_us - *sig_us);
  }
  if (plain_med && beast_med && beast_async_med) {
    fmt::print(
        "tracker: one request without envelope {:.1f} us through the client, {:.1f} us by a bare "
        "Beast loop on the same threads, {:.1f} us by a blocking one (client / Beast = {:.3f})\n",
        *plain_med, *beast_async_med, *beast_med, *plain_med / *beast_async_med);
  }
  if (sig_us && envelope_us && plain_med && signed_med) {
    fmt::print(
        "tracker: signed request {:.1f} us: the envelope's computing is {:.1f}% of unsigned "
        "request + envelope, the signature alone {:.1f}%; under 10% needs a request of at least "
        "{:.0f} us\n",
        *signed_med, 100.0 * *envelope_us / (*plain_med + *envelope_us),
        100.0 * *sig_us / (*plain_med + *envelope_us), 9.0 * *envelope_us);
  }
  if (busy_med && signed_med) {
    fmt::print(
        "tracker: unsigned after a busy wait as long as one envelope {:.1f} us; signed / that = "
        "{:.3f}\n",
        *busy_med, *signed_med / *busy_med);
  }
  const auto beast_us = reporter.time_of("beast_loop");
  const auto plain_us = reporter.time_of("plain_get");
  const auto signed_us = reporter.time_of("signed_get");
  if (beast_us && plain_us && signed_us) {
    fmt::print(
        "tracker: {:.0f} signed requests/s, {:.0f} unsigned through the same client, {:.0f} by a "
        "bare Beast loop; signed / unsigned = {:.3f} (envelope cost {:.1f}% of a request), "
        "signed / Beast loop = {:.3f}\n",
        1e6 / *signed_us, 1e6 / *plain_us, 1e6 / *beast_us, *signed_us / *plain_us,
        100.0 * (*signed_us - *plain_us) / *signed_us, *signed_us / *beast_us);
  }
  return 0;
}
