// A dial and its first echo behind replayed Initials: each run has a fresh listener that serves
// a plain dial, then a dial right after a silent socket replayed captured Initials at it.
#include "bench/quic/replays.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "bench/common/peer_bench.hpp"
#include "platform/quic/testsupport/initial_capture.hpp"

namespace bench::quic {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using bench::json_string_body;
using bench::key_of;
using corvane_transport::libp2p_backend::Libp2pListener;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::libp2p_backend::Libp2pTransport;
using Clock = std::chrono::steady_clock;

// A namespace-scope const is private to its source file by default; the extern declaration in the
// included header is what lets other files link to this one.
const int kBurstRuns = bench::full_or_short(5, 1);

namespace {

constexpr int kReplays = 10;

// Accepts `n` sessions and answers each one's first frame; a handshake that fails (a replayed
// Initial's, given up) is skipped.
awaitable<void> answer_first_frames(Libp2pListener& listener, int n) {
  // Holds each answered session until the coroutine returns, and its size is the count the loop
  // checks.
  std::vector<Libp2pSession> kept;
  const auto until = Clock::now() + 30s;
  // The 30 s limit is tested only between attempts, so an accept begun just before it still gets
  // its own 10 s, and the read and write after it theirs.
  while (static_cast<int>(kept.size()) < n && Clock::now() < until) {
    auto s = co_await listener.accept(10s);
    if (!s) {
      // Only a SessionClosed error ends the accepting early; any other accept error is retried
      // until the limit.
      if (s.error().kind() == corvane_transport::error::TransportError::Kind::SessionClosed) {
        co_return;
      }
      continue;
    }
    if (!co_await s->recv_json(10s)) continue;
    const auto body = json_string_body(64);
    if (!co_await s->write_framed(body, 10s)) continue;
    kept.push_back(std::move(*s));
  }
}

// One dial and its first echo, in milliseconds.
awaitable<std::optional<double>> dial_and_echo(Libp2pTransport& client, const std::string& addr,
                                               const std::string& peer) {
  // The clock starts before the dial, so the result covers connection set-up as well as the echo.
  const auto t0 = Clock::now();
  auto s = co_await client.dial(addr, peer, 10s);
  if (!s) {
    fmt::print(stderr, "dial behind replays: {}\n", s.error());
    co_return std::nullopt;
  }
  const auto small = json_string_body(64);
  if (!co_await s->write_framed(small, 10s) || !co_await s->recv_json(10s)) co_return std::nullopt;
  co_return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// An empty `initials` makes this the plain dial. Each call binds its own listener, so no replay
// reaches the listener of another measurement.
awaitable<std::optional<double>> dial_behind(
    Libp2pTransport& server, Libp2pTransport& client,
    const std::vector<platform::quic::testsupport::Datagram>& initials) {
  using namespace asio::experimental::awaitable_operators;
  auto listener = co_await server.listen_with("127.0.0.1:0", false);
  if (!listener) co_return std::nullopt;
  const auto& addr = listener->listen_addr();
  // "/ip4/127.0.0.1/udp/<port>/quic-v1"
  const auto port_at = addr.find("/udp/") + 5;
  const auto port = static_cast<std::uint16_t>(
      std::stoul(addr.substr(port_at, addr.find('/', port_at) - port_at)));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  // Has a port of its own, and nothing here reads from it, so whatever the listener sends back
  // goes unanswered.
  asio::ip::udp::socket silent(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<double> ms;
  // The coroutine reaches its captures through this lambda object, so the lambda must stay a named
  // local that outlives the co_await below.
  auto client_side = [&]() -> awaitable<void> {
    // These calls return before dial_and_echo reads its clock, so sending the copies is not timed.
    for (const auto& d : initials) platform::quic::testsupport::replay(silent, d, to, kReplays);
    ms = co_await dial_and_echo(client, addr, server.peer_id());
  };
  // Both sides run concurrently and both must finish. A failed dial gives nullopt without
  // throwing, so it does not cancel the accepting side, which runs on to its own limits.
  co_await (answer_first_frames(*listener, 1) && client_side());
  co_return ms;
}

}  // namespace

// All or nothing: one failed capture or dial discards the runs already measured.
awaitable<std::optional<std::vector<BurstRun>>> burst_runs(Libp2pTransport& server,
                                                           Libp2pTransport& client) {
  auto ex = co_await asio::this_coro::executor;
  auto cert = platform::quic::Libp2pCertificate::generate(key_of(3));
  if (!cert) co_return std::nullopt;
  auto capturer = platform::quic::Endpoint::bind(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *cert, false);
  if (!capturer) co_return std::nullopt;
  std::vector<BurstRun> runs;
  for (int r = 0; r < kBurstRuns; ++r) {
    // Initials of real dials that never went on, captured before the clock starts.
    std::vector<platform::quic::testsupport::Datagram> many;
    for (int i = 0; i < 24; ++i) {
      auto d = co_await platform::quic::testsupport::capture_initial(*capturer, 5s);
      if (!d) co_return std::nullopt;
      many.push_back(std::move(*d));
    }
    // The single Initial is also the first of the 24, replayed again later to a different
    // listener. The three dials send 0, 10 and 240 datagrams ahead of them.
    const std::vector<platform::quic::testsupport::Datagram> one = {many.front()};
    BurstRun run;
    auto plain = co_await dial_behind(server, client, {});
    auto behind_one = co_await dial_behind(server, client, one);
    auto behind_many = co_await dial_behind(server, client, many);
    if (!plain || !behind_one || !behind_many) co_return std::nullopt;
    // All three fields are doubles, so a changed order here would still compile; it must match
    // BurstRun.
    runs.push_back({*plain, *behind_one, *behind_many});
  }
  co_return runs;
}

}  // namespace bench::quic
