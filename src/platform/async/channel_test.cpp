/*
 * Drives the channel types with concurrent tasks and plain threads, checking that values are
 * neither lost nor repeated, that order holds per producer, and that each side learns when the
 * other goes away. Receive loops run until recv() gives nullopt, which needs every sender
 * destroyed, so a test gives up its own `tx` before waiting for such a loop to end. Receivers are
 * passed to coroutines as parameters and so live in the coroutine frame. The last part tears a run
 * time down in a child process while both ends are still held by waiting tasks.
 */
#include "platform/async/channel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

// `seq` counts from 0 separately for each producer, so order can be checked while producers
// interleave freely.
struct Item {
  int producer;
  int seq;
};

TEST(Channel, ManyProducersThroughASmallBufferLoseNothingAndKeepOrder) {
  constexpr int kProducers = 8, kEach = 1500;
  auto [tx, rx] = channel<Item>(16);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn([tx = tx, p]() -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto r = co_await tx.send(Item{p, i});
        if (!r) throw std::runtime_error("send failed");
      }
    }));
  }
  { auto drop = std::move(tx); }  // only the producers' copies remain
  auto counts = run([](Receiver<Item> in) -> awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await in.recv()) {
      // `next[p]` is the number due from producer p: after {3, 0} and {3, 1}, next[3] is 2, so a
      // gap, a repeat or a swap fails here.
      if (item->seq != next[item->producer]) throw std::runtime_error("out of order");
      ++next[item->producer];
    }
    co_return next;
  }(std::move(rx)));
  // Catches items missing from a producer's tail, which the order check cannot notice.
  for (int c : counts) EXPECT_EQ(c, kEach);
  for (auto& h : producers) EXPECT_TRUE(h.join_blocking().has_value());
}

TEST(Channel, FullChannelMakesSendWaitForTheReceiver) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), TrySendError<int>::Kind::Full);
  ASSERT_NE(full.error().cause<int>(), nullptr);
  EXPECT_EQ(*full.error().cause<int>(), 3);
  EXPECT_EQ(full.error().to_string(), "channel full");

  std::atomic<bool> third_sent{false};
  auto sender = spawn([&third_sent, tx = tx]() -> awaitable<void> {
    (void)co_await tx.send(3);
    third_sent = true;
  });
  // The waiting sender cannot have got through before a slot was freed.
  EXPECT_EQ(rx.size(), 2u);
  // Holds whether the task has parked or not even started, since the channel is full in both
  // cases.
  EXPECT_FALSE(third_sent.load());
  // Taking an item wakes one parked sender but does not reserve the slot for it; the send loops
  // and pushes again. The join below makes sure 3 is queued before it is read.
  EXPECT_EQ(rx.try_recv().value(), 1);
  ASSERT_TRUE(sender.join_blocking());
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  // Empty rather than Closed, because `tx` is still alive.
  EXPECT_EQ(rx.try_recv().error().kind(), TryRecvError::Kind::Empty);
}

TEST(Channel, ReceiverGoneFailsSendsWakesWaitingSendersAndDropsQueuedItems) {
  auto [tx, rx_owned] = channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  // `queued` is moved into the channel, which becomes the sole owner, so this pointer expires when
  // the channel destroys the item.
  std::weak_ptr<int> watch_queued = queued;
  ASSERT_TRUE(tx.try_send(std::move(queued)));
  auto waiting = spawn([tx = tx]() -> awaitable<bool> {
    auto r = co_await tx.send(std::make_shared<int>(2));
    co_return !r && r.error().template cause<std::shared_ptr<int>>() != nullptr &&
              **r.error().template cause<std::shared_ptr<int>>() == 2;  // the value comes back
  });
  // On the heap, the receiver can be destroyed at a chosen moment by reset(). The moved-from
  // `rx_owned` holds no state, so its destructor leaves the channel alone.
  auto rx = std::make_unique<Receiver<std::shared_ptr<int>>>(std::move(rx_owned));
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  EXPECT_TRUE(waiting.join_blocking().value());
  EXPECT_TRUE(watch_queued.expired());
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.try_send(std::make_shared<int>(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TrySendError<std::shared_ptr<int>>::Kind::Closed);
}

// A queued item that owns a sender of its own channel is dropped without deadlocking.
TEST(Channel, QueuedItemOwningASenderIsDroppedSafely) {
  struct Carrier {
    std::shared_ptr<Sender<Carrier>> back;
  };
  auto [tx, rx] = channel<Carrier>(4);
  // The queued item will own a sender, which keeps alive the state that holds the queue: a cycle,
  // broken when the receiver's closing empties the queue. Destroying the item runs drop_sender(),
  // which locks the channel's mutex, so close_receiver() must have released it by then.
  auto self = std::make_shared<Sender<Carrier>>(tx);
  ASSERT_TRUE(tx.try_send(Carrier{std::move(self)}));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
}

// take() looks at the queue before the sender count, so 1 and 2 come out although no sender is
// left.
TEST(Channel, SendersGoneReceiverDrainsThenSeesTheEnd) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  auto got = run([](Receiver<int> in) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await in.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, CloseRefusesNewSendsButKeepsWhatIsQueued) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Closed although `tx` still lives: with the queue empty, the receiver's own close() is enough.
  EXPECT_EQ(rx.try_recv().error().kind(), TryRecvError::Kind::Closed);
}

// Receives raced against very short time-outs: a time-out never eats an item.
TEST(Channel, TimedOutReceivesTakeNothing) {
  constexpr int kItems = 3000;
  auto [tx, rx] = channel<int>(16);
  auto producer = spawn([tx = std::move(tx)]() -> awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      (void)co_await tx.send(i);
      if (i % 7 == 0) co_await yield_now();
    }
  });
  auto result = run([](Receiver<int> in) -> awaitable<std::pair<long, int>> {
    long sum = 0;
    int timeouts = 0;
    for (;;) {
      // An empty `r` is a time-out, an empty `*r` is the closed channel, and `**r` is the item. A
      // wake-up carries no item, so a recv cancelled while parked leaves it queued.
      auto r = co_await with_timeout(std::chrono::microseconds(20), in.recv());
      if (!r) {
        ++timeouts;
        continue;
      }
      if (!*r) break;
      sum += **r;
    }
    co_return std::pair{sum, timeouts};
  }(std::move(rx)));
  // 0 + 1 + ... + 2999 is 4498500; swallowing item 5, say, would give 4498495.
  EXPECT_EQ(result.first, long(kItems) * (kItems - 1) / 2);
  EXPECT_TRUE(producer.join_blocking());
}

// Sends raced against time-outs on a full channel: an abandoned send queues nothing and does
// not keep a freed slot from the senders still waiting.
TEST(Channel, TimedOutSendsQueueNothingAndLoseNoSlot) {
  auto [tx, rx] = channel<int>(1);
  auto delivered = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> senders;
  for (int s = 0; s < 6; ++s) {
    senders.push_back(spawn([tx = tx, delivered, s]() -> awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        for (;;) {
          auto r = co_await with_timeout(std::chrono::microseconds(30), tx.send(s * 1000 + i));
          if (r) break;  // timed out: the value was not queued; try again
        }
        ++*delivered;
      }
    }));
  }
  { auto gone = std::move(tx); }
  auto received = run([](Receiver<int> in) -> awaitable<int> {
    int n = 0;
    while (co_await in.recv()) ++n;
    co_return n;
  }(std::move(rx)));
  // A timed-out send is retried, so one that had queued its value anyway would push the count
  // above 1800.
  EXPECT_EQ(received, 6 * 300);
  EXPECT_EQ(delivered->load(), 6 * 300);
  for (auto& h : senders) EXPECT_TRUE(h.join_blocking());
}

TEST(UnboundedChannel, PlainThreadsSendWhileATaskReceives) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(tx.send(t * 10000 + i));
    });
  }
  // The receiver is a parameter, not a capture: the closure is a temporary that dies with this
  // statement while the coroutine runs on.
  auto consumer = spawn([](Receiver<int> in) -> awaitable<int> {
    int n = 0;
    while (co_await in.recv()) ++n;
    co_return n;
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  { auto gone = std::move(tx); }
  EXPECT_EQ(consumer.join_blocking().value(), 8000);
}

TEST(Oneshot, DeliversOneValueOrReportsWhichSideWentAway) {
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    std::thread([tx = std::move(tx)]() mutable {
      ASSERT_TRUE(tx.send(std::make_unique<int>(5)));
    }).join();
    auto got = run([](OneshotReceiver<std::unique_ptr<int>> in) -> awaitable<int> {
      auto r = co_await in.recv();
      co_return r ? **r : -1;
    }(std::move(rx)));
    EXPECT_EQ(got, 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // recv() may start before or after the sender is dropped; it finds `sender_open` false either
    // way.
    auto waiting = spawn([](OneshotReceiver<int> in) -> awaitable<bool> {
      co_return !(co_await in.recv()).has_value();
    }(std::move(rx)));
    { auto gone = std::move(tx); }  // dropped unsent
    EXPECT_TRUE(waiting.join_blocking().value());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    // Must be asked before send(), which moves the state pointer out of the sender.
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(8);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().cause<int>(), nullptr);
    EXPECT_EQ(*r.error().cause<int>(), 8);
  }
}

// Waits until everything queued on `ex` so far has run.
void settle(const boost::asio::any_io_executor& ex) {
  // Strand handlers run one at a time in posting order, so this one runs after a step already
  // under way has suspended. Calling it from `ex`'s own strand would block forever.
  std::promise<void> done;
  boost::asio::post(ex, [&] { done.set_value(); });
  done.get_future().wait();
}

// A run time torn down while tasks still wait: destroying a waiting task's frame closes a channel
// whose other waiter sits on a strand that is already shut down, so that waiter's frame is
// destroyed on the spot. Both frames own ends of the same channel.
void tear_down_with_a_receiver_and_a_parked_sender() {
  namespace asio = boost::asio;
  Runtime rt(RuntimeOptions{.workers = 2});
  // An execution context shuts its services down in reverse order of creation, so this timer must
  // precede the first strand.
  asio::steady_timer early(rt.context());  // its service is shut down after the strands'
  auto [tx, rx] = channel<int>(1);
  if (!tx.try_send(0)) std::_Exit(3);

  auto sender_strand = rt.make_strand();
  std::promise<void> parking;
  asio::co_spawn(
      sender_strand,
      [](Sender<int> out, std::promise<void>* parked) -> awaitable<void> {
        parked->set_value();
        co_await out.send(1);  // the channel is full: parks until the process ends
      }(tx, &parking),
      asio::detached);
  parking.get_future().wait();
  // The promise is set before send() parks, so only settling the strand shows that the sender is
  // in the wait queue.
  settle(sender_strand);

  auto receiver_strand = rt.make_strand();
  std::promise<void> waiting;
  asio::co_spawn(
      receiver_strand,
      [](Receiver<int> in, std::promise<void>* waits) -> awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        waits->set_value();
        co_await forever.async_wait(asio::use_awaitable);
        (void)in;
      }(std::move(rx), &waiting),
      asio::detached);
  waiting.get_future().wait();
  settle(receiver_strand);
  // Destroying the receiver's frame closes the channel and wakes the sender, whose destroyed frame
  // then locks the same mutex in drop_sender(). This works only because wake-ups are posted after
  // that mutex is released.
  rt.shutdown();
}

TEST(ChannelDeathTest, RunTimeTornDownWithBothEndsOfAChannelInWaitingTasksDoesNotHang) {
  // This style runs the child from a fresh start of the test binary instead of continuing a bare
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A hang is what went wrong here: the alarm turns it into a failure.
  EXPECT_EXIT(
      {
        alarm(20);
        tear_down_with_a_receiver_and_a_parked_sender();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::async
