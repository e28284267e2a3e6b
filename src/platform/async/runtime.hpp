// The shared run time: one multi-threaded io_context and one blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace platform::async {

struct RuntimeOptions {
  // Threads running the io_context; 0: Runtime::kDefaultWorkers.
  std::size_t workers = 0;
  std::size_t blocking_threads = 0;  // threads of the blocking pool; 0: 32
};

class Runtime {
 public:
  // Two, whatever the CPUs: a node's own work is I/O and short handlers (the engine, in its own
  // process, is what wants the CPUs; blocking work has its pool). A worker more only adds
  // wake-ups: after each batch of events the io_context hands the reactor to an idle worker, so
  // with one per CPU (8) a token streamed over QUIC put 2.4 threads to sleep, with two 0.5.
  static constexpr std::size_t kDefaultWorkers = 2;

  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shuts down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide run time, created on first use with default options.
  static Runtime& shared();
  // Creates the process-wide run time with these options; a later call, or one after
  // shared() already created it, returns the existing one unchanged.
  static Runtime& init_shared(RuntimeOptions options);
  // True on a worker thread of any Runtime (where blocking the thread would starve tasks).
  static bool on_worker_thread();

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  // A fresh strand on the io_context: every spawned task runs on its own.
  boost::asio::any_io_executor make_strand();
  boost::asio::thread_pool& blocking_pool();
  std::size_t workers() const;

  // Lets the work already queued run (and what it queues, for a bounded number of rounds, at
  // most a second in all), waits for the blocking pool's jobs, stops the io_context and joins
  // its threads; no task runs afterwards. Tasks still pending are destroyed with the Runtime (their
  // joiners see them cancelled). Must not be called from a worker thread. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Runs `job` on the shared run time's blocking pool.
void post_blocking(std::move_only_function<void()> job);
}  // namespace detail

}  // namespace platform::async
