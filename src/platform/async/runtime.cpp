#include "platform/async/runtime.hpp"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::async {

namespace asio = boost::asio;

namespace {
thread_local bool t_on_worker = false;
}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions o)
      : worker_count(o.workers ? o.workers : kDefaultWorkers),
        pool(o.blocking_threads ? o.blocking_threads : 32),
        ctx(static_cast<int>(worker_count)),
        guard(asio::make_work_guard(ctx)) {
    threads.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      threads.emplace_back([this] {
        t_on_worker = true;
        ctx.run();
      });
    }
  }

  std::size_t worker_count;
  std::mutex stop_m;
  bool stopped = false;
  // Declared before the io_context so it is destroyed after it: task frames still queued are
  // destroyed with the io_context, and their destructors may hand work to the blocking pool
  // (a child process to reap). The pool is joined by then and drops what it is handed.
  asio::thread_pool pool;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  shutdown();
}

namespace {
std::once_flag g_shared_once;
std::optional<Runtime> g_shared;  // destroyed at exit, which joins its threads
}  // namespace

Runtime& Runtime::init_shared(RuntimeOptions options) {
  std::call_once(g_shared_once, [&] {
    // A worker that ends frees its OpenSSL per-thread state (error queue, random generator)
    // only while OpenSSL is still set up. OpenSSL is set up first, so that its clean-up at exit
    // runs after ours; the workers are joined at exit, not in the static destructor, which runs
    // after every exit handler.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    g_shared.emplace(options);
    std::atexit([] {
      if (!on_worker_thread()) g_shared->shutdown();
    });
  });
  return *g_shared;
}

Runtime& Runtime::shared() {
  return init_shared({});
}

bool Runtime::on_worker_thread() {
  return t_on_worker;
}

asio::io_context& Runtime::context() {
  return impl_->ctx;
}
asio::any_io_executor Runtime::executor() {
  return impl_->ctx.get_executor();
}
asio::any_io_executor Runtime::make_strand() {
  return asio::make_strand(impl_->ctx);
}
asio::thread_pool& Runtime::blocking_pool() {
  return impl_->pool;
}
std::size_t Runtime::workers() const {
  return impl_->worker_count;
}

namespace {

// Lets the work already queued run, and what it queues in turn, for a bounded number of rounds:
// a clean-up that hops from handler to handler (a dropped listener aborting its tasks, which
// close their endpoint, which ends its connections) finishes instead of being cut off halfway
// with its objects still holding each other. Each round waits for a marker posted behind
// everything queued so far; a suspended task (a timer, a socket with nothing to read) is not
// waited for.
void let_queued_work_run(asio::io_context& ctx, std::chrono::steady_clock::time_point until) {
  constexpr int kRounds = 128;
  for (int i = 0; i < kRounds; ++i) {
    auto reached = std::make_shared<std::promise<void>>();
    auto marker = reached->get_future();
    asio::post(ctx, [reached] { reached->set_value(); });
    if (marker.wait_until(until) != std::future_status::ready) return;
  }
}

}  // namespace

void Runtime::shutdown() {
  std::lock_guard lk(impl_->stop_m);
  if (impl_->stopped) return;
  assert(!t_on_worker && "Runtime::shutdown from a worker thread");
  impl_->stopped = true;
  // The work guard is still held here, so the workers keep running the markers.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  let_queued_work_run(impl_->ctx, until);
  impl_->pool.join();
  let_queued_work_run(impl_->ctx, until);
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // What is still queued is destroyed with the io_context, in ~Impl: pending task frames run
  // their destructors there and report their tasks cancelled.
}

namespace detail {
void post_blocking(std::move_only_function<void()> job) {
  asio::post(Runtime::shared().blocking_pool(), std::move(job));
}
}  // namespace detail

}  // namespace platform::async
