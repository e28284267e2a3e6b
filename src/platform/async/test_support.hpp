// Helpers shared by this layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"

// gtest's ASSERT_* end a test with a plain `return`, which a coroutine cannot use. These record
// the failure and end the coroutine (one returning awaitable<void>), so nothing after them
// dereferences a value that is not there:
//   auto conn = co_await client.connect(addr);
//   CO_ASSERT_TRUE(conn);
//   co_await conn->open_stream();
#define CO_ASSERT_TRUE(condition)                                                 \
  if (static_cast<bool>(condition)) {                                             \
  } else {                                                                        \
    ADD_FAILURE() << "Value of: " #condition "\n  Actual: false\nExpected: true"; \
    co_return;                                                                    \
  }
#define CO_ASSERT_FALSE(condition)                                                \
  if (!static_cast<bool>(condition)) {                                            \
  } else {                                                                        \
    ADD_FAILURE() << "Value of: " #condition "\n  Actual: true\nExpected: false"; \
    co_return;                                                                    \
  }

namespace platform::async::testing {

// Runs `task` on the shared run time (several worker threads) and returns its value.
template <typename T>
T run(awaitable<T> task) {
  auto r = block_on(std::move(task));
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << r.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// How long a test waits for an event by default: as long as a loaded machine may need. Only the
// event ends a wait early, so a generous bound costs nothing when the test passes.
inline constexpr std::chrono::seconds kPatience{60};

// How often a wait looks again; a check that costs the system under test (a hub request) asks
// for less.
inline constexpr std::chrono::milliseconds kPoll{20};

// Polls `done` until it holds or `limit` has passed; whether it held. The one wait of every
// test: never a fixed sleep.
template <class F>
bool eventually(F&& done, Clock::duration limit = kPatience, Clock::duration every = kPoll) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// The same inside a coroutine: waits on the run time's timer, so the thread keeps serving the
// handlers that make `done` true.
template <class F>
awaitable<bool> eventually_async(F done, Clock::duration limit = kPatience,
                                 Clock::duration every = kPoll) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (Clock::now() >= end) co_return false;
    co_await sleep_for(every);
  }
}

// A fixture with an io_context of its own run on a few threads, for the tests that bind
// endpoints on it. TearDown lets the threads run until the work the test left has ended:
// stopping the io_context instead would drop closing handlers unrun and leak what they close.
class ThreadedIoTest : public ::testing::Test {
 protected:
  explicit ThreadedIoTest(int threads = 4) : thread_count_(threads) {}

  void SetUp() override {
    for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Runs the coroutine `f` makes on the io_context and waits for its value.
  template <typename F>
  auto run(F f) {
    return boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future).get();
  }
  // Starts it there; the future holds its value.
  template <typename F>
  auto spawn(F f) {
    return boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;

 private:
  int thread_count_;
};

}  // namespace platform::async::testing
