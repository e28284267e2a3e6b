// Peer sessions through the testbed relay against a direct QUIC session, measured in the same
// run: 1 KiB echo round trips (p50, p99), one-way throughput of 256 KiB frames, and the time to
// set a circuit up (reservation, then the dial through it).
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bench/common/cpu.hpp"
#include "bench/common/peer_bench.hpp"
#include "bench/common/short_run.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/task.hpp"
#include "platform/quic/endpoint.hpp"
#include "testbed/relay/relay_server.hpp"

namespace {

using bench::json_string_body;
using bench::key_of;
using bench::percentile;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::libp2p_backend::Libp2pTransport;
using Clock = std::chrono::steady_clock;

const int kRoundTrips = bench::full_or_short(3000, 50);
const int kWarmup = bench::full_or_short(200, 10);
const int kBigFrames = bench::full_or_short(200, 8);

struct Result {
  std::vector<double> rtt_us;
  double seconds_for_big = 0;
  double cpu_seconds_for_big = 0;  // the whole process: both ends, and the relay when relayed
};

// CPU time of the whole process so far, user and system.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The far end: echoes the small frames, takes the big ones, then says it has them all.
awaitable<void> echo(Libp2pSession s) {
  const auto body = json_string_body(1024);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    auto f = co_await s.recv_json(10s);
    if (!f) co_return;
    if (!co_await s.write_framed(body, 10s)) co_return;
  }
  for (int i = 0; i < kBigFrames; ++i) {
    if (!co_await s.recv_frame(30s)) co_return;
  }
  const std::vector<std::uint8_t> done = {'1'};
  (void)co_await s.write_framed(done, 10s);
  co_await s.close_graceful(1s);
}

// Takes one session on `from` (a listener or a reservation) and echoes it.
awaitable<void> accept_and_echo(auto& from, std::chrono::seconds wait) {
  auto s = co_await from.accept(wait);
  if (s) co_await echo(std::move(*s));
}

awaitable<std::optional<Result>> measure(Libp2pSession& s) {
  Result r;
  const auto small = json_string_body(1024);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    if (!co_await s.write_framed(small, 10s)) co_return std::nullopt;
    if (!co_await s.recv_json(10s)) co_return std::nullopt;
    if (i >= kWarmup)
      r.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const auto big = json_string_body(262144);
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_seconds();
  for (int i = 0; i < kBigFrames; ++i) {
    if (!co_await s.write_framed(big, 30s)) co_return std::nullopt;
  }
  if (!co_await s.recv_json(60s)) co_return std::nullopt;
  r.seconds_for_big = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_seconds_for_big = process_cpu_seconds() - cpu0;
  co_return r;
}

awaitable<std::optional<Result>> direct_run(Libp2pTransport& server, Libp2pTransport& client) {
  auto listener = co_await server.listen_with("127.0.0.1:0", false);
  if (!listener) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  const auto echoed =
      platform::async::spawn_on(asio::make_strand(ex), accept_and_echo(*listener, 10s));
  auto s = co_await client.dial(listener->listen_addr(), server.peer_id(), 10s);
  std::optional<Result> r;
  if (s) r = co_await measure(*s);
  // Nothing may be left waiting on a session when the bench stops its threads: a waiting task
  // holds what it waits on, and would never be freed.
  (void)co_await echoed.join();
  co_return r;
}

awaitable<std::optional<Result>> relayed_run(Libp2pTransport& host, std::string relay_addr,
                                             double& setup_ms) {
  auto ex = co_await asio::this_coro::executor;
  const auto t0 = Clock::now();
  auto reservation = co_await host.reserve_relay(relay_addr, 10s);
  if (!reservation) {
    fmt::print(stderr, "reserve: {}\n", reservation.error());
    co_return std::nullopt;
  }
  const auto dialer = key_of(3);
  auto c = co_await corvane_transport::relay_client::dial_circuit(
      Clock::now() + 10s, dialer, relay_addr, host.peer_id(),
      corvane_transport::libp2p_backend::no_ticket_source(), ex);
  if (!c) {
    fmt::print(stderr, "dial: {}\n", c.error());
    co_return std::nullopt;
  }
  setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto s = Libp2pSession::relayed(std::move(c->stream), host.peer_id(), std::move(c->leftover));
  const auto echoed =
      platform::async::spawn_on(asio::make_strand(ex), accept_and_echo(*reservation, 20s));
  auto r = co_await measure(s);
  // The echo side ends before the reservation goes.
  (void)co_await echoed.join();
  co_return r;
}

// Takes the first stream of the first connection to `server` and reads it to its end: the
// bytes it carried.
awaitable<std::size_t> sink_all(platform::quic::Endpoint& server,
                                platform::quic::Clock::time_point deadline) {
  auto incoming = co_await server.next_incoming(deadline);
  if (!incoming) co_return 0;
  auto conn = co_await incoming->handshake(deadline);
  if (!conn) co_return 0;
  auto stream = co_await conn->accept_stream(deadline);
  if (!stream) co_return 0;
  std::vector<std::uint8_t> chunk(65536);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await stream->read_some(chunk, deadline);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// One bare QUIC leg, measured on its own: the big frames' bytes over one stream between two
// endpoints, without session framing or classification. A relay receives one such leg and
// sends another (the pump between them adds only copies), so relaying costs at least this on
// top of the direct path: the process CPU time per MiB of the leg, or nothing if it failed.
awaitable<std::optional<double>> bare_leg_cpu_per_mib() {
  namespace quic = platform::quic;
  auto ex = co_await asio::this_coro::executor;
  const quic::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto server_cert = quic::Libp2pCertificate::generate(key_of(5));
  auto client_cert = quic::Libp2pCertificate::generate(key_of(6));
  if (!server_cert || !client_cert) co_return std::nullopt;
  const auto settings = corvane_transport::libp2p_backend::quic_settings();
  auto server = quic::Endpoint::bind(ex, loopback, *server_cert, true, settings);
  auto client = quic::Endpoint::bind(ex, loopback, *client_cert, false, settings);
  if (!server || !client) co_return std::nullopt;
  const auto deadline = quic::Clock::now() + 60s;
  const auto sunk = platform::async::spawn_on(asio::make_strand(ex), sink_all(*server, deadline));
  std::optional<double> per_mib;
  auto conn = co_await client->connect(server->local_endpoint(), deadline);
  if (conn) {
    auto stream = co_await conn->open_stream(deadline);
    const std::vector<std::uint8_t> frame(262144, 'x');
    const double cpu0 = process_cpu_seconds();
    bool written = stream.has_value();
    for (int i = 0; written && i < kBigFrames; ++i) {
      written = (co_await stream->write_all(frame, deadline)).has_value();
    }
    if (written) written = stream->finish().has_value();
    const auto got = co_await sunk.join();
    const double cpu = process_cpu_seconds() - cpu0;
    if (written && got && *got == frame.size() * kBigFrames) {
      per_mib = 1000 * cpu / (kBigFrames * 262144.0 / (1 << 20));
    }
  } else {
    (void)co_await sunk.join();
  }
  co_return per_mib;
}

}  // namespace

int main() {
  (void)key_of(9);  // crypto set up before the worker threads start
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  std::optional<Result> direct, relayed;
  std::optional<double> bare_leg;
  double setup_ms = 0;
  {
    auto relay = testbed::relay::RelayServer::start(io.get_executor(), {});
    if (relay) {
      auto server = Libp2pTransport::create(key_of(1), io.get_executor());
      auto client = Libp2pTransport::create(key_of(2), io.get_executor());
      direct = asio::co_spawn(io, direct_run(*server, *client), asio::use_future).get();
      relayed = asio::co_spawn(io, relayed_run(*server, (*relay)->multiaddr(), setup_ms),
                               asio::use_future)
                    .get();
      bare_leg = asio::co_spawn(io, bare_leg_cpu_per_mib(), asio::use_future).get();
      (*relay)->stop();
    } else {
      fmt::print(stderr, "relay: {}\n", relay.error());
    }
  }
  // The relay and both transports are gone; the threads run out of work once every task they
  // ran has ended. Stopping them before would leave tasks waiting on the sessions that hold them.
  work.reset();
  for (auto& t : threads) t.join();
  if (!direct || !relayed) {
    fmt::print(stderr, "{} run failed\n", direct ? "relayed" : "direct");
    return 1;
  }
  const double d50 = percentile(direct->rtt_us, 0.5), d99 = percentile(direct->rtt_us, 0.99);
  const double r50 = percentile(relayed->rtt_us, 0.5), r99 = percentile(relayed->rtt_us, 0.99);
  const double mib = kBigFrames * 262144.0 / (1 << 20);
  const double dtp = mib / direct->seconds_for_big, rtp = mib / relayed->seconds_for_big;
  fmt::print(
      "1 KiB echo round trip: relayed p50 {:.1f} us p99 {:.1f} us; direct p50 {:.1f} us "
      "p99 {:.1f} us\n",
      r50, r99, d50, d99);
  fmt::print("round-trip ratio relayed/direct: p50 {:.2f}x p99 {:.2f}x (target <= 2.5, two legs)\n",
             r50 / d50, r99 / d99);
  // The relayed path is two legs in series, each a direct session like the baseline; pipelined,
  // it can match one leg while CPUs are spare. Once they run out (two CPUs: both ends and the
  // relay share this process) the CPU time per MiB decides, and every relayed byte is sealed
  // and opened twice: the run's own split is direct CPU per MiB / relayed CPU per MiB, and the
  // floor is direct / (direct + one bare QUIC leg, measured on its own).
  const double dcpu = 1000 * direct->cpu_seconds_for_big / mib;
  const double rcpu = 1000 * relayed->cpu_seconds_for_big / mib;
  const auto cpus = bench::allowed_cpus().size();
  fmt::print(
      "256 KiB frames one way: relayed {:.1f} MiB/s; direct {:.1f} MiB/s; ratio {:.2f}x "
      "(target >= 0.80{})\n",
      rtp, dtp, rtp / dtp, rtp / dtp >= 0.8 ? ", met" : ", not met");
  fmt::print(
      "  split: {} frames of 256 KiB in {:.1f} ms relayed, {:.1f} ms direct; CPU time of the "
      "process per MiB {:.2f} ms relayed, {:.2f} ms direct; their ratio {:.2f}x "
      "({} CPUs allowed)\n",
      kBigFrames, 1000 * relayed->seconds_for_big, 1000 * direct->seconds_for_big, rcpu, dcpu,
      dcpu / rcpu, cpus);
  if (bare_leg) {
    fmt::print(
        "  CPU-bound floor: one bare QUIC leg (one stream, no framing) {:.2f} ms CPU per MiB; "
        "direct / (direct + one leg) {:.2f}x\n",
        *bare_leg, dcpu / (dcpu + *bare_leg));
  } else {
    fmt::print(stderr, "bare QUIC leg failed\n");
    return 1;
  }
  // Every relayed round trip crosses two QUIC legs, each as long as the direct one.
  fmt::print("two-leg floor of the round-trip ratio: 2.00x\n");
  fmt::print("circuit set-up (reserve + dial): {:.1f} ms\n", setup_ms);
  return 0;
}
