// A burst of 1000 connections opened at once against (a) the loopback gateway and (b) a plain
// Asio listener with the system's largest backlog that only accepts. Prints the time until every
// connection is established and the gateway has answered one request after them, for five runs of
// each, and the ratio of the medians. Split: when the last connection was established, and the
// CPU time of the listening side's threads. Floor: (c) the same Asio listener reading every
// connection it accepts and answering the request with a fixed reply, timed like the gateway: a
// bare accept of the whole queue and one answer.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/cpu.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/stats.hpp"
#include "corvane_gateway/http.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"

namespace {

using bench::median;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
const int kConnections = bench::full_or_short(1000, 100);
const int kRuns = bench::full_or_short(5, 1);

class NoExecutor final : public corvane_gateway::InferenceExecutor {
 public:
  asio::awaitable<std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>>
  execute(corvane_gateway::NormalizedRequest) override {
    co_return std::unexpected(
        corvane_gateway::ExecutorError::make<corvane_gateway::ExecutorError::Kind::NoPeer>());
  }
};

struct Burst {
  double established_ms = -1.0;  // every connection of the burst established
  double done_ms = -1.0;         // and, when asked, the request answered
  double server_cpu_ms = 0.0;    // on a CPU in the listening side's threads meanwhile
};

// Opens kConnections connections at once, waits until all are established, then asks GET
// /v1/models on one more and reads the reply head: the server has gone through its queue.
// Everything here runs on the calling thread, so the process's other threads are the server's.
Burst burst(std::uint16_t port, bool ask) {
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int left = kConnections;
  const auto cpu0 = bench::process_cpu_times(::getpid()) - bench::thread_cpu_times();
  const auto t0 = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<tcp::socket>(io));
    sockets.back()->async_connect(ep, [&left](const boost::system::error_code& ec) {
      if (ec) fmt::print(stderr, "connect: {}\n", ec.message());
      --left;
    });
  }
  io.run();
  Burst out;
  out.established_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (ask) {
    tcp::socket s(io);
    s.connect(ep);
    const std::string req = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    char buf[512];
    boost::system::error_code ec;
    (void)s.read_some(asio::buffer(buf), ec);
  }
  out.done_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  out.server_cpu_ms =
      (bench::process_cpu_times(::getpid()) - bench::thread_cpu_times() - cpu0).on_cpu_ms;
  if (left != 0) out.established_ms = out.done_ms = -1.0;
  return out;
}

// A listener that only accepts, on its own thread; with `answer`, it reads every connection it
// accepts and answers whatever comes with a fixed empty reply.
struct PlainListener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::unique_ptr<tcp::socket>> accepted;
  bool answer;
  std::array<char, 512> sink{};
  std::thread thread;

  explicit PlainListener(bool answer_requests = false) : answer(answer_requests) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~PlainListener() {
    asio::post(io, [this] {
      acceptor.close();
      io.stop();
    });
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      accepted.push_back(std::make_unique<tcp::socket>(std::move(s)));
      if (answer) read(*accepted.back());
      accept();
    });
  }
  void read(tcp::socket& s) {
    s.async_read_some(asio::buffer(sink), [&s](const boost::system::error_code& ec, std::size_t) {
      if (ec) return;
      static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      boost::system::error_code ignored;
      asio::write(s, asio::buffer(kReply), ignored);
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::pair<double, double> range(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v.back()};
}

}  // namespace

int main() {
  auto& rt = platform::async::Runtime::shared();
  std::vector<Burst> gateway;
  std::vector<Burst> plain;
  std::vector<Burst> bare;
  for (int run = 0; run < kRuns; ++run) {
    {
      auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
          std::vector<corvane_gateway::ModelInfo>{});
      auto g = corvane_gateway::http::Gateway::bind(
          rt.executor(), "127.0.0.1", 0,
          corvane_gateway::http::GatewayState{std::make_shared<NoExecutor>(), profiles});
      if (!g) {
        fmt::print(stderr, "bind: {}\n", g.error().to_string());
        return 1;
      }
      g->start();
      gateway.push_back(burst(g->port(), true));
      (void)platform::async::block_on(g->shutdown(std::chrono::seconds(1)));
    }
    {
      PlainListener listener;
      plain.push_back(burst(listener.port(), false));
    }
    {
      PlainListener listener(true);
      bare.push_back(burst(listener.port(), true));
    }
  }
  const auto field = [](const std::vector<Burst>& runs, double Burst::*f) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*f);
    return v;
  };
  for (const auto* side : {&gateway, &plain, &bare}) {
    for (const auto& r : *side) {
      if (r.done_ms < 0) {
        fmt::print(stderr, "a connection of the burst failed\n");
        return 1;
      }
    }
  }
  fmt::print("accept burst of {} connections, {} runs\n", kConnections, kRuns);
  const auto show = [&](std::string_view name, const std::vector<Burst>& runs) {
    const auto [lo, hi] = range(field(runs, &Burst::done_ms));
    fmt::print(
        "  {:<34} {:.1f} .. {:.1f} ms (median: all established {:.1f} ms, listening side on a CPU "
        "{:.1f} ms; runs in order {:.0f})\n",
        name, lo, hi, median(field(runs, &Burst::established_ms)),
        median(field(runs, &Burst::server_cpu_ms)), fmt::join(field(runs, &Burst::done_ms), " "));
  };
  show("gateway, then one request:", gateway);
  show("plain listener:", plain);
  show("bare accept, then one request:", bare);
  const double ratio =
      median(field(gateway, &Burst::done_ms)) / median(field(plain, &Burst::done_ms));
  const double floor = median(field(bare, &Burst::done_ms)) / median(field(plain, &Burst::done_ms));
  fmt::print("  gateway / plain (medians): {:.2f} (target <= 2)\n", ratio);
  fmt::print(
      "  floor: bare accept of the queue and one answer / plain {:.2f}; gateway / that {:.2f}\n",
      floor, median(field(gateway, &Burst::done_ms)) / median(field(bare, &Burst::done_ms)));
  rt.shutdown();
  return 0;
}
