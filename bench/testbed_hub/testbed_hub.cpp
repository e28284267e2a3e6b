// Signed heartbeats against the testbed hub on loopback over TLS with keep-alive, against the
// same number of unsigned echo requests with a body of the same size to the same server in the
// same run. The difference is what the hub spends on a heartbeat beyond moving its bytes: the
// envelope check (Ed25519, digest, time, nonce kept in SQLite), the session, the registration
// update and the relay ticket it signs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>

#include "bench/common/benchmark_init.hpp"
#include "bench/common/recording_reporter.hpp"
#include "bench/common/short_run.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testbed/hub/node_steps.hpp"

namespace {

namespace asio = boost::asio;
namespace steps = testbed::hub::steps;
using corvane_identity::installation::InstallationIdentity;
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::TestCa;

// Both benchmarks are registered with this one count, so the two mean times compare like with
// like.
const benchmark::IterationCount kRequests =
    bench::full_or_short<benchmark::IterationCount>(2000, 50);
// Names the profile both when the node registers and in each heartbeat, so the beats match the
// lease they are sent under.
const std::string kProfile = "cvp1:" + std::string(64, 'a');

struct World {
  IoRunner io{2};
  std::unique_ptr<testbed::hub::HubService> hub;
  std::shared_ptr<corvane_tracker_api::TrackerClient> client;
  std::string lease_id;
  std::string heartbeat_body;
};

// Builds the hub, client and lease on the first call and hands the same objects to both
// benchmarks. The World is never deleted, so its I/O threads and hub are not torn down during
// static destruction. A hub, client, enrolment or registration that fails aborts the process,
// since no figure could be measured without it.
World& world() {
  static World* w = [] {
    auto* out = new World();
    // The test CA has to exist before the client's first TLS connection, because creating it is
    // what makes the hub's certificate trusted.
    TestCa::shared();
    setenv("CVP_DNS", "system", 1);
    testbed::hub::HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    // Rate and burst are set far above what one sequential client can send, so throttling does not
    // enter the timings.
    o.rate_per_second = 1e9;
    o.rate_burst = 1e9;
    o.echo = true;
    auto hub = testbed::hub::HubService::start(out->io.executor(), std::move(o));
    if (!hub) std::abort();
    out->hub = std::move(*hub);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    const auto identity = InstallationIdentity::from_seed(seed);
    auto client = corvane_tracker_api::TrackerClient::create(out->hub->base_url(), identity);
    if (!client) std::abort();
    out->client = std::move(*client);
    // Enrolment comes before registration, and the lease id that registration returns goes into
    // each later heartbeat.
    if (!out->io.run(steps::enroll(*out->client, identity))) std::abort();
    auto lease = out->io.run(steps::register_node(*out->client, identity, {}, {kProfile}));
    if (!lease) std::abort();
    out->lease_id = *lease;
    // Serialized once here, so the echo sends a ready string, while heartbeat() builds its JSON
    // body anew on each call.
    out->heartbeat_body = boost::json::serialize(steps::heartbeat_body(*lease, kProfile));
    return out;
  }();
  return *w;
}

asio::awaitable<corvane_tracker_api::JsonResult> heartbeat(World& w) {
  return w.client->signed_json("POST", "/api/v1/peers/heartbeat",
                               steps::heartbeat_body(w.lease_id, kProfile));
}

asio::awaitable<corvane_tracker_api::JsonResult> echo(World& w) {
  auto request = platform::http::Request::post(w.client->base() + "/api/v1/echo");
  request.text(w.heartbeat_body, "application/json");
  auto sent = co_await w.client->http_client().send(std::move(request));
  co_return co_await corvane_tracker_api::TrackerClient::finish(std::move(sent), "echo");
}

// Runs the whole timed loop as one coroutine, each request starting after the previous reply.
// world() is called before the loop, so set-up stays out of the time.
template <typename Send>
void on_io(benchmark::State& state, Send send) {
  auto& w = world();
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await send(w);
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        break;
      }
    }
  };
  // `loop` is a named variable because the coroutine reads its captures through the closure, which
  // must outlive the run.
  w.io.run(loop());
  state.SetItemsProcessed(state.iterations());
}

void signed_heartbeat(benchmark::State& state) {
  on_io(state, heartbeat);
}
void unsigned_echo(benchmark::State& state) {
  on_io(state, echo);
}

}  // namespace

// Real time is needed because the benchmark's thread only waits in io.run() while the I/O threads
// do the work.
BENCHMARK(unsigned_echo)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(signed_heartbeat)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  bench::initialize_benchmarks(argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto beat = reporter.time_of("signed_heartbeat");
  const auto plain = reporter.time_of("unsigned_echo");
  if (beat && plain && *beat > 0 && *plain > 0) {
    // Times are in microseconds: a beat of 400 and an echo of 100 print 2500/s, 10000/s, ratio
    // 0.25, and then 75% (300 us of 400 us).
    fmt::print("signed heartbeats: {:.0f}/s; unsigned echo: {:.0f}/s (ratio {:.2f})\n", 1e6 / *beat,
               1e6 / *plain, *plain / *beat);
    fmt::print("the hub's own work is {:.0f}% of a heartbeat ({:.0f} us of {:.0f} us)\n",
               100.0 * (*beat - *plain) / *beat, *beat - *plain, *beat);
  }
  benchmark::Shutdown();
  return 0;
}
