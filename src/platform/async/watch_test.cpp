/*
 * Checks the watch channel through its version counter: a send raises the version, and a receiver
 * compares it with the one it last saw. Single-receiver steps run through run(), while the closing
 * and many-receiver tests spawn tasks that loop on changed() until the last sender is gone. Those
 * loops end only if every sender is really destroyed, which is why the tests move senders away.
 */
#include "platform/async/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Watch, ReceiversSeeTheLatestValueAndEachKeepsItsOwnPlace) {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_EQ(*rx.borrow(), "initial");
  EXPECT_FALSE(rx.has_changed().value());
  auto rx2 = rx;  // starts from the same seen version
  tx.send("a");
  tx.send("b");  // coalesces: receivers see only the latest
  EXPECT_TRUE(rx.has_changed().value());
  run([](WatchReceiver<std::string>& in) -> awaitable<void> {
    // One wait takes the receiver from version 0 straight to 2, so both sends are consumed at once
    // and nothing newer is left.
    EXPECT_TRUE(co_await in.changed());
    EXPECT_EQ(in.get(), "b");
    EXPECT_FALSE(in.has_changed().value());
  }(rx));
  EXPECT_TRUE(rx2.has_changed().value());
  EXPECT_EQ(*rx2.borrow_and_update(), "b");
  EXPECT_FALSE(rx2.has_changed().value());
  auto rx3 = tx.subscribe();  // counts the current value as seen
  EXPECT_FALSE(rx3.has_changed().value());
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, SenderGoneEndsTheWaitButUnseenValueComesFirst) {
  auto [tx, rx] = watch<bool>(false);
  auto tx2 = tx;
  // The task owns a copy of the receiver with its own seen version, so the outer rx still has the
  // value unseen afterwards.
  auto waiter = spawn([rx = rx]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> outcomes;  // 1 changed, 0 closed
    for (;;) {
      auto r = co_await rx.changed();
      outcomes.push_back(r ? 1 : 0);
      if (!r) co_return outcomes;
    }
  });
  tx.send(true);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.sender_gone());  // a second sender still holds it open
  { auto gone = std::move(tx2); }
  auto outcomes = waiter.join_blocking().value();
  ASSERT_GE(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.back(), 0);
  // There was one send, so at most one 1 can come before the closing 0.
  EXPECT_LE(outcomes.size(), 2u);
  EXPECT_TRUE(rx.sender_gone());
  // has_changed() looks at the sender count first and reports Closed even though rx has an unseen
  // value; changed() looks at the version first and still delivers it below.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.has_changed().error().to_string(), "channel closed");
  // The last value stays readable, and a receiver that had not seen it gets it once.
  EXPECT_TRUE(rx.get());
  auto again = run([](WatchReceiver<bool>& in) -> awaitable<std::pair<bool, bool>> {
    bool first = co_await in.changed() ? true : false;
    bool second = co_await in.changed() ? true : false;
    co_return std::pair{first, second};
  }(rx));
  EXPECT_TRUE(again.first);
  EXPECT_FALSE(again.second);
}

TEST(Watch, ManyReceiversFollowAFastSenderToTheEnd) {
  constexpr int kLast = 5000;
  auto [tx, rx] = watch<int>(0);
  std::vector<JoinHandle<bool>> followers;
  for (int r = 0; r < 6; ++r) {
    followers.push_back(spawn([rx = rx]() mutable -> awaitable<bool> {
      int last = 0;
      while (co_await rx.changed()) {
        int v = rx.get();
        // changed() and get() lock separately, so get() may read a newer value than the one marked
        // seen and the next round may read it again. Equal values are therefore fine; only a
        // smaller one is an error.
        if (v < last) co_return false;  // values never go back
        last = v;
      }
      co_return rx.get() == kLast;
    }));
  }
  // The only sender moves into the task. Left in the test body, it would keep the channel open and
  // the followers would never finish.
  auto sender = spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
    for (int i = 1; i <= kLast; ++i) {
      tx.send_modify([i](int& v) { v = i; });
      if (i % 64 == 0) co_await yield_now();
    }
  });
  ASSERT_TRUE(sender.join_blocking());
  for (auto& f : followers) EXPECT_TRUE(f.join_blocking().value());
}

TEST(Watch, ChangedRacesATimeOutWithoutMissingAValue) {
  auto [tx, rx] = watch<int>(0);
  auto r = run([](WatchReceiver<int>& in) -> awaitable<bool> {
    auto first = co_await with_timeout(1ms, in.changed());
    co_return !first.has_value();
  }(rx));
  EXPECT_TRUE(r);  // nothing sent: the wait timed out
  tx.send(4);
  auto seen = run([](WatchReceiver<int>& in) -> awaitable<int> {
    // The timed-out wait did not touch the seen version, so the send is still unseen here and
    // changed() returns without parking.
    auto got = co_await with_timeout(10s, in.changed());
    // The outer result says whether the wait beat the timer, the inner one whether the channel was
    // still open.
    co_return got&&* got ? in.get() : -1;
  }(rx));
  EXPECT_EQ(seen, 4);
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 99; }));
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_EQ(tx.send_replace(5), 4);
}

}  // namespace
}  // namespace platform::async
