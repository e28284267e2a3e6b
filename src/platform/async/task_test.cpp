/*
 * Exercises spawned tasks, jobs on the blocking pool and `run_local` end to end, checking what a
 * joiner sees when work returns, throws, is aborted or loses its run time. Most tests start work,
 * force one ordering through a flag, a lock or a timer, then join and inspect either the value or
 * the `JoinError`, whose kind separates Failed from Cancelled. Locals captured by reference stay
 * valid because the test blocks on a join or `run` before they leave scope. Tests that stop a run
 * time or change the CPU mask build a private `Runtime`, since the shared one serves the other
 * tests.
 */
#include "platform/async/task.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/cpus.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Task, ManyTasksOnSeveralThreadsAllDeliverTheirValues) {
  // With a single worker the tasks would never run in parallel, so the test would pass without
  // proving what its name says.
  ASSERT_GE(Runtime::shared().workers(), 2u);
  auto sum = run([]() -> awaitable<long> {
    std::vector<JoinHandle<long>> handles;
    for (long i = 0; i < 2000; ++i) {
      // The number goes in as a parameter, not a capture: parameters are copied into the coroutine
      // frame, while this closure dies at the end of the statement, before the task resumes from
      // its yield.
      handles.push_back(spawn([](long v) -> awaitable<long> {
        co_await yield_now();
        co_return v * 2;
      }(i)));
    }
    long total = 0;
    for (auto& h : handles) {
      auto r = co_await h.join();
      total += r.value();
    }
    co_return total;
  }());
  // The inputs 0 to 1999 add up to 1,999,000 and each comes back doubled, so the total is
  // 3,998,000; a lost or repeated result would change it.
  EXPECT_EQ(sum, 2L * (1999L * 2000L / 2));
}

TEST(Task, ThrowingTaskIsReportedToItsJoiner) {
  auto h = spawn([]() -> awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("disk on fire");
  }());
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), JoinError::Kind::Failed);
  EXPECT_FALSE(r.error().kind() == JoinError::Kind::Cancelled);
  EXPECT_EQ(r.error().to_string(), "task failed: disk on fire");
  EXPECT_EQ(fmt::format("{}", r.error()), "task failed: disk on fire");
  // The original exception stays reachable through the error, so a joiner can rethrow it and catch
  // it by its own type instead of parsing the text.
  ASSERT_NE(r.error().cause<std::exception_ptr>(), nullptr);
  EXPECT_THROW(std::rethrow_exception(*r.error().cause<std::exception_ptr>()), std::runtime_error);
}

TEST(Task, SpawnKeepsTheCallableAliveUntilTheTaskEnds) {
  auto data = std::make_shared<int>(41);
  std::weak_ptr<int> weak = data;
  // The closure holds the only strong reference, and the coroutine reads `d` through the closure
  // after its sleep. The value 42 needs the closure alive until then; the expired weak pointer
  // below shows it was let go by the time the join returned.
  auto h = spawn([d = std::move(data)]() -> awaitable<int> {
    co_await sleep_for(1ms);
    co_return *d + 1;
  });
  EXPECT_EQ(h.join_blocking().value(), 42);
  EXPECT_TRUE(weak.expired());
}

// Every kind of wait a task can be parked in must end when the task is aborted.
// A task aborted on its own strand after its last wait (here: it aborts itself and returns at
// once) ends as any other; the abort must not surface from the spawn's machinery afterwards.
TEST(Task, AnAbortThatLandsAfterTheLastWaitEndsTheTaskCleanly) {
  for (int round = 0; round < 50; ++round) {
    auto own = std::make_shared<std::optional<AbortHandle>>();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    std::mutex m;
    // The task spins on `go` until its own abort handle has been stored, then aborts itself while
    // running. No wait follows, so the cancellation has nothing left to interrupt in the body.
    auto task = spawn([](auto own_handle, auto go, std::mutex* lock) -> awaitable<void> {
      while (!go->load()) std::this_thread::yield();
      std::lock_guard lk(*lock);
      (*own_handle)->abort();
      co_return;
    }(own, ready, &m));
    {
      std::lock_guard lk(m);
      own->emplace(task.abort_handle());
    }
    ready->store(true);
    auto r = task.join_blocking();
    // Both a normal end and Cancelled are accepted; what must not appear is Failed, which would
    // mean the abort escaped as an ordinary exception.
    if (!r) {
      EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
    }
  }
}

TEST(Task, AbortEndsWhateverTheTaskIsWaitingOn) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(std::shared_ptr<std::atomic<bool>> entered)> body;
  };
  // `tx` stays in scope and sends nothing until the loop is over, so the receive in the table has
  // neither a value nor a closed channel to end it. The single slot is enough for the final check.
  auto [tx, rx_owned] = channel<int>(1);
  auto rx = std::make_shared<Receiver<int>>(std::move(rx_owned));
  auto notify = std::make_shared<Notify>();
  auto mutex = std::make_shared<Mutex<>>();
  // Held through the whole loop so that `lock()` in the mutex case has to park; the semaphore
  // starts with no permits for the same reason.
  auto held = mutex->try_lock();
  auto sem = std::make_shared<Semaphore>(0);
  auto release_job = std::make_shared<std::atomic<bool>>(false);
  std::vector<Case> cases = {
      {"timer",
       [](auto entered) -> awaitable<void> {
         entered->store(true);
         co_await sleep_for(1h);
       }},
      {"channel recv",
       [rx](auto entered) -> awaitable<void> {
         entered->store(true);
         (void)co_await rx->recv();
       }},
      {"notify",
       [notify](auto entered) -> awaitable<void> {
         entered->store(true);
         co_await notify->notified();
       }},
      {"mutex",
       [mutex](auto entered) -> awaitable<void> {
         entered->store(true);
         auto g = co_await mutex->lock();
       }},
      {"semaphore",
       [sem](auto entered) -> awaitable<void> {
         entered->store(true);
         auto p = co_await sem->acquire();
       }},
      {"blocking job",
       [release_job](auto entered) -> awaitable<void> {
         // The flag is raised just before the wait, so the abort may land slightly before the task
         // is parked or while it is; either way the join must give Cancelled.
         entered->store(true);
         auto job = [release_job] {
           while (!release_job->load()) std::this_thread::sleep_for(1ms);
         };
         // The abort ends the wait, not the job: the job loops on its pool thread until
         // `release_job` is set after the loop, yet the join must return before that.
         co_await blocking(std::move(job));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // Capturing `c` by reference is fine because the task is joined before the loop moves on, and
    // the stored callable in `cases` outlives it.
    auto h = spawn([&c, entered]() { return c.body(entered); });
    while (!entered->load()) std::this_thread::sleep_for(1ms);
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled) << r.error().to_string();
    EXPECT_EQ(r.error().to_string(), "task cancelled");
  }
  release_job->store(true);
  // The aborted waiters gave nothing away: the lock and the channel still work.
  held->unlock();
  EXPECT_TRUE(mutex->try_lock().has_value());
  ASSERT_TRUE(tx.try_send(7).has_value());
  // Getting 7 here shows that the aborted `recv()` left no waiter behind to swallow the next
  // value.
  EXPECT_EQ(rx->try_recv().value(), 7);
}

TEST(Task, AbortBeforeTheTaskRunsAndAfterItFinished) {
  // Aborted before its first wait: it never gets past it.
  std::atomic<bool> passed{false};
  // Repeated because the abort races with the start of the task: different rounds may catch it
  // before it runs, at its yield or already finished.
  for (int i = 0; i < 200; ++i) {
    auto h = spawn([&passed]() -> awaitable<void> {
      co_await yield_now();
      passed = true;
    });
    h.abort();
    auto r = h.join_blocking();
    if (r) continue;  // it may have finished before the abort arrived
    EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
  }
  // Aborting a finished task changes nothing.
  auto done = spawn([]() -> awaitable<int> { co_return 5; });
  EXPECT_EQ(done.join_blocking().value(), 5);
  // The result is fixed once the task has ended, so a second join still gives 5 and not Cancelled.
  done.abort();
  EXPECT_EQ(done.join_blocking().value(), 5);
  EXPECT_TRUE(done.is_finished());
}

TEST(Task, AbortHandleCancelsFromAnotherThread) {
  auto h = spawn([]() -> awaitable<void> { co_await sleep_for(1h); });
  AbortHandle ah = h.abort_handle();
  std::thread([ah] { ah.abort(); }).join();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
  EXPECT_TRUE(ah.is_finished());
}

TEST(Task, DroppedHandleDetachesTheTask) {
  auto [tx, rx] = channel<int>(1);
  {
    // The task sends on its own copy of the sender, and its handle goes at the end of this block
    // while it still sleeps. The 3 received below can only come from a task that outlived its
    // handle.
    auto h = spawn([tx = tx]() -> awaitable<void> {
      co_await sleep_for(1ms);
      (void)co_await tx.send(3);
    });
  }
  auto got = run([](Receiver<int> in) -> awaitable<std::optional<int>> {
    co_return co_await in.recv();
  }(std::move(rx)));
  EXPECT_EQ(got, 3);
}

TEST(Task, ShutdownCancelsPendingTasksAndJoinsThreads) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 3, .blocking_threads = 2});
  EXPECT_EQ(rt->workers(), 3u);
  auto forever = spawn(*rt, []() -> awaitable<void> { co_await sleep_for(1h); }());
  auto quick = spawn(*rt, []() -> awaitable<int> { co_return 1; }());
  // Joining this one first shows that the private run time was serving tasks, so the Cancelled
  // result of `forever` comes from the shutdown.
  EXPECT_EQ(quick.join_blocking().value(), 1);
  rt->shutdown();
  // A second shutdown, and the destructor after it, must be harmless.
  rt->shutdown();
  rt.reset();
  // Joined after the run time is destroyed: the handle must still hold an outcome, or this call
  // would block forever.
  auto r = forever.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
}

// The default is two workers whether the process may run on one CPU, three or all of them:
// more would only hand each event between idle threads.
TEST(Task, DefaultIsTwoWorkersWhateverTheCpusThisProcessMayRunOn) {
  // The full mask is saved first, both to choose subsets from it and to put it back after each
  // round.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (const std::size_t allowed : {std::size_t{1}, std::size_t{3}, cpus.size()}) {
    // On a machine with two CPUs, for example, the round for three is skipped and those for one
    // and two still run.
    if (cpus.size() < allowed) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    // The narrowed mask only needs to cover the construction, where the count is chosen. It is
    // restored before the check so that a wrong count does not leave the later tests confined.
    const auto workers = Runtime(RuntimeOptions{.blocking_threads = 1}).workers();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(workers, 2u) << allowed << " CPUs allowed";
  }
  EXPECT_EQ(available_parallelism(), cpus.size());
}

// A clean-up that hops from handler to handler, queued just before the run time stops while
// its workers are busy: it still runs to its end, as a dropped listener's does at a program's
// exit, instead of being cut off with its objects still holding each other.
TEST(Task, ShutdownLetsAHoppingCleanUpQueuedBeforeItRunToItsEnd) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 2, .blocking_threads = 1});
  std::atomic<int> hops{0};
  std::atomic<bool> ended{false};
  auto strand = rt->make_strand();
  struct Hop {
    boost::asio::any_io_executor strand;
    std::atomic<int>* hops;
    std::atomic<bool>* ended;
    void operator()() const {
      // `fetch_add` returns the count before the increment, so the 24th call sees 23 and ends the
      // chain; the 23 calls before it each post a copy to the same strand.
      if (hops->fetch_add(1) + 1 == 24) {
        ended->store(true);
        return;
      }
      boost::asio::post(strand, *this);
    }
  };
  // One sleeper for each of the two workers keeps both busy, so the first hop is still queued when
  // `shutdown()` is called.
  for (int i = 0; i < 2; ++i)
    boost::asio::post(rt->context(), [] { std::this_thread::sleep_for(50ms); });
  boost::asio::post(strand, Hop{strand, &hops, &ended});
  rt->shutdown();
  EXPECT_TRUE(ended.load()) << "the clean-up was cut off after " << hops.load() << " hops";
}

TEST(Blocking, RunsOnThePoolAndResumesOnTheTask) {
  auto r = run([]() -> awaitable<std::pair<bool, bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    bool job_on_worker = co_await blocking([] { return Runtime::on_worker_thread(); });
    // Back on the task's own strand.
    auto ex_after = co_await boost::asio::this_coro::executor;
    // The second flag needs both the same executor as before and a worker thread, so resuming on
    // the pool thread that ran the job would fail it.
    co_return std::pair{job_on_worker, ex == ex_after && Runtime::on_worker_thread()};
  }());
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second);
}

TEST(Blocking, MovesValuesAndPropagatesExceptions) {
  auto p = run([]() -> awaitable<std::unique_ptr<int>> {
    // A move-only result proves the value is never copied on its way from the pool to the caller.
    auto job = [o = std::make_unique<int>(9)]() mutable { return std::move(o); };
    co_return co_await blocking(std::move(job));
  }());
  EXPECT_EQ(*p, 9);
  auto what = run([]() -> awaitable<std::string> {
    try {
      // Awaiting a job rethrows its exception with its type intact, whereas joining a
      // `spawn_blocking` handle, as below, returns it as a Failed error.
      co_await blocking([]() -> int { throw std::invalid_argument("bad gguf"); });
    } catch (const std::invalid_argument& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(what, "bad gguf");
  auto failed = spawn_blocking([]() -> int { throw std::runtime_error("x"); }).join_blocking();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), JoinError::Kind::Failed);
  EXPECT_EQ(spawn_blocking([] { return 4; }).join_blocking().value(), 4);
}

// What a job captured is gone when its caller resumes, even when letting go of it takes a
// while: a caller that counts the holders of what it handed the job sees none left.
TEST(Blocking, TheJobsCapturesAreReleasedBeforeTheCallerResumes) {
  struct SlowToDrop {
    std::shared_ptr<int> held;
    explicit SlowToDrop(std::shared_ptr<int> p) : held(std::move(p)) {}
    // Declaring the destructor suppresses the implicit moves, so they are defaulted here. A
    // moved-from object has a null `held` and skips the sleep, leaving the delay to the one that
    // really owns the pointer.
    SlowToDrop(SlowToDrop&&) = default;
    SlowToDrop& operator=(SlowToDrop&&) = default;
    // The member is released only after this body, so the extra reference lasts 50 ms longer. A
    // caller resumed too early would count 2 instead of 1.
    ~SlowToDrop() {
      if (held) std::this_thread::sleep_for(50ms);
    }
  };
  const auto shared = std::make_shared<int>(1);
  const long holders = run([&shared]() -> awaitable<long> {
    // A named job: GCC 12 can destroy a temporary of a co_await expression twice.
    auto job = [keep = SlowToDrop{shared}] { return *keep.held; };
    co_await blocking(std::move(job));
    co_return shared.use_count();
  }());
  EXPECT_EQ(holders, 1);
}

TEST(Blocking, ManyConcurrentJobs) {
  std::atomic<int> ran{0};
  auto total = run([&ran]() -> awaitable<int> {
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < 300; ++i) {
      hs.push_back(spawn([&ran, i]() -> awaitable<int> {
        co_return co_await blocking([&ran, i] {
          ++ran;
          return i;
        });
      }));
    }
    int sum = 0;
    for (auto& h : hs) sum += (co_await h.join()).value();
    co_return sum;
  }());
  EXPECT_EQ(ran.load(), 300);
  // The jobs return 0 to 299, which add up to 44,850; together with the count of 300 this shows
  // that each ran once and its value reached the right joiner.
  EXPECT_EQ(total, 299 * 300 / 2);
}

TEST(RunLocal, RunsOnTheCallingThread) {
  auto me = std::this_thread::get_id();
  auto r = run_local([me]() -> awaitable<std::pair<bool, int>> {
    bool here = std::this_thread::get_id() == me;
    co_await sleep_for(1ms);
    int v = co_await blocking([] { return 6; });
    // Checked again after a timer and a pool job, the two places where the coroutine could have
    // resumed on another thread.
    here = here && std::this_thread::get_id() == me;
    co_return std::pair{here, v};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, 6);
  auto failed = run_local([]() -> awaitable<void> {
    co_await yield_now();
    throw std::runtime_error("nope");
  }());
  ASSERT_FALSE(failed.has_value());
  // `detail()` gives the bare exception text, without the "task failed: " prefix that
  // `to_string()` puts in front.
  EXPECT_EQ(failed.error().detail(), "nope");
}

}  // namespace
}  // namespace platform::async
