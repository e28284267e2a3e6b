// (a) A streamed greedy chat completion of up to 128 tokens through node A's loopback gateway,
// whose executor is the remote executor for node B (direct QUIC), against (b) the same
// completion on B's own gateway, alternating in one run: the tokens/s ratio a/b and the
// first-token latency a adds. Then a first request of a fresh remote executor (the dial
// included) against the second one on the session the first put back into the pool.
// Five runs; each prints its medians, then the range over the five.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bench/common/chat_stream.hpp"
#include "bench/common/quic_floor.hpp"
#include "bench/common/served_lease.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/switches.hpp"
#include "bench/common/tiny_engine.hpp"
#include "corvane_gateway/http.hpp"
#include "corvane_node/remote.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "platform/http/sse.hpp"
#include "testsupport/corvane_node/leased_remote.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace corvane_node::testing::serving_peers;
using boost::asio::awaitable;
using corvane_node::remote::RemoteExecutor;
using corvane_node::remote::RemotePeer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTokens = 128;
const int kRuns = bench::full_or_short(5, 1);
const int kRounds = bench::full_or_short(21, 2);
const int kDialRounds = bench::full_or_short(9, 1);
const std::string kProfile = "cvp1:" + std::string(64, '1');
const std::string kContent = "hello";

using Run = bench::StreamRun;
using bench::median;
using bench::ms;

awaitable<Run> through_gateway(platform::http::Client client, std::uint16_t port) {
  return bench::through_gateway(std::move(client), port, kProfile, kContent, kTokens);
}

// One request on the remote executor itself: from execute to the first token and to the end.
awaitable<Run> on_executor(RemoteExecutor& executor, std::string id, std::string lease) {
  corvane_gateway::NormalizedRequest r;
  r.request_id = std::move(id);
  r.model = kProfile;
  r.messages = {{"user", kContent}};
  r.temperature = 0;
  r.top_k = 1;
  r.max_tokens = kTokens;
  r.deadline_ms = 60000;
  r.stream = true;
  r.capability_token = std::move(lease);
  const auto t0 = Clock::now();
  auto stream = co_await executor.execute(std::move(r));
  if (!stream) co_return Run{};
  std::optional<Clock::time_point> first;
  std::uint32_t tokens = 0;
  bool done = false;
  while (auto e = co_await (*stream)->next()) {
    if (std::holds_alternative<corvane_gateway::TokenEvent>(*e) && !first) first = Clock::now();
    if (const auto* u = std::get_if<corvane_gateway::UsageEvent>(&*e))
      tokens = u->completion_tokens;
    if (std::holds_alternative<corvane_gateway::DoneEvent>(*e)) done = true;
  }
  const auto end = Clock::now();
  if (!first || !done || tokens == 0) co_return Run{};
  co_return Run{true, ms(*first - t0), tokens / std::chrono::duration<double>(end - t0).count(),
                tokens};
}

template <class T>
std::optional<T> block(awaitable<T> op) {
  auto r = platform::async::block_on(std::move(op));
  if (!r) return std::nullopt;
  return std::move(*r);
}

using bench::Range;

// The host may hold two sessions of one peer: each dropped one must have ended there before the
// next is dialed.
bool session_ended(const Host& host, std::size_t count) {
  const auto until = Clock::now() + 120s;
  while (host.count_logged("serving.session_ended") < count) {
    if (Clock::now() > until) {
      fmt::print(stderr, "the host did not end session {}\n", count);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A receipt's signatures at the end of a reply, bare: B signs it, then A countersigns it, before
// A's gateway ends the client's stream (over this direct session A does not check B's signature
// again: the handshake proved B); median of 200, in ms.
double receipt_signatures_ms(const Peer& server, const Peer& requester) {
  const std::vector<std::uint8_t> body(512, 0x5a);  // about a receipt's signed bytes
  std::vector<double> times;
  for (int i = 0; i < bench::full_or_short(200, 5); ++i) {
    const auto t = Clock::now();
    const auto by_server = server.key.sign(body);
    const auto by_requester = requester.key.sign(body);
    times.push_back(ms(Clock::now() - t));
    if (by_requester == by_server) std::exit(1);
  }
  return median(times);
}

int run_bench() {
  auto tiny = bench::TinyEngine::start(kProfile);
  if (!tiny) return 1;
  const auto& local = tiny->executor;
  const auto& profiles = tiny->profiles;
  const auto ex = platform::async::Runtime::shared().executor();

  // Node B: its own gateway on its engine, and serving peers from the same engine.
  auto gateway_b = corvane_gateway::http::Gateway::bind(ex, "127.0.0.1", 0, {local, profiles});
  if (!gateway_b) return 1;
  gateway_b->start();
  Host host(1, kProfile, local);
  if (!block(host.start()).value_or(false)) return 1;
  const RemotePeer b{host.listen_addr, host.peer.peer_id};
  auto client = platform::http::Client::builder().timeout(120s).build().value();
  Peer a(2);
  bench::ServedLease lease(a, kProfile);

  std::size_t sessions = 0;  // sessions the host has seen end
  // The floor: B's own reply with one bare loopback QUIC round trip and the receipt's bare
  // signatures (each measured apart) added, the least a request, its last token crossing to A
  // and its receipt can cost.
  const double rtt_ms = bench::quic_round_trip_ms(1024, bench::full_or_short(200, 5));
  const double signatures_ms = receipt_signatures_ms(host.peer, a);
  Range ratio, added, rate_a, rate_b, first_ttft, pooled_ttft, saved, floor;
  std::uint32_t tokens = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Node A: a gateway whose executor is the remote executor for B, its lease kept fresh.
    // Without peer metrics the session goes back to the pool as soon as a stream ends, so
    // every round after the first runs on the pooled session.
    std::vector<double> ratios, adds, ra, rb;
    std::uint64_t streamed = 0;
    bench::Spent a_spent, b_spent;
    {
      auto remote = std::make_shared<RemoteExecutor>(b, a.key);
      auto gateway_a = corvane_gateway::http::Gateway::bind(
          ex, "127.0.0.1", 0,
          {std::make_shared<corvane_node::testing::LeasedRemote>(
               remote, [&lease] { return std::optional<std::string>(lease.get()); }),
           profiles});
      if (!gateway_a) return 1;
      gateway_a->start();
      if (!block(through_gateway(client, gateway_a->port())).value_or(Run{}).ok) {
        fmt::print(stderr, "the first request through A failed\n");
        bench::print_host_endings(host);
        return 1;
      }
      for (int r = 0; r < kRounds; ++r) {
        (void)lease.get();  // renewed here, not in a timed request
        // A B, then B A: the load of this shared machine drifts less into either side.
        std::optional<Run> x, y;
        auto via_a = [&] {
          const auto s0 = bench::spent_so_far();
          x = block(through_gateway(client, gateway_a->port()));
          a_spent += bench::spent_so_far() - s0;
        };
        auto on_b = [&] {
          const auto s0 = bench::spent_so_far();
          y = block(through_gateway(client, gateway_b->port()));
          b_spent += bench::spent_so_far() - s0;
        };
        if (r % 2 == 0) {
          via_a();
          on_b();
        } else {
          on_b();
          via_a();
        }
        if (!x || !x->ok || !y || !y->ok || x->tokens != y->tokens) {
          fmt::print(stderr, "run {} round {}: a stream failed or the two sides disagree\n", run,
                     r);
          bench::print_host_endings(host);
          return 1;
        }
        tokens = x->tokens;
        streamed += x->tokens;
        ratios.push_back(x->tokens_per_s / y->tokens_per_s);
        adds.push_back(x->ttft_ms - y->ttft_ms);
        ra.push_back(x->tokens_per_s);
        rb.push_back(y->tokens_per_s);
      }
      (void)platform::async::block_on(gateway_a->shutdown(5s));
    }  // A's gateway and executor go, and the pooled session with them
    if (!session_ended(host, ++sessions)) return 1;

    // A fresh executor per round: its first request dials, its second takes the pooled session.
    std::vector<double> firsts, seconds;
    for (int r = 0; r < kDialRounds; ++r) {
      std::optional<RemoteExecutor> fresh(std::in_place, b, a.key);
      const auto held = lease.get();
      auto one = block(on_executor(*fresh, fmt::format("pool-{}-{}-1", run, r), held));
      auto two = block(on_executor(*fresh, fmt::format("pool-{}-{}-2", run, r), held));
      if (!one || !one->ok || !two || !two->ok || !fresh->last_dial_attempts().empty()) {
        fmt::print(stderr, "run {} pool round {} failed\n", run, r);
        bench::print_host_endings(host);
        return 1;
      }
      fresh.reset();
      if (!session_ended(host, ++sessions)) return 1;
      firsts.push_back(one->ttft_ms);
      seconds.push_back(two->ttft_ms);
    }
    const double m_ratio = median(ratios), m_added = median(adds);
    const double m_first = median(firsts), m_pooled = median(seconds);
    const double b_ms = 1000.0 * tokens / median(rb), a_ms = 1000.0 * tokens / median(ra);
    fmt::print(
        "run {}: A via B {:.0f} tokens/s (reply {:.2f} ms), B itself {:.0f} tokens/s (reply "
        "{:.2f} ms), ratio {:.3f}, added {:.2f} ms to the reply and {:.2f} ms to the first "
        "token; first request (dial) first token {:.2f} ms, pooled {:.2f} ms; threads put to "
        "sleep per token: A via B {:.2f}, B itself {:.2f}; this process's CPU per token (both "
        "nodes and the client): A via B {:.1f} us, B itself {:.1f} us\n",
        run + 1, median(ra), a_ms, median(rb), b_ms, m_ratio, a_ms - b_ms, m_added, m_first,
        m_pooled, static_cast<double>(a_spent.sleeps) / static_cast<double>(streamed),
        static_cast<double>(b_spent.sleeps) / static_cast<double>(streamed),
        a_spent.cpu_us / static_cast<double>(streamed),
        b_spent.cpu_us / static_cast<double>(streamed));
    floor.add(b_ms / (b_ms + rtt_ms + signatures_ms));
    std::fflush(stdout);
    ratio.add(m_ratio);
    added.add(m_added);
    rate_a.add(median(ra));
    rate_b.add(median(rb));
    first_ttft.add(m_first);
    pooled_ttft.add(m_pooled);
    saved.add(m_first - m_pooled);
  }
  fmt::print(
      "remote: {} greedy tokens of {} max; {} runs of {} alternating rounds (medians), "
      "ranges over the runs\n",
      tokens, kTokens, kRuns, kRounds);
  fmt::print("  B's own gateway:             {:.0f} .. {:.0f} tokens/s\n", rate_b.lo, rate_b.hi);
  fmt::print("  A's gateway served by B:     {:.0f} .. {:.0f} tokens/s\n", rate_a.lo, rate_a.hi);
  fmt::print(
      "  ratio tokens/s (A / B):      {:.3f} .. {:.3f} (target >= 0.95{}; floor {:.3f} .. {:.3f}: "
      "B's reply plus one bare loopback QUIC round trip of {:.3f} ms and the receipt's bare "
      "signature and countersignature, {:.3f} ms)\n",
      ratio.lo, ratio.hi, ratio.lo >= 0.95 ? ", met" : ", not met", floor.lo, floor.hi, rtt_ms,
      signatures_ms);
  fmt::print(
      "  added first-token latency:   {:.2f} .. {:.2f} ms (target < 1 ms{}; floor {:.3f} ms, one "
      "bare loopback QUIC round trip)\n",
      added.lo, added.hi, added.hi < 1.0 ? ", met" : ", not met", rtt_ms);
  fmt::print("  first request, dial included: first token {:.2f} .. {:.2f} ms\n", first_ttft.lo,
             first_ttft.hi);
  fmt::print(
      "  second, pooled session:       first token {:.2f} .. {:.2f} ms (saves {:.2f} .. "
      "{:.2f} ms)\n",
      pooled_ttft.lo, pooled_ttft.hi, saved.lo, saved.hi);
  (void)platform::async::block_on(gateway_b->shutdown(5s));
  host.stop_tx->send(true);
  (void)host.loop.join_blocking();
  return 0;
}

}  // namespace

int main() {
  return run_bench();
}
