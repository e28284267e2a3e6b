/*
 * Checks what race() returns, that it loses no value, which exceptions it lets through and how it
 * ends when aborted. Losing sides are mostly waits that cannot end by themselves in time, so a
 * test finishes only if cancellation reaches them.
 */
#include "platform/async/race.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/async/channel.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/watch.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Race, TheFirstToEndWinsAndTheOtherIsCancelled) {
  run([]() -> awaitable<void> {
    // The change is sent before the race starts, so changed() can end at once, while the sleep can
    // only end by cancellation.
    auto [tx, rx] = watch(0);
    tx.send(1);
    auto r = co_await race(sleep_for(24h), rx.changed());
    EXPECT_FALSE(r.first.has_value());
    CO_ASSERT_TRUE(r.second.has_value());
    EXPECT_TRUE(r.second->has_value());

    auto notify = std::make_shared<Notify>();
    auto got = co_await race([]() -> awaitable<int> { co_return 7; }(), notify->notified());
    EXPECT_EQ(got.first, 7);
    EXPECT_FALSE(got.second.has_value());
    // The cancelled waiter left the queue: the stored wake-up goes to the next one.
    notify->notify_one();
    co_await notify->notified();
  }());
}

// However close the two ends are, a value the loser took is handed back, never dropped.
TEST(Race, NothingTheLoserTookIsDropped) {
  constexpr int kItems = 2000;
  const int received = run([]() -> awaitable<int> {
    auto [tx, rx] = channel<int>(kItems);
    // The channel has room for all 2000 items, so no send is refused for lack of a slot.
    for (int i = 0; i < kItems; ++i) (void)tx.try_send(i);
    int total = 0;
    for (int i = 0; i < kItems; ++i) {
      auto r = co_await race(rx.recv(), yield_now());
      // `first` is counted whichever side won: recv() may lose to yield_now() and still have taken
      // an item before its cancellation landed.
      if (r.first && *r.first) ++total;
    }
    while (rx.try_recv()) ++total;
    co_return total;
  }());
  EXPECT_EQ(received, kItems);
}

TEST(Race, ExceptionsPassThrough) {
  struct Case {
    const char* name;
    std::function<awaitable<int>()> a;
    std::function<awaitable<int>()> b;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"the winner throws", []() -> awaitable<int> { throw std::runtime_error("winner"); },
       []() -> awaitable<int> {
         co_await sleep_for(24h);
         co_return 0;
       },
       "winner"},
      {"the loser throws something of its own", []() -> awaitable<int> { co_return 1; },
       []() -> awaitable<int> {
         // Swallows the cancellation and ends with another error, which race() must not mistake
         // for operation_aborted.
         try {
           co_await sleep_for(24h);
         } catch (const boost::system::system_error&) {
         }
         throw std::runtime_error("loser");
       },
       "loser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closure is a temporary that lives until run() returns, so the coroutine can reach `c`
    // through it.
    const std::string what = run([&c]() -> awaitable<std::string> {
      try {
        (void)co_await race(c.a(), c.b());
      } catch (const std::runtime_error& e) {
        co_return e.what();
      }
      co_return "nothing thrown";
    }());
    EXPECT_EQ(what, c.what);
  }
}

TEST(Race, AbortingTheRacerEndsBothSides) {
  auto notify = std::make_shared<Notify>();
  auto task = spawn(
      [notify]() -> awaitable<void> { (void)co_await race(sleep_for(24h), notify->notified()); });
  // Neither side can end by itself here, so the join below returns only because of the abort.
  task.abort();
  auto r = task.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().kind() == JoinError::Kind::Cancelled);
  // Nothing is left queued on the notify by the aborted side.
  notify->notify_one();
  // Takes the stored wake-up; a waiter still live in the queue would have received it instead, and
  // this wait would not end.
  run([notify]() -> awaitable<void> { co_await notify->notified(); }());
}

}  // namespace
}  // namespace platform::async
