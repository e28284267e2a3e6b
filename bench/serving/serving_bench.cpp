// (a) A greedy completion of up to 128 tokens served to a peer over a direct QUIC session,
// against (b) the same completion through the loopback gateway, on one engine and model,
// alternating in one run: the tokens/s ratio a/b and the first-token latency a adds. Then eight
// peer sessions streaming at once with sixteen more queued behind them, the queued ones with
// lease weights 1, 2, 4 and 8 and shorter replies: the order and times in which they are let in
// and complete once the eight leave.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "bench/common/chat_stream.hpp"
#include "bench/common/tiny_engine.hpp"
#include "corvane_gateway/http.hpp"
#include "corvane_node/testsupport/serving_peers.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "platform/http/client.hpp"
#include "platform/http/sse.hpp"

namespace {

namespace json = boost::json;
namespace msg = corvane_transport::message;
using namespace std::chrono_literals;
using namespace corvane_node::testing::serving_peers;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTokens = 128;
constexpr int kRounds = 21;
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
  if (!block(host.start()).value_or(false)) return 1;
  Peer requester(2);
  auto session = block(host.dial(requester));
  if (!session || !*session) return 1;
  const auto lease = lease_for(requester, kProfile);

  std::vector<double> quic_rate, gw_rate, quic_ttft, gw_ttft, ratios, added;
  std::uint32_t tokens = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto a = block(over_quic(**session, "bench-" + std::to_string(r), lease));
    auto b = block(through_gateway(client, gateway->port()));
    if (!a || !a->ok || !b || !b->ok) {
      fmt::print(stderr, "a stream failed in round {}\n", r);
      return 1;
    }
    if (a->tokens != b->tokens) {
      fmt::print(stderr, "the two sides streamed {} and {} tokens\n", a->tokens, b->tokens);
      return 1;
    }
    tokens = a->tokens;
    quic_rate.push_back(a->tokens_per_s);
    gw_rate.push_back(b->tokens_per_s);
    quic_ttft.push_back(a->ttft_ms);
    gw_ttft.push_back(b->ttft_ms);
    ratios.push_back(a->tokens_per_s / b->tokens_per_s);
    added.push_back(a->ttft_ms - b->ttft_ms);
  }
  fmt::print("serving: {} greedy tokens of {} max, medians of {} alternating rounds\n", tokens,
             kTokens, kRounds);
  fmt::print("  local gateway:      {:.0f} tokens/s, first token {:.2f} ms\n", median(gw_rate),
             median(gw_ttft));
  fmt::print("  peer session, QUIC: {:.0f} tokens/s, first token {:.2f} ms\n", median(quic_rate),
             median(quic_ttft));
  // Each round pairs the two runs back to back, so the per-round figures drift least with the
  // load of this shared machine.
  fmt::print("  ratio tokens/s (QUIC / gateway), median of rounds: {:.3f} (target >= 0.9); of "
             "medians {:.3f}\n",
             median(ratios), median(quic_rate) / median(gw_rate));
  fmt::print("  added first-token latency, median of rounds: {:.2f} ms (target < 5 ms)\n",
             median(added));

  { auto done = std::move(*session); }  // its slot is free again

  // Eight sessions stream while sixteen more queue, four each of weights 1, 2, 4 and 8 (one
  // session per peer, so the per-peer limit stays out of the picture).
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 24; ++i) peers.push_back(std::make_unique<Peer>(static_cast<std::uint8_t>(100 + i)));
  std::vector<Queued> queued(16);
  Clock::time_point t0{};
  auto all = block([&]() -> awaitable<bool> {
    // The eight hold their slots (admitted on a first frame that asks nothing) until all
    // sixteen are queued; then they leave at once and the queue alone decides who goes next.
    std::vector<Libp2pSession> holders;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await host.dial(*peers[i]);
      if (!s) co_return false;
      msg::WireMessage ack{msg::ReceiptAck{"none"}};
      if (!co_await s->send(ack, 30s)) co_return false;
      holders.push_back(std::move(*s));
    }
    std::vector<platform::async::JoinHandle<void>> tasks;
    for (int i = 8; i < 24; ++i) {
      const int weight = 1 << ((i - 8) % 4);
      auto lease_text = lease_for(*peers[i], kProfile, [&](corvane_eligibility::lease::EligibilityLease& l) {
        l.queue_weight = static_cast<std::uint8_t>(weight);
      });
      auto s = co_await host.dial(*peers[i]);
      if (!s) co_return false;
      auto task = [&, i, weight, lease_text, s = std::make_shared<Libp2pSession>(std::move(*s))]()
          -> awaitable<void> {
        auto out = co_await ask(*s, request("q" + std::to_string(i), kProfile, lease_text, kContent, kQueuedTokens));
        auto& q = queued[static_cast<std::size_t>(i - 8)];
        q.weight = weight;
        q.completed = out.completed.has_value();
        if (out.error) q.refusal = out.error->message;
        if (!out.token_times.empty()) q.admitted_ms = ms(out.token_times.front() - t0);
        q.done_ms = ms(Clock::now() - t0);
      };
      tasks.push_back(platform::async::spawn(std::move(task)));
    }
    co_await platform::async::sleep_for(500ms);  // the last request has reached the queue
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
