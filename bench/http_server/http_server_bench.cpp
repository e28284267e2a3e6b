// Keep-alive requests, one at a time from a blocking client, to the HTTP server on the shared run
// time and, as the baseline in the same run, to a blocking responder on one thread that answers
// each request with the server's own reply bytes in one write. Prints the time per request of
// both, their ratio, the floor under it (a responder on one thread that writes the reply in the
// server's writes and waits for readiness with epoll, as an event loop must), and the context
// switches of the run time's threads per request (each one a thread put to sleep or woken: what
// a request costs the rest of the process).
#include <dirent.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cpu.hpp"
#include "bench/common/short_run.hpp"
#include "bench/common/stats.hpp"
#include "bench/common/worker_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/buffer_list.hpp"
#include "platform/http/reply_head.hpp"
#include "platform/http/server.hpp"

namespace {

using bench::median;

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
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

// Answers every request head on its one connection with `reply`, on a thread of its own: in the
// given pieces, one write each (one piece: one write), and either blocking in its reads or, as an
// event loop does, waiting for readiness with epoll first and reading without blocking.
class Responder {
 public:
  enum class Wait { Blocking, Epoll };

  Responder(asio::io_context& io, std::vector<std::string> pieces, Wait wait)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), pieces_(std::move(pieces)) {
    thread_ = std::thread([this, wait] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      const int ep = wait == Wait::Epoll ? epoll_create1(EPOLL_CLOEXEC) : -1;
      if (ep >= 0) {
        s.non_blocking(true, ec);
        epoll_event want{};
        want.events = EPOLLIN | EPOLLET;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.native_handle(), &want);
      }
      std::string in;
      char buf[4096];
      for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
          epoll_event got{};
          if (epoll_wait(ep, &got, 1, -1) < 0 && errno != EINTR) break;
          continue;
        }
        if (ec) break;
        in.append(buf, n);
        for (auto at = in.find("\r\n\r\n"); at != std::string::npos; at = in.find("\r\n\r\n")) {
          in.erase(0, at + 4);
          for (const auto& piece : pieces_) {
            // Non-blocking: the replies are small and the reader keeps up.
            asio::write(s, asio::buffer(piece), ec);
            if (ec) break;
          }
          if (ec) break;
        }
        if (ec) break;
      }
      if (ep >= 0) close(ep);
    });
  }
  ~Responder() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  std::vector<std::string> pieces_;
  std::thread thread_;
};

// The same pieces from a bare Asio io_context on as many threads as the run time has: a wait for
// readiness, reads and writes without blocking, nothing else. What the run time's scheduler costs
// a request (the thread it wakes to go on waiting while another runs the handler) is in it.
class AsioResponder {
 public:
  AsioResponder(std::size_t threads, std::vector<std::string> pieces)
      : work_(io_.get_executor()),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        socket_(io_),
        pieces_(std::move(pieces)) {
    acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
      if (ec) return;
      socket_.set_option(tcp::no_delay(true), ec);
      socket_.non_blocking(true, ec);
      serve();
    });
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsioResponder() {
    work_.reset();
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      socket_.close(ignored);
    });
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Reads what has come, answers each whole request head, and waits when nothing is there.
  void serve() {
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      const auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) break;
      if (ec) return;
      in_.append(buf, n);
      for (auto at = in_.find("\r\n\r\n"); at != std::string::npos; at = in_.find("\r\n\r\n")) {
        in_.erase(0, at + 4);
        for (const auto& piece : pieces_) {
          asio::write(socket_, asio::buffer(piece), ec);
          if (ec) return;
        }
      }
    }
    socket_.async_wait(tcp::socket::wait_read, [this](boost::system::error_code wec) {
      if (!wec) serve();
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  std::vector<std::string> pieces_;
  std::string in_;
  std::vector<std::thread> threads_;
};

// The reply cut where the server's writes end: the head goes with the first chunk (the task
// writes at once) and the body's end with the last.
std::vector<std::string> server_writes(const std::string& reply, bool chunked) {
  if (!chunked) return {reply};
  std::size_t at = reply.find("\r\n\r\n") + 4;
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (at < reply.size()) {
    const std::size_t line = reply.find("\r\n", at);
    const std::size_t size = std::stoul(reply.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    at = line + 2 + size + 2;
    pieces.push_back(reply.substr(from, at - from));
    from = at;
  }
  pieces.back() += reply.substr(from);
  return pieces;
}

// The plain reply's head as the server writes it, and as Beast's serializer wrote the same
// message before: a share of the server's own work a request.
void print_head_cost() {
  const auto reply = ServerResponse::text(200, "ok");
  const int heads = bench::full_or_short(200000, 1000);
  std::size_t sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < heads; ++i) {
    platform::http::detail::ReplyHead head(reply.status, 11, reply.headers);
    head.keep_alive(true);
    head.content_length(reply.body.size());
    sink += std::move(head).take().size() + reply.body.size();
  }
  const auto t1 = Clock::now();
  for (int i = 0; i < heads; ++i) {
    bhttp::response<bhttp::string_body> msg{bhttp::status::ok, 11};
    for (const auto& h : reply.headers) msg.insert(h.name, h.value);
    msg.body() = reply.body;
    msg.keep_alive(true);
    msg.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    boost::system::error_code ec;
    while (!ec && !sr.is_done()) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        const platform::http::detail::BufferList list(buffers);
        for (const auto& b : list) sink += b.size();
        sr.consume(boost::beast::buffer_bytes(buffers));
      });
    }
  }
  const auto t2 = Clock::now();
  const auto us = [&](auto a, auto b) {
    return std::chrono::duration<double, std::micro>(b - a).count() / heads;
  };
  fmt::print(
      "the plain reply's head and body buffers: written by the server {:.2f} us, by Beast's "
      "serializer {:.2f} us a reply ({} bytes)\n",
      us(t0, t1), us(t1, t2), sink / (2 * static_cast<std::size_t>(heads)));
  std::fflush(stdout);  // before the runs' own processes print
}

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
    bool chunked;
  };
  for (const Route route :
       {Route{"/plain", "plain reply", "ok", false},
        Route{"/events", "reply written by the connection's task (3 chunks)", "0\r\n\r\n", true}}) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", route.path);
    Caller through(io, server->port(), request, route.end);
    for (int i = 0; i < 200; ++i) through.call();
    const std::string reply = through.call();
    const auto writes = server_writes(reply, route.chunked);
    // The baseline answers in one write; the other two are the floor's parts: the server's own
    // writes (each one goes out when written, and each costs the reader a wake-up), then the same
    // with the wait for readiness any event loop makes.
    Responder one(io, {reply}, Responder::Wait::Blocking);
    Responder split(io, writes, Responder::Wait::Blocking);
    Responder polled(io, writes, Responder::Wait::Epoll);
    Caller direct(io, one.port(), request, route.end);
    Caller in_writes(io, split.port(), request, route.end);
    Caller ready(io, polled.port(), request, route.end);
    AsioResponder bare(rt.workers(), writes);
    Caller asio_bare(io, bare.port(), request, route.end);
    for (int i = 0; i < 200; ++i) {
      direct.call();
      in_writes.call();
      ready.call();
      asio_bare.call();
    }
    std::vector<double> served, blocking, split_us, polled_us, bare_us, switches, served_cpu,
        bare_cpu;
    const auto per_call = [](Caller& c) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kPerRound; ++i) c.call();
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPerRound;
    };
    // On a CPU in every thread but the caller's: through one responder's rounds the others'
    // threads wait on their sockets, so this is that responder's work a request.
    const auto others_cpu_us = [] {
      return (bench::process_cpu_times(::getpid()) - bench::thread_cpu_times()).on_cpu_ms * 1e3;
    };
    for (int r = 0; r < kRounds; ++r) {
      blocking.push_back(per_call(direct));
      split_us.push_back(per_call(in_writes));
      polled_us.push_back(per_call(ready));
      const double b0 = others_cpu_us();
      bare_us.push_back(per_call(asio_bare));
      bare_cpu.push_back((others_cpu_us() - b0) / kPerRound);
      const long s0 = others_switches();
      const double c0 = others_cpu_us();
      served.push_back(per_call(through));
      served_cpu.push_back((others_cpu_us() - c0) / kPerRound);
      const long s1 = others_switches();
      // The responders' threads count too, but wait on their sockets through the served rounds.
      switches.push_back(double(s1 - s0) / kPerRound);
    }
    fmt::print("http server, {}: keep-alive requests one at a time, medians of {} rounds of {}\n",
               route.what, kRounds, kPerRound);
    fmt::print("  blocking responder, one write:          {:.1f} us a request\n", median(blocking));
    fmt::print("  blocking responder, the server's {} writes: {:.1f} us a request\n", writes.size(),
               median(split_us));
    fmt::print("  epoll responder, the server's {} writes:    {:.1f} us a request\n", writes.size(),
               median(polled_us));
    fmt::print("  bare Asio io_context ({} threads), the server's {} writes: {:.1f} us a request\n",
               rt.workers(), writes.size(), median(bare_us));
    fmt::print("  server:                                 {:.1f} us a request\n", median(served));
    fmt::print("  ratio time a request (server / blocking responder): {:.2f}\n",
               median(served) / median(blocking));
    fmt::print("  floor (epoll responder in the server's writes / blocking responder): {:.2f}\n",
               median(polled_us) / median(blocking));
    fmt::print("  floor on this run time's threads (bare Asio / blocking responder): {:.2f}\n",
               median(bare_us) / median(blocking));
    fmt::print("  context switches of the run time's threads a request: {:.2f}\n",
               median(switches));
    fmt::print(
        "  on a CPU a request, the server's threads / bare Asio's: {:.1f} / {:.1f} us (the "
        "server's own work {:+.1f} us)\n",
        median(served_cpu), median(bare_cpu), median(served_cpu) - median(bare_cpu));
  }
  return 0;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // The run time plays no part in it: once, before the runs for each worker count.
  if (std::getenv(bench::kWorkersVariable) == nullptr) print_head_cost();
  return bench::for_each_worker_count(argv, [] { return run_bench(); });
}
