/*
 * Checks time-outs, and a cell that is initialised once, against real timers. Each test drives a
 * coroutine through run() and asserts on what it returns; the concurrent ones spawn many tasks and
 * join them inside that coroutine. Operations that are meant to lose sleep for an hour, so a slow
 * machine does not change the winner.
 */
#include "platform/async/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/async/once.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

awaitable<int> value_after(Clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST(Timeout, ValueInTimeOrTimedOutWithTheOperationCancelled) {
  auto quick = run(with_timeout(10s, value_after(1ms, 7)));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 7);

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The flag is passed as a parameter because parameters are copied into the coroutine frame,
  // while a capture would stay in the lambda object.
  auto slow = run(with_timeout(5ms, [](auto flag) -> awaitable<int> {
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
      flag->store(true);
      // Rethrowing leaves with_timeout without a value, so it reports TimedOut. Swallowing the
      // error and reaching co_return would hand back 1 instead, since a value produced during
      // cancellation is kept.
      throw;
    }
    co_return 1;
  }(cancelled)));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().to_string(), "deadline has elapsed");
  EXPECT_EQ(fmt::format("{}", slow.error()), "deadline has elapsed");
  EXPECT_TRUE(cancelled->load());  // the slow operation was ended, not left running

  auto v = run(with_timeout(10s, sleep_for(1ms)));
  EXPECT_TRUE(v.has_value());
  auto deadline = run(with_deadline(Clock::now() + 2ms, sleep_for(1h)));
  EXPECT_FALSE(deadline.has_value());
}

TEST(Timeout, ExceptionFromTheOperationPassesThrough) {
  auto what = run([]() -> awaitable<std::string> {
    try {
      (void)co_await with_timeout(10s, []() -> awaitable<int> {
        // Suspends first, so the exception arrives while the group is already waiting on both the
        // operation and the timer.
        co_await sleep_for(1ms);
        throw std::runtime_error("peer went away");
      }());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(what, "peer went away");
}

TEST(Timeout, ManyConcurrentTimeoutsOnSeveralThreads) {
  auto outcomes = run([]() -> awaitable<std::pair<int, int>> {
    std::vector<JoinHandle<bool>> hs;
    for (int i = 0; i < 400; ++i) {
      // The loop index goes in as an argument, so each coroutine frame holds its own copy after
      // the lambda and `i` have moved on.
      hs.push_back(spawn([](int n) -> awaitable<bool> {
        // Even ones finish without waiting, odd ones never do.
        auto op = n % 2 ? value_after(1h, n) : []() -> awaitable<int> { co_return 0; }();
        auto r = co_await with_timeout(2ms, std::move(op));
        co_return r.has_value();
      }(i)));
    }
    int ok = 0, timed_out = 0;
    // The conditional yields one of the two counters as an lvalue, and the ++ outside the
    // parentheses raises that one.
    for (auto& h : hs) ((co_await h.join()).value() ? ok : timed_out)++;
    co_return std::pair{ok, timed_out};
  }());
  EXPECT_EQ(outcomes.first, 200);
  EXPECT_EQ(outcomes.second, 200);
}

TEST(OnceCell, InitialisedOnceUnderConcurrentCallers) {
  OnceCell<std::string> cell;
  std::atomic<int> inits{0};
  EXPECT_EQ(cell.get(), nullptr);
  auto all_same = run([](OnceCell<std::string>& c, std::atomic<int>& count) -> awaitable<bool> {
    std::vector<JoinHandle<std::string>> hs;
    for (int i = 0; i < 64; ++i) {
      hs.push_back(spawn([&c, &count, i]() -> awaitable<std::string> {
        auto init = [&count, i]() -> awaitable<std::string> {
          ++count;
          // Holds the initialisation open so that other callers can arrive while it is still
          // running.
          co_await sleep_for(2ms);
          // The index names the caller whose initialiser ran, so equal strings from all 64 tasks
          // mean they share one result.
          co_return "installation-" + std::to_string(i);
        };
        auto v = co_await c.get_or_init(init);
        co_return v.get();
      }));
    }
    std::string first;
    bool same = true;
    for (auto& h : hs) {
      auto v = (co_await h.join()).value();
      if (first.empty()) first = v;
      same = same && v == first;
    }
    co_return same;
  }(cell, inits));
  EXPECT_TRUE(all_same);
  EXPECT_EQ(inits.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_FALSE(run(cell.set("other")));
}

TEST(OnceCell, FailedInitLeavesTheCellEmptyForTheNextCaller) {
  OnceCell<int> cell;
  auto r = run([](OnceCell<int>& c) -> awaitable<std::pair<bool, int>> {
    bool threw = false;
    try {
      auto failing = []() -> awaitable<int> {
        // Makes the initialiser fail after a suspension rather than straight away.
        co_await yield_now();
        throw std::runtime_error("no store");
      };
      (void)co_await c.get_or_init(failing);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    auto working = []() -> awaitable<int> { co_return 3; };
    int v = (co_await c.get_or_init(working)).get();
    co_return std::pair{threw, v};
  }(cell));
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, 3);
}

}  // namespace
}  // namespace platform::async
