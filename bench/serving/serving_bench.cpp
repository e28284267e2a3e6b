// (a) A greedy completion of up to 128 tokens served to a peer over a direct QUIC session,
// against (b) the same completion through the loopback gateway, on one engine and model,
// alternating in one run: the tokens/s ratio a/b and the first-token latency a adds. Then eight
// peer sessions streaming at once with sixteen more queued behind them, the queued ones with
// lease weights 1, 2, 4 and 8 and shorter replies: the order and times in which they are let in
// and complete once the eight leave. Last, a leased request's first token beside the sixteen
// sessions of the hostile table, against the idle node, and the serving process's RSS.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/chat_stream.hpp"
#include "bench/common/quic_floor.hpp"
#include "bench/common/served_lease.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/switches.hpp"
#include "bench/common/tiny_engine.hpp"
#include "corvane_gateway/http.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "platform/http/client.hpp"
#include "platform/http/sse.hpp"
#include "testsupport/corvane_node/hostile_peers.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"
#include "testsupport/corvane_node/testbed_relay.hpp"

namespace {

namespace json = boost::json;
namespace msg = corvane_transport::message;
using namespace std::chrono_literals;
using namespace corvane_node::testing::serving_peers;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTokens = 128;
const int kRounds = bench::full_or_short(21, 2);
const int kRuns = bench::full_or_short(5, 1);
// Replies of the queue part: short enough that the queue drains within its 10 s wait limit.
constexpr std::uint32_t kQueuedTokens = 16;
const std::string kProfile = "cvp1:" + std::string(64, '1');
const std::string kContent = "hello";

using Run = bench::StreamRun;
using bench::median;
using bench::ms;

awaitable<Run> through_gateway(platform::http::Client client, std::uint16_t port) {
  return bench::through_gateway(std::move(client), port, kProfile, kContent, kTokens);
}

// The same over a peer session: request sent, token_delta frames, usage, completed.
awaitable<Run> over_quic(Libp2pSession& session, std::string id, std::string lease) {
  msg::WireMessage m{request(std::move(id), kProfile, std::move(lease), kContent, kTokens)};
  const auto t0 = Clock::now();
  if (!co_await session.send(m, 30s)) co_return Run{};
  auto out = co_await collect(session);
  const auto end = Clock::now();
  if (!out.completed || out.token_times.empty() || !out.usage) co_return Run{};
  msg::WireMessage ack{msg::ReceiptAck{out.completed->request_id}};
  (void)co_await session.send(ack, 30s);
  co_return Run{true, ms(out.token_times.front() - t0),
                out.usage->completion_tokens / std::chrono::duration<double>(end - t0).count(),
                out.usage->completion_tokens};
}

template <class T>
std::optional<T> block(awaitable<T> op) {
  auto r = platform::async::block_on(std::move(op));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The resident set of this process in KiB, from /proc/self/status ("VmRSS" or "VmHWM").
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The first-token time of one short leased request on `session`, from its send.
awaitable<std::optional<double>> first_token_ms(Libp2pSession& session, std::string id,
                                                std::string lease) {
  msg::WireMessage m{request(std::move(id), kProfile, std::move(lease), kContent, kQueuedTokens)};
  const auto t0 = Clock::now();
  if (!co_await session.send(m, 30s)) co_return std::nullopt;
  auto out = co_await collect(session);
  if (!out.completed || out.token_times.empty()) co_return std::nullopt;
  msg::WireMessage ack{msg::ReceiptAck{out.completed->request_id}};
  (void)co_await session.send(ack, 30s);
  co_return ms(out.token_times.front() - t0);
}

const int kHostileRuns = bench::full_or_short(5, 1);
const int kHostileRounds = bench::full_or_short(15, 2);

// (c) A leased request's first token on a node that the sixteen sessions of the hostile table
// hit (silent, acking, pinging, trickling, an oversize length, garbage, a free JSON flood, many
// connections of one key, another peer's lease over a circuit), against the same request on an
// idle node beside it on the same engine, the two back to back in each round while the attack
// goes on (each hostile session starts over once the node ended it); five runs, each the median
// of its rounds' ratios. The hostile peers and both nodes share this process, so the ratio shows
// what the attack does to the attacked node's serving, not the machine's load.
bool hostile_figure(Host& host, const corvane_node::serving::RelaySlot& slot,
                    std::shared_ptr<corvane_gateway::InferenceExecutor> executor) {
  namespace hostile = corvane_node::testing::hostile;
  corvane_node::testing::TestbedRelay relay;
  auto relay_addr = corvane_transport::multiaddr::parse(relay.server->multiaddr());
  if (!relay_addr) return false;
  auto reservation = block(corvane_transport::relay_client::reserve(
      host.peer.key, *relay_addr, relay.tickets_for(host.peer)->ticket_source(), 10s,
      platform::async::Runtime::shared().executor()));
  if (!reservation || !*reservation) {
    fmt::print(stderr, "no relay reservation for the circuit row\n");
    return false;
  }
  (void)platform::async::block_on(slot.put(std::move(**reservation)));
  Host idle_host(3, kProfile, std::move(executor));
  if (!block(idle_host.start()).value_or(false)) return false;

  Peer owner(200);
  const hostile::Target target{
      .dial = [&host](Peer& p) { return host.dial(p); },
      .dial_circuit = [&relay, &host](Peer& p) { return relay.dial_circuit(p, host.peer); },
      .profile = kProfile,
      .borrowed_lease = lease_for(owner, kProfile),
  };
  const long rss_before = status_kib("VmRSS");
  std::vector<double> ratios;
  bool ok = true;
  for (int run = 0; run < kHostileRuns && ok; ++run) {
    Peer requester(static_cast<std::uint8_t>(201 + run));
    bench::ServedLease lease(requester, kProfile);
    auto attacked = block(host.dial(requester));
    auto idle = block(idle_host.dial(requester));
    if (!attacked || !*attacked || !idle || !*idle) return false;
    // Each served once before the attack starts: a session's first request has a bound of its
    // own, and a loaded machine can take that long to launch the sixteen.
    const auto warm = fmt::format("hostile-{}-warm", run);
    if (!block(first_token_ms(**idle, warm + "-idle", lease.get())).value_or(std::nullopt) ||
        !block(first_token_ms(**attacked, warm + "-hit", lease.get())).value_or(std::nullopt)) {
      fmt::print(stderr, "the leased request failed before hostile run {}\n", run);
      bench::print_host_endings(idle_host);
      bench::print_host_endings(host);
      return false;
    }
    std::atomic<bool> again{true};
    auto launched =
        hostile::launch_all(target, true, static_cast<std::uint8_t>(10 + run * 20), &again);
    std::this_thread::sleep_for(2s);  // they have settled in
    std::vector<double> hit_ms, idle_ms, pair_ratios;
    for (int r = 0; r < kHostileRounds && ok; ++r) {
      const auto id = fmt::format("hostile-{}-{}", run, r);
      const auto held = lease.get();
      // The order alternates too, so neither side always goes first.
      std::optional<double> a, b;
      if (r % 2 == 0) {
        b = block(first_token_ms(**idle, id + "-idle", held)).value_or(std::nullopt);
        a = block(first_token_ms(**attacked, id + "-hit", held)).value_or(std::nullopt);
      } else {
        a = block(first_token_ms(**attacked, id + "-hit", held)).value_or(std::nullopt);
        b = block(first_token_ms(**idle, id + "-idle", held)).value_or(std::nullopt);
      }
      ok = a && b;
      if (ok) {
        hit_ms.push_back(*a);
        idle_ms.push_back(*b);
        pair_ratios.push_back(*a / *b);
      }
    }
    again = false;
    std::size_t sessions = 0, ended = 0;
    for (auto& l : launched) {
      auto e = l.task.join_blocking();
      sessions += *l.rounds;
      if (e && e->ended && !e->served) ++ended;
    }
    if (!ok) {
      fmt::print(stderr, "the leased request failed in hostile run {}\n", run);
      bench::print_host_endings(idle_host);
      bench::print_host_endings(host);
      break;
    }
    const double ratio = median(pair_ratios);
    ratios.push_back(ratio);
    fmt::print(
        "  hostile run {}: first token on the idle node {:.2f} ms, on the node {} hostile "
        "sessions hit {:.2f} ms, ratio {:.3f}; {} hostile sessions in all, the last {} "
        "ended by the node and none served\n",
        run, median(idle_ms), launched.size(), median(hit_ms), ratio, sessions, ended);
  }
  const long rss_after = status_kib("VmRSS");
  idle_host.stop_tx->send(true);
  (void)idle_host.loop.join_blocking();
  (void)platform::async::block_on(slot.put(std::nullopt));
  if (!ok) return false;
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print(
      "  leased first token, attacked node / idle node, median of {} paired rounds: "
      "range {:.3f} .. {:.3f} over {} runs (target <= 1.2)\n",
      kHostileRounds, *lo, *hi, kHostileRuns);
  fmt::print(
      "  RSS of the serving process (both nodes and the hostile peers): before {} KiB, "
      "after {} KiB, peak {} KiB\n",
      rss_before, rss_after, status_kib("VmHWM"));
  return true;
}

struct Queued {
  int weight = 1;
  bool completed = false;
  std::string refusal;
  double admitted_ms = 0.0;
  double done_ms = 0.0;
};

int run_bench() {
  auto tiny = bench::TinyEngine::start(kProfile);
  if (!tiny) return 1;
  const auto& executor = tiny->executor;
  const auto& profiles = tiny->profiles;
  auto gateway = corvane_gateway::http::Gateway::bind(platform::async::Runtime::shared().executor(),
                                                      "127.0.0.1", 0, {executor, profiles});
  if (!gateway) return 1;
  gateway->start();
  auto client = platform::http::Client::builder().timeout(120s).build().value();

  Host host(1, kProfile, executor);
  const auto slot = corvane_node::serving::RelaySlot::empty();
  if (!block(host.start(slot)).value_or(false)) return 1;
  Peer requester(2);
  bench::ServedLease lease(requester, kProfile);

  // Five runs of alternating rounds, each printed with its split, then the ranges over the runs
  // against the targets and the floor: one bare loopback QUIC round trip (measured apart) added
  // to the gateway's own time for the reply. The session is dialed after it: the host gives a
  // session only so long to send its first request.
  const double rtt_ms = bench::quic_round_trip_ms(1024, bench::full_or_short(200, 5));
  auto session = block(host.dial(requester));
  if (!session || !*session) return 1;
  bench::Range ratio_range, added_range, floor_range, quic_range, gw_range;
  std::uint32_t tokens = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> quic_rate, gw_rate, quic_ttft, gw_ttft, ratios, added;
    std::uint64_t streamed = 0;
    bench::Spent quic_spent, gw_spent;
    for (int r = 0; r < kRounds; ++r) {
      const auto held = lease.get();
      const auto s0 = bench::spent_so_far();
      auto a = block(over_quic(**session, fmt::format("bench-{}-{}", run, r), held));
      const auto s1 = bench::spent_so_far();
      auto b = block(through_gateway(client, gateway->port()));
      quic_spent += s1 - s0;
      gw_spent += bench::spent_so_far() - s1;
      if (!a || !a->ok || !b || !b->ok) {
        fmt::print(stderr, "a stream failed in run {} round {}\n", run, r);
        bench::print_host_endings(host);
        return 1;
      }
      if (a->tokens != b->tokens) {
        fmt::print(stderr, "the two sides streamed {} and {} tokens\n", a->tokens, b->tokens);
        return 1;
      }
      tokens = a->tokens;
      streamed += a->tokens;
      quic_rate.push_back(a->tokens_per_s);
      gw_rate.push_back(b->tokens_per_s);
      quic_ttft.push_back(a->ttft_ms);
      gw_ttft.push_back(b->ttft_ms);
      // Each round pairs the two runs back to back, so the per-round figures drift least with
      // the load of this shared machine.
      ratios.push_back(a->tokens_per_s / b->tokens_per_s);
      added.push_back(a->ttft_ms - b->ttft_ms);
    }
    const double gw_ms = 1000.0 * tokens / median(gw_rate);
    const double quic_ms = 1000.0 * tokens / median(quic_rate);
    const double floor = gw_ms / (gw_ms + rtt_ms);
    fmt::print(
        "  run {}: gateway {:.0f} tokens/s (reply {:.2f} ms, first token {:.2f} ms), QUIC {:.0f} "
        "tokens/s (reply {:.2f} ms, first token {:.2f} ms); ratio {:.3f}, added {:.2f} ms to the "
        "reply, {:.2f} ms to the first token; threads put to sleep per token: QUIC {:.2f}, "
        "gateway {:.2f}; this process's CPU per token (node and requester): QUIC {:.1f} us, "
        "gateway {:.1f} us\n",
        run + 1, median(gw_rate), gw_ms, median(gw_ttft), median(quic_rate), quic_ms,
        median(quic_ttft), median(ratios), quic_ms - gw_ms, median(added),
        static_cast<double>(quic_spent.sleeps) / static_cast<double>(streamed),
        static_cast<double>(gw_spent.sleeps) / static_cast<double>(streamed),
        quic_spent.cpu_us / static_cast<double>(streamed),
        gw_spent.cpu_us / static_cast<double>(streamed));
    std::fflush(stdout);
    ratio_range.add(median(ratios));
    added_range.add(median(added));
    floor_range.add(floor);
    quic_range.add(median(quic_rate));
    gw_range.add(median(gw_rate));
  }
  fmt::print("serving: {} greedy tokens of {} max, {} runs of {} alternating rounds (medians)\n",
             tokens, kTokens, kRuns, kRounds);
  fmt::print("  local gateway:      {:.0f} .. {:.0f} tokens/s\n", gw_range.lo, gw_range.hi);
  fmt::print("  peer session, QUIC: {:.0f} .. {:.0f} tokens/s\n", quic_range.lo, quic_range.hi);
  fmt::print(
      "  ratio tokens/s (QUIC / gateway), median of rounds: {:.3f} .. {:.3f} (target >= 0.97{}; "
      "floor {:.3f} .. {:.3f}: the gateway's reply plus one bare loopback QUIC round trip of "
      "{:.3f} ms)\n",
      ratio_range.lo, ratio_range.hi, ratio_range.lo >= 0.97 ? ", met" : ", not met",
      floor_range.lo, floor_range.hi, rtt_ms);
  fmt::print("  added first-token latency, median of rounds: {:.2f} .. {:.2f} ms (target < 5 ms)\n",
             added_range.lo, added_range.hi);

  { auto done = std::move(*session); }  // its slot is free again

  // Eight sessions stream while sixteen more queue, four each of weights 1, 2, 4 and 8 (one
  // session per peer, so the per-peer limit stays out of the picture).
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 24; ++i)
    peers.push_back(std::make_unique<Peer>(static_cast<std::uint8_t>(100 + i)));
  std::vector<Queued> queued(16);
  Clock::time_point t0{};
  auto all = block([&]() -> awaitable<bool> {
    // The eight hold their slots (served once, then idle for their next request) until all
    // sixteen are queued; then they leave at once and the queue alone decides who goes next.
    std::vector<Libp2pSession> holders;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await host.dial(*peers[i]);
      if (!s) co_return false;
      const auto held = lease_for(*peers[i], kProfile);
      auto served =
          co_await ask(*s, request("hold" + std::to_string(i), kProfile, held, kContent, 1));
      if (!served.completed) co_return false;
      holders.push_back(std::move(*s));
    }
    std::vector<platform::async::JoinHandle<void>> tasks;
    std::atomic<int> sent{0};
    for (int i = 8; i < 24; ++i) {
      const int weight = 1 << ((i - 8) % 4);
      auto lease_text =
          lease_for(*peers[i], kProfile, [&](corvane_eligibility::lease::EligibilityLease& l) {
            l.queue_weight = static_cast<std::uint8_t>(weight);
          });
      auto s = co_await host.dial(*peers[i]);
      if (!s) co_return false;
      auto task = [&, i, weight, lease_text,
                   s = std::make_shared<Libp2pSession>(std::move(*s))]() -> awaitable<void> {
        msg::WireMessage m{
            request("q" + std::to_string(i), kProfile, lease_text, kContent, kQueuedTokens)};
        Outcome out;
        if (co_await s->send(m, 30s)) {
          ++sent;
          out = co_await collect(*s);
        }
        auto& q = queued[static_cast<std::size_t>(i - 8)];
        q.weight = weight;
        q.completed = out.completed.has_value();
        if (out.error) q.refusal = out.error->message;
        if (!out.token_times.empty()) q.admitted_ms = ms(out.token_times.front() - t0);
        q.done_ms = ms(Clock::now() - t0);
      };
      tasks.push_back(platform::async::spawn(std::move(task)));
    }
    // All sixteen sent (a loaded machine takes its time), then a moment for the host to read
    // the last and queue it.
    for (auto until = Clock::now() + 60s; sent < 16 && Clock::now() < until;)
      co_await platform::async::sleep_for(10ms);
    co_await platform::async::sleep_for(500ms);
    t0 = Clock::now();
    holders.clear();
    for (auto& t : tasks) (void)co_await t.join();
    co_return true;
  }());
  if (!all || !*all) {
    fmt::print(stderr, "the queued sessions could not be run\n");
    return 1;
  }
  std::sort(queued.begin(), queued.end(), [](const Queued& a, const Queued& b) {
    return a.completed != b.completed ? a.completed : a.done_ms < b.done_ms;
  });
  fmt::print(
      "  8 admitted + 16 queued sessions ({} tokens each); once the 8 leave, in completion order "
      "(times from then):\n",
      kQueuedTokens);
  for (const auto& q : queued) {
    if (q.completed) {
      fmt::print("    weight {}: first token {:.0f} ms, done {:.0f} ms\n", q.weight, q.admitted_ms,
                 q.done_ms);
    } else {
      fmt::print("    weight {}: refused {}\n", q.weight, q.refusal);
    }
  }
  if (!hostile_figure(host, slot, executor)) return 1;

  (void)platform::async::block_on(gateway->shutdown(5s));
  host.stop_tx->send(true);
  (void)host.loop.join_blocking();
  return 0;
}

}  // namespace

int main() {
  // OpenSSL is set up before the shared run time exists (its clean-up at exit must come after
  // the run time's workers are gone).
  if (!platform::http::Client::builder().build()) return 1;
  return run_bench();
}
