#include "platform/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

// The failure log of the tests: what it was told, in order, and a wake-up per report.
struct Reports {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> lines;  // (task, error text)
  Semaphore reported{0};

  TaskSet::FailureLog log() {
    return [self = this](std::string_view task, const JoinError& e) {
      {
        std::lock_guard lk(self->m);
        self->lines.emplace_back(std::string(task), e.to_string());
      }
      self->reported.add_permits(1);
    };
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lk(m);
    return lines;
  }
};

// A task that waits until it is aborted, holding `token` meanwhile.
awaitable<void> park_forever(std::shared_ptr<int> token) {
  (void)token;
  co_await sleep_for(24h);
}

TEST(TaskSet, DroppingAbortsAndJoinsEveryTask) {
  auto token = std::make_shared<int>(0);
  std::vector<JoinHandle<void>> tasks;
  {
    TaskSet set;
    for (int i = 0; i < 50; ++i) {
      tasks.push_back(spawn(park_forever(token)));
      set.adopt("parked", tasks.back());
    }
    EXPECT_EQ(set.size(), 50u);
  }
  // Dropped off the workers: every task has ended, cancelled, and let go of what it held.
  for (const auto& t : tasks) {
    ASSERT_TRUE(t.is_finished());
    auto r = t.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskSet, ReportsFailuresWithTheTaskNameAndNothingElse) {
  struct Case {
    const char* name;
    std::function<awaitable<void>()> body;
    bool aborted;
    std::optional<std::string> report;  // the error text the log is given, if any
  };
  const std::vector<Case> cases = {
      {"ends well", []() -> awaitable<void> { co_return; }, false, std::nullopt},
      {"throws",
       []() -> awaitable<void> {
         co_await yield_now();
         throw std::runtime_error("disk on fire");
       },
       false, "task failed: disk on fire"},
      {"throws a non-exception",
       []() -> awaitable<void> {
         co_await yield_now();
         throw 42;
       },
       false, "task failed: unknown exception"},
      {"aborted", []() -> awaitable<void> { co_await sleep_for(24h); }, true, std::nullopt},
      {"fails while being aborted",
       []() -> awaitable<void> {
         try {
           co_await sleep_for(24h);
         } catch (const boost::system::system_error&) {
         }
         throw std::logic_error("clean-up failed");
       },
       true, "task failed: clean-up failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    TaskSet set(reports.log());
    set.spawn(c.name, c.body);
    if (c.aborted) set.abort_all();
    run(set.join_all());
    EXPECT_TRUE(set.empty());
    const auto seen = reports.seen();
    if (!c.report) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.name);
    EXPECT_EQ(seen[0].second, *c.report);
  }
}

TEST(TaskSet, ForgetsTasksAsTheyEnd) {
  TaskSet set;
  run([&set]() -> awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 200; ++i) {
        set.spawn("quick", []() -> awaitable<void> { co_await yield_now(); });
      }
      co_await set.join_all();
      EXPECT_EQ(set.size(), 0u);
    }
  }());
  // One that keeps running stays; the ended ones around it do not.
  auto token = std::make_shared<int>(0);
  set.spawn("parked", park_forever(token));
  for (int i = 0; i < 100; ++i) set.spawn("quick", []() -> awaitable<void> { co_return; });
  EXPECT_GE(set.size(), 1u);
  set.abort_all();
  run(set.join_all());
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskSet, ShutdownAbortsJoinsAndClosesTheSet) {
  Reports reports;
  TaskSet set(reports.log());
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 10; ++i) set.spawn("parked", park_forever(token));
  run(set.shutdown());
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(token.use_count(), 1);
  // A task handed over afterwards does not run on: it is aborted at once.
  auto late = spawn(park_forever(token));
  set.adopt("late", late);
  auto r = late.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
  EXPECT_TRUE(reports.seen().empty());
}

// On a worker the set is not joined on the spot: the task ends at its next wait, after the set
// is gone, and its failure still reaches the log, which owns what it uses.
TEST(TaskSet, DroppedOnAWorkerTheAbortedTasksEndOnTheirOwnAndStillReport) {
  auto reports = std::make_shared<Reports>();
  auto [done_tx, done_rx] = oneshot<bool>();
  auto log = [reports](std::string_view task, const JoinError& e) { reports->log()(task, e); };
  run([&]() -> awaitable<void> {
    auto set = std::make_unique<TaskSet>(log);
    auto body = [done = std::move(done_tx)]() mutable -> awaitable<void> {
      try {
        co_await sleep_for(24h);
      } catch (const boost::system::system_error&) {
      }
      (void)done.send(true);
      throw std::runtime_error("after the owner");
    };
    set->spawn("outliving", std::move(body));
    set.reset();
    EXPECT_TRUE(Runtime::on_worker_thread());
    CO_ASSERT_TRUE(co_await done_rx.recv());
    co_await reports->reported.acquire();
  }());
  const auto seen = reports->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            std::pair(std::string("outliving"), std::string("task failed: after the owner")));
}

// A task that drops the set it belongs to: the drop does not wait for the task itself (which is
// running it), but does wait for the others. Run where a drop blocks: off the workers, on a
// private run time of this thread.
TEST(TaskSet, ATaskMayDropItsOwnSet) {
  auto others = std::make_shared<int>(0);
  std::vector<JoinHandle<void>> other_tasks;
  auto dropped = run_local([&]() -> awaitable<bool> {
    auto set = std::make_shared<TaskSet>();
    for (int i = 0; i < 5; ++i) {
      other_tasks.push_back(spawn(park_forever(others)));  // on the shared run time
      set->adopt("other", other_tasks.back());
    }
    auto [dropped_tx, dropped_rx] = oneshot<bool>();
    auto dropper = [holder = set, tx = std::move(dropped_tx)]() mutable -> awaitable<void> {
      co_await yield_now();
      holder.reset();  // the last owner: the set goes here, inside its own task
      (void)tx.send(true);
    };
    auto here = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    set->adopt("dropper", spawn_on(here, detail::call_held(std::move(dropper))));
    set.reset();
    co_return (co_await dropped_rx.recv()).value_or(false);
  }());
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped);
  for (const auto& t : other_tasks) EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(others.use_count(), 1);
}

// Tasks ending while their set is dropped, over and over: nothing is lost, nothing hangs.
TEST(TaskSet, TasksEndingWhileTheSetIsDroppedNeitherHangNorLeak) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> reported{0};
  for (int round = 0; round < 300; ++round) {
    TaskSet set([&reported](std::string_view, const JoinError&) { ++reported; });
    for (int i = 0; i < 8; ++i) {
      set.spawn("racing", [token, i]() -> awaitable<void> {
        if (i % 2 == 0) co_await yield_now();
        if (i % 4 == 0) throw std::runtime_error("ends with the drop");
      });
    }
  }
  EXPECT_EQ(token.use_count(), 1);
  // Only a task that had not been aborted yet can report; none may report twice.
  EXPECT_LE(reported.load(), 300 * 2);
}

TEST(TaskSet, AMovedSetKeepsItsTasks) {
  auto token = std::make_shared<int>(0);
  TaskSet first;
  first.spawn("parked", park_forever(token));
  TaskSet second(std::move(first));
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(first.size(), 0u);
  // What a moved-from set is handed does not run on unowned.
  auto stray = spawn(park_forever(token));
  first.adopt("stray", stray);
  auto r = stray.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
  TaskSet third;
  third = std::move(second);
  EXPECT_EQ(third.size(), 1u);
  run(third.shutdown());
  EXPECT_TRUE(third.empty());
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace platform::async
