// Keep-alive requests, one at a time from a blocking client, to the HTTP server on the shared run
// time and, as the baseline in the same run, to a blocking responder on one thread that answers
// each request with the server's own reply bytes in one write. Prints the time per request of
// both, their ratio, and the context switches of the run time's threads per request (each one a
// thread put to sleep or woken: what a request costs the rest of the process).
#include <dirent.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/short_run.hpp"
#include "bench/common/stats.hpp"
#include "bench/common/worker_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/server.hpp"

namespace {

using bench::median;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::http::BodyWriter;
using platform::http::Router;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

const int kRounds = bench::full_or_short(9, 1);
const int kPerRound = bench::full_or_short(2000, 50);

// Voluntary and involuntary context switches of every thread of this process but the caller's.
long others_switches() {
  const long self = syscall(SYS_gettid);
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
    std::ifstream status(fmt::format("/proc/self/task/{}/status", e->d_name));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  closedir(dir);
  return total;
}

// One blocking keep-alive connection: sends the request, reads until the reply's last bytes.
class Caller {
 public:
  Caller(asio::io_context& io, std::uint16_t port, std::string request, std::string reply_end)
      : socket_(io), request_(std::move(request)), end_(std::move(reply_end)) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(tcp::no_delay(true));
  }
  // The whole reply.
  const std::string& call() {
    asio::write(socket_, asio::buffer(request_));
    got_.clear();
    char buf[4096];
    while (!got_.ends_with(end_)) got_.append(buf, socket_.read_some(asio::buffer(buf)));
    return got_;
  }

 private:
  tcp::socket socket_;
  std::string request_;
  std::string end_;
  std::string got_;
};

// Answers every request head on its one connection with `reply`, on a thread of its own.
class Responder {
 public:
  Responder(asio::io_context& io, std::string reply)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      std::string in;
      char buf[4096];
      for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
        for (auto at = in.find("\r\n\r\n"); at != std::string::npos; at = in.find("\r\n\r\n")) {
          in.erase(0, at + 4);
          asio::write(s, asio::buffer(reply_), ec);
          if (ec) return;
        }
      }
    });
  }
  ~Responder() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  std::string reply_;
  std::thread thread_;
};

int run_bench() {
  auto& rt = platform::async::Runtime::shared();
  Router router;
  router.route("GET", "/plain", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "ok");
  });
  router.route("GET", "/events", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::written_by(200, {{"Content-Type", "text/event-stream", false}},
                                         [](BodyWriter& w) -> asio::awaitable<void> {
                                           co_await w.write("data: a\n\n");
                                           co_await w.write("data: b\n\n");
                                           co_await w.finish("data: c\n\n");
                                         });
  });
  auto server = platform::http::Server::bind(rt.executor(), "127.0.0.1", 0, std::move(router));
  if (!server) {
    fmt::print(stderr, "bind: {}\n", server.error().to_string());
    return 1;
  }
  server->start();
  asio::io_context io;
  struct Route {
    const char* path;
    const char* what;
    const char* end;
  };
  for (const Route route :
       {Route{"/plain", "plain reply", "ok"},
        Route{"/events", "reply written by the connection's task (3 chunks)", "0\r\n\r\n"}}) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", route.path);
    Caller through(io, server->port(), request, route.end);
    for (int i = 0; i < 200; ++i) through.call();
    Responder responder(io, through.call());
    Caller direct(io, responder.port(), request, route.end);
    for (int i = 0; i < 200; ++i) direct.call();
    std::vector<double> served, blocking, switches;
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      for (int i = 0; i < kPerRound; ++i) direct.call();
      auto t1 = Clock::now();
      const long s0 = others_switches();
      for (int i = 0; i < kPerRound; ++i) through.call();
      const long s1 = others_switches();
      auto t2 = Clock::now();
      blocking.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kPerRound);
      served.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kPerRound);
      // The responder's thread counts too, but waits on its socket through the served rounds.
      switches.push_back(double(s1 - s0) / kPerRound);
    }
    fmt::print("http server, {}: keep-alive requests one at a time, medians of {} rounds of {}\n",
               route.what, kRounds, kPerRound);
    fmt::print("  blocking responder: {:.1f} us a request\n", median(blocking));
    fmt::print("  server:             {:.1f} us a request\n", median(served));
    fmt::print("  ratio time a request (server / blocking responder): {:.2f}\n",
               median(served) / median(blocking));
    fmt::print("  context switches of the run time's threads a request: {:.2f}\n",
               median(switches));
  }
  return 0;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  return bench::for_each_worker_count(argv, [] { return run_bench(); });
}
