// Median milliseconds from turning hosting on (profile, model check, engine, node, serving
// listener, relay supervision, serving composition, hub task) to the first token a remote peer
// is served over direct QUIC, against start_engine alone and a bare Node::start on the same
// model in the same run. Five rounds per size of the run time; each round turns hosting off and
// waits for the engine to be gone before the next. The first switch, not counted, downloads the
// model into the data directory; the rounds find it there.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bench/common/worker_runs.hpp"
#include "corvane_desktop/hosting_fixture.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "bench/common/peer_bench.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/remote.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/http/client.hpp"
#include "testbed/relay/relay_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = corvane_desktop::app;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
const fs::path kEngine = fs::path(CORVANE_ENGINE_DIR) / "llama-server";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Range {
  double lo, median, hi;
};
Range range_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

bool eventually_closed(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    if (!app::testing::tcp_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Node B of the testbed, as the hosting tests set it up: the hub and model hub stand-ins, a
// relay, and the desktop state on its own data directory.
class HostB : public app::testing::Hosting {
 public:
  corvane_eligibility::testsupport::TestHub dev_hub;
  std::unique_ptr<testbed::relay::RelayServer> relay;

  void TestBody() override {}

  bool open() {
    testbed::relay::RelayOptions options;
    options.hub_key = dev_hub.verifying_key().bytes();
    options.require_ticket = true;
    auto started = testbed::relay::RelayServer::start(platform::async::Runtime::shared().executor(), options);
    if (!started) return false;
    relay = std::move(*started);
    start_local(relay->multiaddr());
    return state != nullptr && call("accept_privacy", "{}").ok;
  }
  std::expected<app::HostingResult, std::string> turn(bool on) {
    auto r = switch_to(on);
    if (!r) return std::unexpected(r.error().to_string());
    return r;
  }
  void close() { TearDown(); }
  std::string profile() const { return model.manifest.derive_profile_id(); }
  fs::path dir() const { return data_dir; }
  std::uint16_t engine_port() {
    return with_inner([](app::Inner& i) { return i.running_node->node.engine_port.value_or(0); });
  }
  std::string listen_addr() {
    return with_inner([](app::Inner& i) { return i.listen_addr.value_or(""); });
  }
};

// Node A: its own key, the lease the hub would give it for B's profile.
struct AskA {
  platform::crypto::Ed25519SigningKey key;
  std::string peer, installation;
};

corvane_gateway::NormalizedRequest chat(std::string profile, std::string lease) {
  corvane_gateway::NormalizedRequest r;
  r.request_id = "bench";
  r.model = std::move(profile);
  r.messages = {{"user", "hello"}};
  r.temperature = 0;
  r.top_k = 1;
  r.max_tokens = 4;
  r.deadline_ms = 60000;
  r.stream = true;
  r.capability_token = std::move(lease);
  return r;
}

struct HostingRound {
  double switch_ms;  // set_hosting(true) until it answers
  double token_ms;   // then until A's first token event
};

std::optional<HostingRound> hosting_round(HostB& b, const AskA& a, const std::string& b_peer) {
  const auto t0 = Clock::now();
  auto on = b.turn(true);
  const auto t1 = Clock::now();
  if (!on) {
    fmt::print(stderr, "hosting on failed: {}\n", on.error());
    return std::nullopt;
  }
  const auto port = app::testing::udp_port_of(b.listen_addr());
  auto l = corvane_eligibility::testsupport::TestHub::sample_lease(
      platform::codec::format_rfc3339_seconds(std::chrono::system_clock::now()));
  l.peer_id = a.peer;
  l.installation_id = a.installation;
  l.model_profile_id = b.profile();
  const std::string lease = b.dev_hub.issue_lease(l);
  std::optional<Clock::time_point> first;
  {
    corvane_node::remote::RemoteExecutor direct(
        {fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", port, b_peer), b_peer}, a.key);
    auto stream = platform::async::block_on(direct.execute(chat(b.profile(), lease))).value();
    if (!stream) {
      fmt::print(stderr, "not served: {}\n", stream.error().to_string());
      return std::nullopt;
    }
    for (;;) {
      auto e = platform::async::block_on((*stream)->next()).value();
      if (!e) break;
      if (auto* err = std::get_if<corvane_gateway::ErrorEvent>(&*e)) {
        fmt::print(stderr, "served an error: {}\n", err->code);
        return std::nullopt;
      }
      if (!first && std::holds_alternative<corvane_gateway::TokenEvent>(*e)) first = Clock::now();
    }
  }
  if (!first) return std::nullopt;
  const auto engine = b.engine_port();
  if (!b.turn(false) || !eventually_closed(engine)) return std::nullopt;
  return HostingRound{ms_between(t0, t1), ms_between(t1, *first)};
}

std::optional<double> engine_round(const fs::path& model) {
  auto [tx, rx] = platform::async::watch(false);
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto spec = corvane_node::engine::EngineSpec::defaults();
  spec.binary = kEngine;
  spec.model = model;
  spec.threads = 1;
  const auto t0 = Clock::now();
  auto started = platform::async::block_on(corvane_node::engine::start_engine(spec, rx, telemetry));
  if (!started || !*started) return std::nullopt;
  const double ms = ms_between(t0, Clock::now());
  tx.send(true);
  if (!eventually_closed((**started).port)) return std::nullopt;
  return ms;
}

int run() {
  HostB b;
  if (!b.open()) {
    fmt::print(stderr, "node B could not be set up\n");
    return 1;
  }
  auto telemetry = corvane_telemetry::Telemetry::memory().first;
  auto b_identity = corvane_node::load_or_create_identity(b.dir(), *telemetry);
  if (!b_identity) return 1;
  const auto b_key = platform::crypto::Ed25519SigningKey::from_seed(b_identity->seed_bytes());
  const auto b_peer = corvane_identity::installation::peer_id_for(b_key.public_key());
  const auto a_key = bench::key_of(0xA1);
  const AskA a{a_key, corvane_identity::installation::peer_id_for(a_key.public_key()),
               corvane_identity::installation::installation_id_for(a_key.public_key())};

  // The download, not counted: the rounds find the model in B's data directory.
  if (auto warm = b.turn(true); !warm || !b.turn(false)) {
    fmt::print(stderr, "first hosting switch failed\n");
    return 1;
  }
  auto model = testbed::tiny_model::TempModel::create(
                   {.seed = 7, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                   .value();
  std::vector<double> engine_ms, switch_ms, token_ms, total_ms;
  for (int r = 0; r < kRounds; ++r) {
    auto e = engine_round(model.path());
    auto h = hosting_round(b, a, b_peer);
    if (!e || !h) {
      fmt::print(stderr, "round {} failed\n", r);
      b.close();
      return 1;
    }
    engine_ms.push_back(*e);
    switch_ms.push_back(h->switch_ms);
    token_ms.push_back(h->token_ms);
    total_ms.push_back(h->switch_ms + h->token_ms);
  }
  b.close();
  const auto engine = range_of(engine_ms);
  const auto sw = range_of(switch_ms);
  const auto tok = range_of(token_ms);
  const auto total = range_of(total_ms);
  auto row = [](const char* what, Range r) {
    fmt::print("  {:<44} median {:8.1f} ms  (range {:.1f} .. {:.1f})\n", what, r.median, r.lo, r.hi);
  };
  fmt::print("hosting: {} rounds, tiny model already in the data directory, 1 engine thread\n", kRounds);
  row("start_engine alone:", engine);
  row("set_hosting(true) until it answers:", sw);
  row("then dial, lease check, first token at A:", tok);
  row("hosting on to first served remote token:", total);
  fmt::print("  ratio (hosting to first token / engine alone): {:.3f}; overhead {:.1f} ms\n",
             total.median / engine.median, total.median - engine.median);
  fmt::print("  switch over engine alone: {:.1f} ms\n", sw.median - engine.median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return bench::for_each_worker_count(argv, [] {
    if (!platform::http::Client::builder().build()) return 1;
    const int status = run();
    platform::async::Runtime::shared().shutdown();
    return status;
  });
}
