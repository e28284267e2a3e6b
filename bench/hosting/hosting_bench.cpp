// Milliseconds from turning hosting on (set_hosting_inner, the real switch) to the first token a
// remote peer is served over direct QUIC, against start_engine alone on the same model file and
// engine settings in the same run. Then the same start taken step by step: the public calls the
// switch makes, in its order, each timed, so each step's share of the whole shows; that start
// serves the peer too, and the real switch turns it off. Five rounds per size of the run time;
// each round turns hosting off and waits for the engine to be gone before the next. The first
// switch, not counted, downloads the model into node B's data directory; the rounds find it there.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/common/peer_bench.hpp"
#include "bench/common/tiny_engine.hpp"
#include "bench/common/worker_runs.hpp"
#include "corvane_desktop/catalogue_commands.hpp"
#include "corvane_desktop/hardware.hpp"
#include "corvane_desktop/hosting_fixture.hpp"
#include "corvane_desktop/presence.hpp"
#include "corvane_desktop/relay_supervision.hpp"
#include "corvane_desktop/serving_listener.hpp"
#include "corvane_desktop/settings_files.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_node/verifydrafts/composed.hpp"
#include "corvane_store/store.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "platform/async/blocking.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/http/client.hpp"
#include "testbed/relay/relay_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = corvane_desktop::app;
namespace serving = corvane_node::serving;
using boost::asio::awaitable;
using platform::async::watch;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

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

// The steps of a hosting start, in the switch's order.
enum Step : std::size_t {
  kEntry,
  kEngineCheck,
  kProfile,
  kModelEnsure,
  kNodeStart,
  kAssistant,
  kHardware,
  kChannels,
  kListener,
  kRelaySupervision,
  kFamily,
  kServingLoop,
  kHubClient,
  kHubTask,
  kRunningRecord,
  kAutostart,
  kSideServing,
  kSteps
};
constexpr std::array<std::string_view, kSteps> kStepNames{"entry (switch lock, inputs)",
                                                          "engine program check",
                                                          "profile (catalogue fetch)",
                                                          "model ensure (store, hash check)",
                                                          "node start (engine, gateway)",
                                                          "assistant plane",
                                                          "hardware facts",
                                                          "shared channels, identity",
                                                          "serving listener bind",
                                                          "relay supervision",
                                                          "family composition",
                                                          "serving loop, lease policy",
                                                          "hub client",
                                                          "hub task",
                                                          "running record",
                                                          "autostart records",
                                                          "cloud side-serving"};

class Laps {
 public:
  void lap(Step step) {
    const auto now = Clock::now();
    ms_[step] += ms_between(last_, now);
    last_ = now;
  }
  const std::array<double, kSteps>& ms() const { return ms_; }
  double total() const {
    double sum = 0;
    for (double m : ms_) sum += m;
    return sum;
  }
  bool node_retried = false;  // the first node start failed (port 11435 taken) and it ran again

 private:
  Clock::time_point last_ = Clock::now();
  std::array<double, kSteps> ms_{};
};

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
    auto started =
        testbed::relay::RelayServer::start(platform::async::Runtime::shared().executor(), options);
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
  std::expected<Laps, std::string> stepwise_on();
  void close() { TearDown(); }
  std::string profile() const { return model.manifest.derive_profile_id(); }
  fs::path dir() const { return data_dir; }
  bool hosting_now() { return hosting(); }
  std::uint16_t engine_port() {
    return with_inner([](app::Inner& i) { return i.running_node->node.engine_port.value_or(0); });
  }
  std::string listen_addr() {
    return with_inner([](app::Inner& i) { return i.listen_addr.value_or(""); });
  }
  std::optional<fs::path> model_file() {
    return with_inner([](app::Inner& i) {
      return i.artifact ? std::optional<fs::path>(i.artifact->first) : std::nullopt;
    });
  }
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The switch's start of a local profile, made of the calls it makes in the order it makes them,
// a lap after each step. It leaves the running record in the state as the switch does, so the
// real switch turns it off. A cloud profile, a failed step's clean-up and the log lines are left
// out: the bench hosts its one local profile and stops at the first failure.
awaitable<std::expected<Laps, std::string>> stepwise_start(platform::shell::AppHandle handle,
                                                           std::shared_ptr<app::DesktopState> state,
                                                           app::HostingPlaces places) {
  Laps laps;
  const auto telemetry = state->telemetry;
  app::IdentityCache& identities = *state->identity;
  auto switching = co_await state->hosting_switch.lock();
  fs::path data_dir;
  std::string tracker;
  std::optional<std::string> profile_id, side_profile;
  bool pairing = true, carriage = true;
  {
    auto inner = co_await state->inner.lock();
    if (inner->hosting()) co_return std::unexpected("hosting is on already");
    data_dir = inner->data_dir;
    tracker = inner->tracker;
    profile_id = inner->profile_id;
    side_profile = inner->cloud_side_profile;
    pairing = inner->allow_swarm_pairing;
    carriage = inner->allow_content_carriage;
  }
  laps.lap(kEntry);

  const app::EngineDirs dirs = places.engines ? *places.engines : app::engine_dirs(handle);
  auto engine = app::engine_binary_path(dirs);
  if (!engine || !fs::is_regular_file(*engine)) co_return std::unexpected("no engine program");
  laps.lap(kEngineCheck);

  auto listing =
      co_await app::resolve_profile(tracker, data_dir, telemetry, identities, profile_id);
  if (!listing) co_return std::unexpected(listing.error().to_string());
  laps.lap(kProfile);

  auto manifest = app::local_manifest_of(*listing);
  if (!manifest) co_return std::unexpected(manifest.error().to_string());
  std::pair<fs::path, std::uint64_t> artifact;
  {
    corvane_node::artifact::ArtifactManager manager(
        data_dir, corvane_node::artifact::ArtifactOptions{state->model_hub});
    auto open = [path = data_dir / corvane_desktop::texts::kStoreFile] {
      return corvane_store::Store::open(path);
    };
    auto opened = co_await platform::async::blocking(std::move(open));
    if (!opened) co_return std::unexpected(opened.error().to_string());
    corvane_node::artifact::LockedStore store(std::move(*opened));
    auto path = co_await manager.ensure_artifact(*manifest, store, {});
    if (!path) co_return std::unexpected(path.error().to_string());
    artifact = {*path, fs::file_size(*path)};
  }
  corvane_node::NodeConfig config{
      .tracker = tracker,
      .data_dir = data_dir,
      .profile_id = listing->profile_id,
      .engine_binary = *engine,
      .engine_gpu_binary = app::engine_gpu_binary_path(dirs),
      .engine_model = artifact.first,
      .cloud = std::nullopt,
      .threads = std::nullopt,
      .gateway_port = 11435,
      .mock = false,
  };
  laps.lap(kModelEnsure);

  auto [stop, stop_rx] = watch(false);
  std::optional<corvane_node::NodeHandle> started;
  if (auto first = co_await corvane_node::Node::start(config, stop_rx)) {
    started = std::move(*first);
  } else {
    laps.node_retried = true;
    auto [again, again_rx] = watch(false);
    stop = std::move(again);
    stop_rx = std::move(again_rx);
    config.gateway_port = 0;
    auto second = co_await corvane_node::Node::start(config, stop_rx);
    if (!second) co_return std::unexpected(second.error().to_string());
    started = std::move(*second);
  }
  corvane_node::NodeHandle node = std::move(*started);
  const std::string served = node.profile_id.value_or(listing->profile_id);
  laps.lap(kNodeStart);

  {
    auto spawned = corvane_node::advisory::Plane::spawn(
        data_dir, corvane_node::advisory::LocalGateway{node.gateway_addr.to_string(), served});
    auto inner = co_await state->inner.lock();
    inner->assistant = std::move(spawned.plane);
    inner->assistant_gap = std::move(spawned.gap);
  }
  laps.lap(kAssistant);

  const app::HardwareInfo hardware = co_await app::hardware_of(handle, *state);
  laps.lap(kHardware);

  auto tickets = corvane_node::relay_ticket_cache::RelayTicketCache::create();
  {
    auto inner = co_await state->inner.lock();
    inner->relay_tickets = tickets;
  }
  auto identity = identities.get(data_dir, *telemetry);
  if (!identity) co_return std::unexpected(identity.error().to_string());
  auto [relay_addr_tx, relay_addr_rx] = watch(std::optional<std::string>());
  auto [standing_tx, standing_rx] = watch(std::optional<corvane_tracker_api::Standing>());
  auto [advertised, advertised_rx] = watch(std::vector<std::string>());
  {
    auto inner = co_await state->inner.lock();
    inner->relay_addr_rx = relay_addr_rx;
    inner->standing_rx = std::move(standing_rx);
    inner->remote_pool.reset();
  }
  laps.lap(kChannels);

  auto bind = co_await app::bind_serving_listener(data_dir, telemetry, pairing, identities);
  auto* bound = std::get_if<app::ListenerBind::Bound>(&bind.value);
  if (bound == nullptr || !node.executor)
    co_return std::unexpected("the serving listener did not bind");
  {
    auto inner = co_await state->inner.lock();
    inner->listen_addr = bound->addr;
  }
  laps.lap(kListener);

  advertised.send({bound->addr});
  auto slot = serving::RelaySlot::empty();
  (void)app::spawn_relay_config_supervisor(app::RelayConfigInputs{
      .reservation =
          app::RelayReservationInputs{
              .data_dir = data_dir,
              .listener_addr = bound->addr,
              .slot = slot,
              .advertised = advertised,
              .relay_tickets = tickets,
              .stop = stop_rx,
              .telemetry = telemetry,
              .pause = app::kRelayCheckPause,
              .identity = &identities,
          },
      .relay_addr = relay_addr_rx,
  });
  laps.lap(kRelaySupervision);

  auto composed =
      co_await app::compose_family_serving(data_dir, served, app::HostedModelFile(artifact), dirs,
                                           hardware, node, telemetry, carriage, identities);
  {
    auto inner = co_await state->inner.lock();
    inner->governor_label = composed.status.governor_label;
    inner->family_status = std::make_shared<app::FamilyStatus>(composed.status);
    inner->family_engine = composed.engine;
  }
  laps.lap(kFamily);

  auto policy = serving::LeasePolicy::from_hex(trimmed(corvane_tracker_api::pinned_hub_key()));
  if (!policy) co_return std::unexpected(policy.error().to_string());
  if (composed.serving) {
    auto inbox = serving::ServingInbox::create(std::move(bound->listener), slot);
    (void)platform::async::spawn(corvane_node::verifydrafts::serve_sessions_composed(
        *composed.serving, served, std::move(inbox), *identity, node.executor, telemetry, stop_rx,
        std::move(*policy)));
  } else {
    serving::ServingContext context{served, *identity, node.executor, telemetry,
                                    std::move(*policy)};
    (void)platform::async::spawn(serving::serve_sessions_relayed(
        std::move(context), std::move(bound->listener), slot, stop_rx));
  }
  laps.lap(kServingLoop);

  auto client = co_await app::tracker_client(tracker, data_dir, telemetry, identities);
  if (!client) co_return std::unexpected(client.error().to_string());
  laps.lap(kHubClient);

  auto enrollment = app::make_enrollment_view();
  auto hub_task = app::spawn_hub_presence(app::HubPresenceInputs{
      .runtime_build = manifest->runtime().build_hash.str(),
      .data_dir = data_dir,
      .served_profile_id = served,
      .extra_profile_id = side_profile,
      .client = std::move(*client),
      .advertised = std::move(advertised_rx),
      .stop = stop_rx,
      .enrollment = enrollment,
      .telemetry = telemetry,
      .relay_tickets = tickets,
      .standing = std::move(standing_tx),
      .relay_addr = std::move(relay_addr_tx),
      .pauses = {},
  });
  laps.lap(kHubTask);

  {
    auto inner = co_await state->inner.lock();
    inner->profile_id = served;
    inner->artifact = artifact;
    inner->running_node = std::make_shared<app::RunningNode>(
        app::RunningNode{std::move(node), std::move(stop), std::move(hub_task),
                         std::move(enrollment), std::move(advertised)});
  }
  laps.lap(kRunningRecord);

  auto persist = [&] {
    auto written = app::hosting_autostart_marker_write(data_dir);
    app::hosting_autostart_db_set(data_dir, true);
    return written;
  };
  (void)co_await platform::async::blocking(std::move(persist));
  laps.lap(kAutostart);

  {
    auto inner = co_await state->inner.lock();
    inner->cloud_side_profile.reset();
  }
  if (auto found = co_await app::find_staged_cloud_profile(*state, telemetry))
    (void)co_await app::start_cloud_side_serve(*state, telemetry, *found, stop_rx);
  {
    auto inner = co_await state->inner.lock();
    inner->cloud_label.reset();
  }
  laps.lap(kSideServing);
  co_return laps;
}

std::expected<Laps, std::string> HostB::stepwise_on() {
  auto r = platform::async::block_on(stepwise_start(app, state, places));
  if (!r) return std::unexpected("the run time ended");
  return std::move(*r);
}

// Node A: its own key, the lease the hub would give it for B's profile.
struct AskA {
  platform::crypto::Ed25519SigningKey key;
  std::string peer, installation;
};

// B refuses a request id it has served already: each request gets its own.
corvane_gateway::NormalizedRequest chat(std::string profile, std::string lease) {
  static int count = 0;
  return app::testing::chat(fmt::format("bench-{}", ++count), std::move(profile), std::move(lease),
                            true);
}

struct Served {
  Clock::time_point opened;  // the dial done and the request taken: its stream is open
  Clock::time_point first;   // the first token event reached A
};

// A dials B's listener and asks for a short completion.
std::optional<Served> first_token_at_a(HostB& b, const AskA& a, const std::string& b_peer) {
  const auto port = app::testing::udp_port_of(b.listen_addr());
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

// Hosting off through the real switch, and the engine seen gone.
bool turn_off(HostB& b) {
  const auto engine = b.engine_port();
  return b.turn(false).has_value() && bench::engine_port_closed(engine);
}

struct SwitchRound {
  double switch_ms;  // set_hosting_inner(on) until it answers
  double open_ms;    // then until A's request stream is open
  double token_ms;   // then until A's first token event
  double again_ms;   // a second request, from its dial to its first token
};

std::optional<SwitchRound> switch_round(HostB& b, const AskA& a, const std::string& b_peer) {
  const auto t0 = Clock::now();
  auto on = b.turn(true);
  const auto t1 = Clock::now();
  if (!on) {
    fmt::print(stderr, "hosting on failed: {}\n", on.error());
    return std::nullopt;
  }
  auto served = first_token_at_a(b, a, b_peer);
  if (!served) return std::nullopt;
  const auto t2 = Clock::now();
  auto again = first_token_at_a(b, a, b_peer);
  if (!again || !turn_off(b)) return std::nullopt;
  return SwitchRound{ms_between(t0, t1), ms_between(t1, served->opened),
                     ms_between(served->opened, served->first), ms_between(t2, again->first)};
}

std::optional<Laps> stepwise_round(HostB& b, const AskA& a, const std::string& b_peer) {
  auto laps = b.stepwise_on();
  if (!laps) {
    fmt::print(stderr, "the step-by-step start failed: {}\n", laps.error());
    if (b.hosting_now()) (void)turn_off(b);
    return std::nullopt;
  }
  // The start counts only if it serves as the switch's does.
  if (!first_token_at_a(b, a, b_peer) || !turn_off(b)) return std::nullopt;
  return std::move(*laps);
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
  const auto model = b.model_file();
  if (!model) return 1;
  // The engine as the node starts it: the CPU program, the default thread count and context.
  auto spec = corvane_node::engine::EngineSpec::defaults();
  spec.binary = bench::engine_program();
  spec.model = *model;
  spec.ctx_size = corvane_node::texts::kEngineContext;

  std::vector<double> engine_ms, engine_token_ms, switch_ms, open_ms, token_ms, again_ms, total_ms,
      ratio, overhead, stepwise_ms;
  std::array<std::vector<double>, kSteps> step_ms, step_share;
  int retried = 0;
  for (int r = 0; r < kRounds; ++r) {
    // The switch and its step-by-step copy take turns going first: the drift of this shared
    // machine's load falls on both.
    auto e = bench::timed_engine_start(spec, chat(b.profile(), {}));
    std::optional<SwitchRound> h;
    std::optional<Laps> laps;
    if (r % 2 == 0) {
      h = switch_round(b, a, b_peer);
      if (h) laps = stepwise_round(b, a, b_peer);
    } else {
      laps = stepwise_round(b, a, b_peer);
      if (laps) h = switch_round(b, a, b_peer);
    }
    if (!e || !h || !laps) {
      fmt::print(stderr, "round {} failed\n", r);
      b.close();
      return 1;
    }
    engine_ms.push_back(e->ready_ms);
    engine_token_ms.push_back(*e->first_token_ms);
    switch_ms.push_back(h->switch_ms);
    token_ms.push_back(h->token_ms);
    open_ms.push_back(h->open_ms);
    again_ms.push_back(h->again_ms);
    const double total = h->switch_ms + h->open_ms + h->token_ms;
    total_ms.push_back(total);
    ratio.push_back(total / *e->first_token_ms);
    overhead.push_back(total - *e->first_token_ms);
    stepwise_ms.push_back(laps->total());
    for (std::size_t s = 0; s < kSteps; ++s) {
      step_ms[s].push_back(laps->ms()[s]);
      step_share[s].push_back(100.0 * laps->ms()[s] / laps->total());
    }
    retried += laps->node_retried ? 1 : 0;
  }
  b.close();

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
  row("set_hosting_inner(on) until it answers:", range_of(switch_ms));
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
  fmt::print("steps of the start, the switch's calls one by one in its order:\n");
  for (std::size_t s = 0; s < kSteps; ++s) {
    const auto m = range_of(step_ms[s]);
    const auto share = range_of(step_share[s]);
    fmt::print(
        "  {:<34} median {:8.2f} ms  {:5.1f} %  (range {:.2f} .. {:.2f} ms, {:.1f} .. {:.1f} %)\n",
        kStepNames[s], m.median, share.median, m.lo, m.hi, share.lo, share.hi);
  }
  row("all steps:", range_of(stepwise_ms));
  std::vector<double> node_over;
  for (int r = 0; r < kRounds; ++r) node_over.push_back(step_ms[kNodeStart][r] - engine_ms[r]);
  row("node start over the engine alone:", range_of(node_over));
  if (retried > 0)
    fmt::print("  (in {} of {} rounds port 11435 was taken: the node start ran twice)\n", retried,
               kRounds);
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
