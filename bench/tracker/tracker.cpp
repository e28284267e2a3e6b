// 1,000 sequential signed hub requests against the loopback hub stand-in over TLS with
// keep-alive, against the same GET without the envelope through the same client, and against a
// bare Beast loop on one kept-alive connection.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>

#include "bench/common/recording_reporter.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/hub_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::TestCa;

constexpr benchmark::IterationCount kRequests = 1000;
const std::string kPath =
    std::string("/api/v1/peers?profile_id=cvp1:") + std::string(64, 'a') + "&limit=10";
constexpr std::string_view kReply =
    R"({"peers":[{"peerId":"12D3KooWA","addresses":["/ip4/127.0.0.1/udp/4001/quic-v1"],)"
    R"("queueMs":250,"freeSlots":3,"lastSeenAt":"2026-01-01T00:00:00Z",)"
    R"("leaseExpiresAt":"2026-01-01T00:10:00Z"}]})";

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
    out->hub->reply("/api/v1/peers", testbed::hub::Reply{200, std::string(kReply)});
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    auto client = corvane_tracker_api::TrackerClient::create(
        out->hub->base_url(),
        corvane_identity::installation::InstallationIdentity::from_seed(seed));
    if (!client) std::abort();
    out->client = std::move(*client);
    return out;
  }();
  return *w;
}

void signed_get(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = w.io.run(w.client->get_json(kPath, std::string("GET")));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void plain_get(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = w.io.run(w.client->get_json(kPath));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void envelope_only(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto token = w.client->build_envelope("GET", "/api/v1/peers", nullptr);
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}

void beast_loop(benchmark::State& state) {
  auto& w = world();
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), w.hub->port());
  beast::get_lowest_layer(stream).connect(ep);
  stream.handshake(asio::ssl::stream_base::client);
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, kPath, 11};
  req.set(beast::http::field::host, fmt::format("127.0.0.1:{}", w.hub->port()));
  req.keep_alive(true);
  beast::flat_buffer buffer;
  for (auto _ : state) {
    beast::http::write(stream, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res);
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("envelope_only", envelope_only)
      ->Iterations(kRequests)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("beast_loop", beast_loop)
      ->Iterations(kRequests)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("plain_get", plain_get)
      ->Iterations(kRequests)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("signed_get", signed_get)
      ->Iterations(kRequests)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto beast_us = reporter.time_of("beast_loop");
  const auto plain_us = reporter.time_of("plain_get");
  const auto signed_us = reporter.time_of("signed_get");
  const auto envelope_us = reporter.time_of("envelope_only");
  if (envelope_us) {
    // Nearly all of it is the one Ed25519 signature each request needs.
    fmt::print("tracker: building one envelope takes {:.1f} us\n", *envelope_us);
  }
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
