// Milliseconds from the hosting start (hosting::start_hosting, the start the desktop's switch
// runs) to the first token a remote peer is served over direct QUIC, against start_engine alone
// on the same model file and engine settings in the same run; and the start's own steps, timed
// through its observer, each with its share of the whole. Node B is the testbed's: the hub,
// model hub and relay stand-ins and its own data directory. Five rounds per size of the run
// time; each round stops the node and waits for the engine to be gone before the next. The
// first start, not counted, downloads the model into B's data directory; the rounds find it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/common/peer_bench.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/tiny_engine.hpp"
#include "bench/common/worker_runs.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/hosting/start.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/engine.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/http/client.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testsupport/corvane_desktop/files.hpp"
#include "testsupport/corvane_desktop/hosting_ground.hpp"

namespace {

namespace fs = std::filesystem;
namespace hosting = corvane_desktop::hosting;
namespace ts = corvane_desktop::testsupport;
using Clock = std::chrono::steady_clock;
using hosting::StartStep;
const int kRounds = bench::full_or_short(5, 1);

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

// Each step's time in one start, as the observer saw it begin and end.
class Laps {
 public:
  hosting::StartObserver observer() {
    return {[this](StartStep s) { begun_[index(s)] = Clock::now(); },
            [this](StartStep s) { ms_[index(s)] += ms_between(begun_[index(s)], Clock::now()); }};
  }
  const std::array<double, hosting::kStartSteps>& ms() const { return ms_; }

 private:
  static std::size_t index(StartStep s) { return static_cast<std::size_t>(s); }
  std::array<Clock::time_point, hosting::kStartSteps> begun_{};
  std::array<double, hosting::kStartSteps> ms_{};
};

// What the bench keeps of a start: B's serving listener.
class ListenerSink final : public hosting::StartSink {
 public:
  boost::asio::awaitable<void> listening(const std::string& listener_addr) override {
    addr = listener_addr;
    co_return;
  }
  std::string addr;
};

// Node B of the testbed: the hub and model hub stand-ins, a relay, and its own data directory.
class HostB {
 public:
  bool open() {
    testbed::relay::RelayOptions options;
    options.hub_key = dev_hub.verifying_key().bytes();
    options.require_ticket = true;
    auto relayed =
        testbed::relay::RelayServer::start(platform::async::Runtime::shared().executor(), options);
    if (!relayed) return false;
    relay = std::move(*relayed);
    ts::HubFile file;
    file.repo = model.manifest.hf_repo();
    file.revision = ts::kRevision;
    file.path = "model.gguf";
    file.bytes = model.bytes;
    models =
        std::make_unique<ts::ModelHub>(io.executor(), std::vector<ts::HubFile>{std::move(file)});
    ts::TestCa::shared();
    testbed::hub::HubOptions o;
    o.tls = ts::TestCa::server_context(ts::TestCa::shared().issue_localhost());
    o.catalog_profiles = boost::json::array{ts::local_entry(model.manifest)};
    o.relay_addr = relay->multiaddr();
    auto hubbed = testbed::hub::HubService::start(io.executor(), std::move(o));
    if (!hubbed) return false;
    hub = std::move(*hubbed);
    fs::create_directories(dir());
    return true;
  }

  hosting::StartInputs inputs() {
    hosting::StartInputs in;
    in.data_dir = dir();
    in.tracker = hub->base_url();
    in.model_hub = models->base_url();
    in.engines = corvane_desktop::catalogue::EngineDirs{fs::path(CORVANE_ENGINE_DIR).parent_path(),
                                                        std::nullopt};
    in.telemetry = telemetry;
    in.identity = &identity;
    return in;
  }

  // The start as the switch runs it, timed; B serves once it answers.
  std::optional<hosting::Started> start(Laps& laps, ListenerSink& sink) {
    auto started =
        platform::async::block_on(hosting::start_hosting(inputs(), sink, laps.observer())).value();
    if (!started) {
      fmt::print(stderr, "hosting start failed: {}\n", started.error().to_string());
      return std::nullopt;
    }
    return std::move(*started);
  }

  // Hosting off as the switch turns it off, and the engine seen gone.
  static bool stop(hosting::Started started) {
    const auto engine = started.node->node.engine_port.value_or(0);
    platform::async::block_on(hosting::stop_running_node(std::move(started.node))).value();
    return bench::engine_port_closed(engine);
  }

  std::string profile() const { return model.manifest.derive_profile_id(); }
  fs::path dir() const { return home.path() / "node-b"; }
  std::optional<fs::path> model_file() const {
    for (const auto& e : fs::recursive_directory_iterator(dir()))
      if (e.is_regular_file() && e.path().extension() == ".gguf") return e.path();
    return std::nullopt;
  }

  corvane_eligibility::testsupport::TestHub dev_hub;
  ts::TempDir home{"hosting-bench"};
  ts::IoRunner io;
  ts::Model model = ts::tiny_model("org/tiny-hosting");
  std::unique_ptr<testbed::relay::RelayServer> relay;
  std::unique_ptr<ts::ModelHub> models;
  std::unique_ptr<testbed::hub::HubService> hub;
  corvane_desktop::common::IdentityCache identity;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry =
      corvane_telemetry::Telemetry::memory().first;
};

// Node A: its own key, the lease the hub would give it for B's profile.
struct AskA {
  platform::crypto::Ed25519SigningKey key;
  std::string peer, installation;
};

// B refuses a request id it has served already: each request gets its own.
corvane_gateway::NormalizedRequest chat(std::string profile, std::string lease) {
  static int count = 0;
  return ts::greedy_chat(fmt::format("bench-{}", ++count), std::move(profile), std::move(lease),
                         true);
}

struct Served {
  Clock::time_point opened;  // the dial done and the request taken: its stream is open
  Clock::time_point first;   // the first token event reached A
};

// A dials B's listener and asks for a short completion.
std::optional<Served> first_token_at_a(HostB& b, const std::string& listener, const AskA& a,
                                       const std::string& b_peer) {
  const auto port = ts::udp_port_of(listener);
  auto l = corvane_eligibility::testsupport::TestHub::sample_lease(
      platform::codec::format_rfc3339_seconds(std::chrono::system_clock::now()));
  l.peer_id = a.peer;
  l.installation_id = a.installation;
  l.model_profile_id = b.profile();
  const std::string lease = b.dev_hub.issue_lease(l);
  std::optional<Clock::time_point> first;
  corvane_node::remote::RemoteExecutor direct(
      {fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", port, b_peer), b_peer}, a.key);
  auto stream = platform::async::block_on(direct.execute(chat(b.profile(), lease))).value();
  const auto opened = Clock::now();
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
  if (!first) return std::nullopt;
  return Served{opened, *first};
}

struct Round {
  double start_ms;  // start_hosting until it answers
  double open_ms;   // then until A's request stream is open
  double token_ms;  // then until A's first token event
  double again_ms;  // a second request, from its dial to its first token
  Laps laps;
};

std::optional<Round> start_round(HostB& b, const AskA& a, const std::string& b_peer) {
  Round round{};
  ListenerSink sink;
  const auto t0 = Clock::now();
  auto started = b.start(round.laps, sink);
  const auto t1 = Clock::now();
  if (!started) return std::nullopt;
  auto served = first_token_at_a(b, sink.addr, a, b_peer);
  const auto t2 = Clock::now();
  auto again = served ? first_token_at_a(b, sink.addr, a, b_peer) : std::nullopt;
  if (!HostB::stop(std::move(*started)) || !served || !again) return std::nullopt;
  round.start_ms = ms_between(t0, t1);
  round.open_ms = ms_between(t1, served->opened);
  round.token_ms = ms_between(served->opened, served->first);
  round.again_ms = ms_between(t2, again->first);
  return round;
}

void report(const std::vector<double>& engine_ms, const std::vector<double>& engine_token_ms,
            const std::vector<Round>& rounds) {
  std::vector<double> start_ms, open_ms, token_ms, again_ms, total_ms, ratio, overhead, node_over;
  std::array<std::vector<double>, hosting::kStartSteps> step_ms, step_share;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const auto& h = rounds[r];
    start_ms.push_back(h.start_ms);
    open_ms.push_back(h.open_ms);
    token_ms.push_back(h.token_ms);
    again_ms.push_back(h.again_ms);
    const double total = h.start_ms + h.open_ms + h.token_ms;
    total_ms.push_back(total);
    ratio.push_back(total / engine_token_ms[r]);
    overhead.push_back(total - engine_token_ms[r]);
    for (std::size_t s = 0; s < hosting::kStartSteps; ++s) {
      step_ms[s].push_back(h.laps.ms()[s]);
      step_share[s].push_back(100.0 * h.laps.ms()[s] / h.start_ms);
    }
    node_over.push_back(h.laps.ms()[static_cast<std::size_t>(StartStep::node)] - engine_ms[r]);
  }
  auto row = [](std::string_view what, Range r) {
    fmt::print("  {:<46} median {:8.1f} ms  (range {:.1f} .. {:.1f})\n", what, r.median, r.lo,
               r.hi);
  };
  fmt::print(
      "hosting: {} rounds, tiny model already in the data directory, engine as the node starts "
      "it\n",
      kRounds);
  row("start_engine alone, until ready:", range_of(engine_ms));
  row("  and until its first token of the same ask:", range_of(engine_token_ms));
  row("start_hosting until it answers:", range_of(start_ms));
  row("then A dials, B takes the request:", range_of(open_ms));
  row("then the first token reaches A:", range_of(token_ms));
  row("hosting on to first served remote token:", range_of(total_ms));
  const auto q = range_of(ratio);
  fmt::print(
      "  ratio (hosting on to first remote token / engine alone to its first token): {:.3f} .. "
      "{:.3f} "
      "(median {:.3f})\n",
      q.lo, q.hi, q.median);
  row("overhead over the engine alone:", range_of(overhead));
  row("a second request, dial to first token:", range_of(again_ms));
  fmt::print("steps of the start, as its observer saw them (share of start_hosting):\n");
  for (std::size_t s = 0; s < hosting::kStartSteps; ++s) {
    const auto m = range_of(step_ms[s]);
    const auto share = range_of(step_share[s]);
    fmt::print(
        "  {:<12} median {:8.2f} ms  {:5.1f} %  (range {:.2f} .. {:.2f} ms, {:.1f} .. {:.1f} %)\n",
        hosting::step_name(static_cast<StartStep>(s)), m.median, share.median, m.lo, m.hi, share.lo,
        share.hi);
  }
  row("node step over the engine alone:", range_of(node_over));
}

int run() {
  HostB b;
  if (!b.open()) {
    fmt::print(stderr, "node B could not be set up\n");
    return 1;
  }
  auto b_identity = b.identity.get(b.dir(), *b.telemetry);
  if (!b_identity) return 1;
  const auto b_key = platform::crypto::Ed25519SigningKey::from_seed(b_identity->seed_bytes());
  const auto b_peer = corvane_identity::installation::peer_id_for(b_key.public_key());
  const auto a_key = bench::key_of(0xA1);
  const AskA a{a_key, corvane_identity::installation::peer_id_for(a_key.public_key()),
               corvane_identity::installation::installation_id_for(a_key.public_key())};

  // The download, not counted: the rounds find the model in B's data directory.
  {
    Laps warm_laps;
    ListenerSink warm_sink;
    auto warm = b.start(warm_laps, warm_sink);
    if (!warm || !HostB::stop(std::move(*warm))) {
      fmt::print(stderr, "first hosting start failed\n");
      return 1;
    }
  }
  const auto model = b.model_file();
  if (!model) return 1;
  // The engine as the node starts it: the CPU program, the default thread count and context.
  auto spec = corvane_node::engine::EngineSpec::defaults();
  spec.binary = bench::engine_program();
  spec.model = *model;
  spec.ctx_size = corvane_node::texts::kEngineContext;

  std::vector<double> engine_ms, engine_token_ms;
  std::vector<Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    // The engine alone and the start take turns going first: the drift of this shared machine's
    // load falls on both.
    std::optional<bench::EngineTimes> e;
    std::optional<Round> h;
    if (r % 2 == 0) {
      e = bench::timed_engine_start(spec, chat(b.profile(), {}));
      if (e) h = start_round(b, a, b_peer);
    } else {
      h = start_round(b, a, b_peer);
      if (h) e = bench::timed_engine_start(spec, chat(b.profile(), {}));
    }
    if (!e || !e->first_token_ms || !h) {
      fmt::print(stderr, "round {} failed\n", r);
      return 1;
    }
    engine_ms.push_back(e->ready_ms);
    engine_token_ms.push_back(*e->first_token_ms);
    rounds.push_back(std::move(*h));
  }
  report(engine_ms, engine_token_ms, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return bench::for_each_worker_count(argv, [] {
    // OpenSSL is set up before the first TLS use; the run time's threads end before its clean-up.
    if (!platform::http::Client::builder().build()) return 1;
    const int status = run();
    platform::async::Runtime::shared().shutdown();
    return status;
  });
}
