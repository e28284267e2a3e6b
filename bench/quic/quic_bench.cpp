// Peer sessions over QUIC against the same length-prefixed framing over a plain TCP loopback
// socket, measured in the same run: 1 KiB echo round trips (p50, p99), one-way throughput of
// 256 KiB frames, and fresh dials (QUIC + libp2p TLS handshakes) per second. Then a dial and
// its first echo behind a burst of replayed Initials from a sender that never answers, against
// a plain dial to a fresh listener of the same run (replays.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peer_bench.hpp"
#include "bench/quic/replays.hpp"
#include "bench/common/short_run.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/task.hpp"
#include "platform/json/text_reader.hpp"

namespace {

using bench::json_string_body;
using bench::quic::BurstRun;
using bench::quic::burst_runs;
using bench::quic::kBurstRuns;
using bench::key_of;
using bench::percentile;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane_transport::libp2p_backend::Libp2pListener;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::libp2p_backend::Libp2pTransport;
using corvane_transport::libp2p_backend::PeerFrame;
using corvane_transport::message::WireMessage;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

const int kRoundTrips = bench::full_or_short(3000, 50);
const int kWarmup = bench::full_or_short(200, 10);
const int kBigFrames = bench::full_or_short(200, 8);
const int kDials = bench::full_or_short(100, 5);

// The body classification a session does for every frame, so both sides pay the same.
void classify(std::span<const std::uint8_t> body) {
  if (WireMessage::read(body)) return;
  (void)platform::json::parse(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// --- TCP baseline: 4-byte big-endian length, then the body.

awaitable<bool> tcp_write(asio::ip::tcp::socket& s, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  frame[0] = n >> 24, frame[1] = n >> 16, frame[2] = n >> 8, frame[3] = n;
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  auto [ec, _] =
      co_await asio::async_write(s, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

awaitable<std::optional<std::vector<std::uint8_t>>> tcp_read(asio::ip::tcp::socket& s) {
  std::array<std::uint8_t, 4> prefix;
  auto [ec, _] =
      co_await asio::async_read(s, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | prefix[3];
  std::vector<std::uint8_t> body(n);
  auto [ec2, _2] =
      co_await asio::async_read(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::nullopt;
  classify(body);
  co_return body;
}

struct Result {
  std::vector<double> rtt_us;
  double seconds_for_big = 0;
};

awaitable<void> tcp_echo(asio::ip::tcp::acceptor& acceptor) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  sock.set_option(asio::ip::tcp::no_delay(true));
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    auto body = co_await tcp_read(sock);
    if (!body || !co_await tcp_write(sock, *body)) co_return;
  }
  for (int i = 0; i < kBigFrames; ++i) {
    if (!co_await tcp_read(sock)) co_return;
  }
  const std::vector<std::uint8_t> done = {'1'};
  co_await tcp_write(sock, done);
}

awaitable<Result> tcp_run() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const auto echoed = platform::async::spawn_on(asio::make_strand(ex), tcp_echo(acceptor));
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  sock.set_option(asio::ip::tcp::no_delay(true));
  Result r;
  const auto small = json_string_body(1024);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    co_await tcp_write(sock, small);
    co_await tcp_read(sock);
    if (i >= kWarmup)
      r.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const auto big = json_string_body(262144);
  const auto t0 = Clock::now();
  for (int i = 0; i < kBigFrames; ++i) co_await tcp_write(sock, big);
  co_await tcp_read(sock);  // the receiver's "all read"
  r.seconds_for_big = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)co_await echoed.join();
  co_return r;
}

// --- The round trip's floor: the same 1 KiB echo as bare datagrams, one each way, between two
// sockets on the same run time, each end a coroutine on its own strand as with QUIC. A QUIC
// round trip sends at least these two datagrams and waits for each.

awaitable<void> udp_echo(asio::ip::udp::socket& s) {
  std::vector<std::uint8_t> buf(2048);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    classify(std::span(buf).first(n));
    auto [ec2, _] = co_await s.async_send_to(asio::buffer(buf.data(), n), from,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

awaitable<std::vector<double>> udp_run() {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::udp::socket server(ex, loopback), client(ex, loopback);
  // Loopback drops nothing at one datagram in flight; should one go missing all the same, the
  // sockets are closed after a generous while and the run ends short.
  asio::steady_timer watchdog(ex, 60s);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    server.close(ignored);
    client.close(ignored);
  });
  const auto echoed = platform::async::spawn_on(asio::make_strand(ex), udp_echo(server));
  std::vector<double> rtt;
  const auto small = json_string_body(1024);
  std::vector<std::uint8_t> buf(2048);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    auto [ec, _] = co_await client.async_send_to(asio::buffer(small), server.local_endpoint(),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    asio::ip::udp::endpoint from;
    auto [ec2, n] = co_await client.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
    classify(std::span(buf).first(n));
    if (i >= kWarmup)
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  watchdog.cancel();
  boost::system::error_code ignored;
  server.close(ignored);
  (void)co_await echoed.join();
  co_return rtt;
}

awaitable<void> quic_echo(Libp2pSession s) {
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    auto f = co_await s.recv_json(5s);
    if (!f) co_return;
    const auto body = json_string_body(1024);
    auto w = co_await s.write_framed(body, 5s);
    if (!w) co_return;
  }
  for (int i = 0; i < kBigFrames; ++i) {
    auto f = co_await s.recv_frame(10s);
    if (!f) co_return;
  }
  const std::vector<std::uint8_t> done = {'1'};
  (void)co_await s.write_framed(done, 5s);
  co_await s.close_graceful(1s);
}

awaitable<void> accept_and_echo(Libp2pListener& listener) {
  auto s = co_await listener.accept(5s);
  if (s) co_await quic_echo(std::move(*s));
}

// Takes up to `n` sessions and keeps them open in `kept`.
awaitable<void> accept_into(Libp2pListener& listener, int n, std::vector<Libp2pSession>& kept) {
  for (int i = 0; i < n; ++i) {
    auto a = co_await listener.accept(5s);
    if (!a) break;
    kept.push_back(std::move(*a));
  }
}

// Echo round trips and big frames to the echo side at `addr`.
awaitable<std::optional<Result>> quic_frames(Libp2pTransport& client, const std::string& addr,
                                             const std::string& peer) {
  auto s = co_await client.dial(addr, peer, 5s);
  if (!s) {
    fmt::print(stderr, "dial: {}\n", s.error());
    co_return std::nullopt;
  }
  Result r;
  const auto small = json_string_body(1024);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    if (!co_await s->write_framed(small, 5s)) co_return std::nullopt;
    if (!co_await s->recv_json(5s)) co_return std::nullopt;
    if (i >= kWarmup)
      r.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const auto big = json_string_body(262144);
  const auto t0 = Clock::now();
  for (int i = 0; i < kBigFrames; ++i) {
    if (!co_await s->write_framed(big, 10s)) co_return std::nullopt;
  }
  if (!co_await s->recv_json(30s)) co_return std::nullopt;
  r.seconds_for_big = std::chrono::duration<double>(Clock::now() - t0).count();
  co_return r;
}

awaitable<std::optional<Result>> quic_run(Libp2pTransport& server, Libp2pTransport& client) {
  auto listener = co_await server.listen_with("127.0.0.1:0", false);
  if (!listener) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // Each task on the listener is joined before it goes: a task still waiting on it would read
  // it freed.
  const auto echoed = platform::async::spawn_on(asio::make_strand(ex), accept_and_echo(*listener));
  auto r = co_await quic_frames(client, listener->listen_addr(), server.peer_id());
  (void)co_await echoed.join();
  if (!r) co_return std::nullopt;

  // Fresh dials, one after another, each with its own endpoint and handshake.
  // Accepted sessions stay open until the end, so no dial's stream opening races a close.
  std::vector<Libp2pSession> kept;
  const auto accepted =
      platform::async::spawn_on(asio::make_strand(ex), accept_into(*listener, kDials, kept));
  const auto d0 = Clock::now();
  int ok = 0;
  for (int i = 0; i < kDials; ++i) {
    auto d = co_await client.dial(listener->listen_addr(), server.peer_id(), 5s);
    if (d) {
      ++ok;
    } else if (i < 3 || i == kDials - 1) {
      fmt::print(stderr, "dial {} failed: {}\n", i, d.error());
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - d0).count();
  fmt::print("fresh dials: {} of {} in {:.3f} s = {:.1f} handshakes/s\n", ok, kDials, secs,
             ok / secs);
  (void)co_await accepted.join();
  co_return r;
}

void print_range(const char* what, const std::vector<double>& v, const char* unit) {
  fmt::print("  {}: {:.2f} to {:.2f}{}\n", what, *std::min_element(v.begin(), v.end()),
             *std::max_element(v.begin(), v.end()), unit);
}

}  // namespace

int main() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto tcp = asio::co_spawn(io, tcp_run(), asio::use_future).get();
  const auto udp_rtt = asio::co_spawn(io, udp_run(), asio::use_future).get();
  std::optional<Result> quic;
  std::optional<std::vector<BurstRun>> bursts;
  {
    auto server = Libp2pTransport::create(key_of(1), io.get_executor());
    auto client = Libp2pTransport::create(key_of(2), io.get_executor());
    quic = asio::co_spawn(io, quic_run(*server, *client), asio::use_future).get();
    bursts = asio::co_spawn(io, burst_runs(*server, *client), asio::use_future).get();
  }
  // Both transports are gone; the threads run out of work once every task they ran has ended.
  // Stopping them before would leave tasks waiting on the sessions that hold them.
  work.reset();
  for (auto& t : threads) t.join();
  if (!quic) {
    fmt::print(stderr, "QUIC run failed\n");
    return 1;
  }
  const double tcp_p50 = percentile(tcp.rtt_us, 0.5), tcp_p99 = percentile(tcp.rtt_us, 0.99);
  const double q_p50 = percentile(quic->rtt_us, 0.5), q_p99 = percentile(quic->rtt_us, 0.99);
  const double mib = kBigFrames * 262144.0 / (1 << 20);
  const double tcp_tp = mib / tcp.seconds_for_big, q_tp = mib / quic->seconds_for_big;
  fmt::print(
      "1 KiB echo round trip: QUIC p50 {:.1f} us p99 {:.1f} us; TCP p50 {:.1f} us p99 {:.1f} us\n",
      q_p50, q_p99, tcp_p50, tcp_p99);
  fmt::print("round-trip ratio QUIC/TCP: p50 {:.2f}x (target <= 3), p99 {:.2f}x\n", q_p50 / tcp_p50,
             q_p99 / tcp_p99);
  if (udp_rtt.size() != static_cast<std::size_t>(kRoundTrips)) {
    fmt::print(stderr, "bare UDP round trips failed\n");
    return 1;
  }
  const double u_p50 = percentile(udp_rtt, 0.5);
  fmt::print(
      "  floor: a bare UDP round trip of the same 1 KiB on the same run time, p50 {:.1f} us = "
      "{:.2f}x TCP; QUIC's own part {:.1f} us\n",
      u_p50, u_p50 / tcp_p50, q_p50 - u_p50);
  fmt::print(
      "256 KiB frames one way: QUIC {:.1f} MiB/s; TCP {:.1f} MiB/s; ratio {:.2f}x (target >= "
      "0.3)\n",
      q_tp, tcp_tp, q_tp / tcp_tp);
  if (!bursts) {
    fmt::print(stderr, "dials behind replayed Initials failed\n");
    return 1;
  }
  std::vector<double> plain, one_ratio, many_ratio, many_extra;
  for (const auto& b : *bursts) {
    plain.push_back(b.plain_ms);
    one_ratio.push_back(b.behind_one_ms / b.plain_ms);
    many_ratio.push_back(b.behind_many_ms / b.plain_ms);
    many_extra.push_back(b.behind_many_ms - b.plain_ms);
  }
  fmt::print("dial + first echo behind replayed Initials from a silent sender, {} runs:\n",
             kBurstRuns);
  print_range("plain dial + first echo", plain, " ms");
  print_range("behind 10 copies of one Initial / plain", one_ratio, "x");
  print_range("behind 10 copies each of 24 Initials (Retry first) / plain", many_ratio, "x");
  print_range("behind 24 Initials, extra over plain", many_extra, " ms");
  fmt::print(
      "  one round trip (1 KiB echo p50 above): {:.3f} ms (target: extra <= plain's spread + 1 "
      "round trip)\n",
      q_p50 / 1000.0);
  return 0;
}
