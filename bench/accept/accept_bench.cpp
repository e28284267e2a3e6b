// A burst of 1000 connections opened at once against (a) the loopback gateway and (b) a plain
// Asio listener with the system's largest backlog that only accepts. Prints the time until every
// connection is established and the gateway has answered one request after them, for five runs of
// each, and the ratio of the medians.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

// Opens kConnections connections at once, waits until all are established, then asks GET
// /v1/models on one more and reads the reply head: the server has gone through its queue.
double burst(std::uint16_t port, bool ask) {
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int left = kConnections;
  const auto t0 = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<tcp::socket>(io));
    sockets.back()->async_connect(ep, [&left](const boost::system::error_code& ec) {
      if (ec) fmt::print(stderr, "connect: {}\n", ec.message());
      --left;
    });
  }
  io.run();
  if (ask) {
    tcp::socket s(io);
    s.connect(ep);
    const std::string req = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    char buf[512];
    boost::system::error_code ec;
    (void)s.read_some(asio::buffer(buf), ec);
  }
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return left == 0 ? ms : -1.0;
}

// A listener that only accepts, on its own thread.
struct PlainListener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> accepted;
  std::thread thread;

  PlainListener() {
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
      accepted.push_back(std::move(s));
      accept();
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
  std::vector<double> gateway_ms;
  std::vector<double> plain_ms;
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
      gateway_ms.push_back(burst(g->port(), true));
      (void)platform::async::block_on(g->shutdown(std::chrono::seconds(1)));
    }
    {
      PlainListener plain;
      plain_ms.push_back(burst(plain.port(), false));
    }
  }
  const auto [g_lo, g_hi] = range(gateway_ms);
  const auto [p_lo, p_hi] = range(plain_ms);
  fmt::print("accept burst of {} connections, {} runs\n", kConnections, kRuns);
  fmt::print("  gateway:        {:.1f} .. {:.1f} ms\n", g_lo, g_hi);
  fmt::print("  plain listener: {:.1f} .. {:.1f} ms\n", p_lo, p_hi);
  fmt::print("  gateway / plain (medians): {:.2f}\n", median(gateway_ms) / median(plain_ms));
  rt.shutdown();
  return 0;
}
