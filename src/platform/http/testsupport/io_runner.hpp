// Test helper: a multi-threaded io_context that drives one coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace platform::http::testsupport {

// A multi-threaded io_context for tests, shaped like the program's shared run time.
// run() drives one coroutine to its end from the test's thread.
class IoRunner {
 public:
  explicit IoRunner(int threads = 4) : guard_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoRunner() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future).get();
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future).get();
  }
  // The same from a strand, as the program's spawned tasks run.
  void run_serial(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(task), boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::http::testsupport
