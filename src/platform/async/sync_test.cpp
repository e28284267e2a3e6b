/*
 * Exercises the four primitives under real contention, mostly by spawning tasks on the shared
 * multi-threaded run time and joining them from the test's own thread. Tasks suspend while holding
 * a lock or permit, so that others get the chance to break in, and shared counters record what was
 * seen. Checks on the final state come after the joins, when the tasks' guards are gone and a
 * leaked lock or permit would show. Tests that depend on queue order either run on one thread or
 * poll with a try call until the waiter is known to be queued.
 */
#include "platform/async/sync.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

// The read and the write of the counter are split by a suspension, so two holders at once would
// read the same value and lose an increment, leaving the total under 16 * 300 = 4800.
TEST(Mutex, ExcludesAcrossAwaitsOnSeveralThreads) {
  Mutex<long> counter(0);
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 16; ++t) {
    hs.push_back(spawn([&counter]() -> awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        auto g = co_await counter.lock();
        long seen = *g;
        co_await yield_now();  // held across a suspension: nobody else may get in
        *g = seen + 1;
      }
    }));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 16 * 300);
  EXPECT_FALSE(counter.try_lock());
}

// The coroutine frame copies i but only refers to m, so the mutex must outlive the task. Returning
// drops the guard, which hands the lock to the next in line.
awaitable<void> take_in_turn(Mutex<std::vector<int>>& m, int i) {
  auto g = co_await m.lock();
  g->push_back(i);
}

TEST(Mutex, HandsTheLockToWaitersInArrivalOrder) {
  Mutex<std::vector<int>> m;
  // One thread: each waiter runs up to its wait in lock() before the next one starts, so the
  // queue order is known whatever the machine's load.
  auto done = run_local([](Mutex<std::vector<int>>& mutex) -> awaitable<bool> {
    // Taken before any task starts, so that all five have to queue.
    auto held = mutex.try_lock();
    if (!held) co_return false;
    const auto strand = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      // Sharing the caller's strand makes the yield below enough: its post lands behind the new
      // task's start, which then runs as far as lock() and queues.
      hs.push_back(spawn_on(strand, take_in_turn(mutex, i)));
      co_await yield_now();
    }
    held->unlock();
    bool all = true;
    // The join stands left of the && so that it still happens after an earlier failure; the other
    // way round, the remaining tasks would be skipped.
    for (auto& h : hs) all = (co_await h.join()).has_value() && all;
    co_return all;
  }(m));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(*m.try_lock().value(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// Lock attempts raced against tiny time-outs and aborts never leak the lock.
TEST(Mutex, CancelledWaitersNeverKeepTheLock) {
  Mutex<int> m(0);
  std::atomic<int> got{0};
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 12; ++t) {
    hs.push_back(spawn([&m, &got]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto r = co_await with_timeout(std::chrono::microseconds(15), m.lock());
        if (r) {
          ++got;
          // Both counts rise only when the lock was obtained, so they must match at the end,
          // however many of the 12 * 200 attempts time out.
          ++**r;
          co_await yield_now();
        }
      }
    }));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  auto g = m.try_lock();
  ASSERT_TRUE(g) << "a cancelled waiter kept the lock";
  EXPECT_EQ(**g, got.load());
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<int> lock(0);
  std::atomic<int> readers_in{0}, writers_in{0}, max_readers{0};
  std::atomic<bool> overlap{false};
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 12; ++t) {
    // Tasks 0, 4 and 8 write and the other nine read, hence the final value of 3 * 150 = 450.
    bool writer = t % 4 == 0;
    hs.push_back(spawn([&, writer]() -> awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        if (writer) {
          auto g = co_await lock.write();
          if (++writers_in != 1 || readers_in != 0) overlap = true;
          ++*g;
          co_await yield_now();
          // Counted out while the guard is still held; after its release the next holder could see
          // a stale count and report a false overlap.
          --writers_in;
        } else {
          auto g = co_await lock.read();
          int now = ++readers_in;
          if (writers_in != 0) overlap = true;
          int prev = max_readers.load();
          while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
          }
          co_await yield_now();
          --readers_in;
        }
      }
    }));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(*lock.try_write().value(), 3 * 150);
}

TEST(RwLock, QueuedWriterHoldsBackLaterReaders) {
  RwLock<int> lock(0);
  // Keeps the writer below from getting the lock at once, so that it has to queue.
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  auto writer = spawn([&lock]() -> awaitable<void> {
    auto g = co_await lock.write();
    *g = 1;
  });
  // Once the writer waits, new readers must queue behind it.
  while (lock.try_read()) std::this_thread::yield();
  EXPECT_FALSE(lock.try_write());
  reader->unlock();
  ASSERT_TRUE(writer.join_blocking());
  EXPECT_EQ(**lock.try_read(), 1);
}

TEST(Notify, StoresOneWakeUpForTheNextWaiter) {
  Notify n;
  n.notify_one();
  n.notify_one();  // at most one is kept
  auto r = run([](Notify& notify) -> awaitable<std::pair<bool, bool>> {
    auto first = co_await with_timeout(10s, notify.notified());
    // Both notify_one calls came before any waiter and merged into one stored wake-up, which the
    // first wait used up, so this one must run into its time-out.
    auto second = co_await with_timeout(2ms, notify.notified());
    co_return std::pair{first.has_value(), second.has_value()};
  }(n));
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
}

TEST(Notify, NotifyWaitersWakesEveryoneWaitingAndStoresNothing) {
  Notify n;
  std::atomic<int> waiting{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 20; ++i) {
    hs.push_back(spawn([&n, &waiting]() -> awaitable<void> {
      auto wait = n.notified();
      ++waiting;
      co_await std::move(wait);
    }));
  }
  // Wake everyone who is queued; late arrivals get the next broadcast.
  while (!std::all_of(hs.begin(), hs.end(), [](auto& h) { return h.is_finished(); })) {
    // Repeated because a broadcast is not stored: a task that queues just after one would
    // otherwise sleep for good.
    n.notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking());
  auto stored = run([](Notify& notify) -> awaitable<bool> {
    co_return (co_await with_timeout(2ms, notify.notified())).has_value();
  }(n));
  EXPECT_FALSE(stored);
}

TEST(Notify, WakeUpGivenToACancelledWaiterPassesOn) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) {
    hs.push_back(spawn([&n, &woken]() -> awaitable<void> {
      for (;;) {
        auto r = co_await with_timeout(std::chrono::microseconds(20), n.notified());
        if (r) {
          ++woken;
          co_return;
        }
      }
    }));
  }
  // Each notify_one wakes one waiter, whatever time-outs interleave: a wake-up handed to a
  // waiter that is timing out goes to another one (or is stored), never lost.
  for (int i = 0; i < 8; ++i) {
    // Sent one at a time, since two wake-ups with nobody queued would merge into one. A lost
    // wake-up shows as a hang in the wait below, not as a failed check.
    n.notify_one();
    while (woken.load() != i + 1) std::this_thread::sleep_for(100us);
  }
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking());
  EXPECT_EQ(woken.load(), 8);
}

TEST(Semaphore, BoundsConcurrencyAndReturnsEveryPermit) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 20; ++t) {
    hs.push_back(spawn([&]() -> awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        // Every third round, from i = 0, allows only 10 microseconds and often gives up while
        // queued; the others allow a second.
        auto r =
            co_await with_timeout(std::chrono::microseconds(i % 3 ? 1000000 : 10), sem.acquire());
        if (!r) continue;
        int now = ++inside;
        int prev = max_inside.load();
        // Raises the maximum to now. A failed exchange reloads prev, so the loop ends once some
        // task has stored a value at least as high.
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        co_await yield_now();
        --inside;
      }
    }));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, ManyPermitsAtOnceAndForget) {
  Semaphore sem(2);
  auto big = spawn([&sem]() -> awaitable<std::size_t> {
    auto p = co_await sem.acquire(3);
    co_return p.count();
  });
  // Once the request for 3 is queued, it goes before later ones.
  while (sem.try_acquire(1)) std::this_thread::yield();
  // Brings the free permits from 2 to the 3 that the queued request needs in one go.
  sem.add_permits(1);
  EXPECT_EQ(big.join_blocking().value(), 3u);
  EXPECT_EQ(sem.available_permits(), 3u);
  {
    auto p = sem.try_acquire(2);
    ASSERT_TRUE(p);
    // The permit now counts 0 and gives nothing back at the end of the block, leaving 3 - 2 = 1.
    p->forget();
  }
  EXPECT_EQ(sem.available_permits(), 1u);
}

}  // namespace
}  // namespace platform::async
