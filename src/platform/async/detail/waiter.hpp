// The one waiting mechanism behind every primitive of this layer.
//
// A primitive keeps its own std::mutex and a WaitQueue of Waiters. A coroutine that must wait
// creates a Waiter, queues it under the primitive's lock, unlocks and awaits a WaitTicket. A waker
// (any thread) wakes a Waiter; the wake-up is posted to the executor the waiting coroutine runs on.
// A Waiter is completed at most once: by a wake-up or by cancellation of the awaiting coroutine.
// When a coroutine leaves without taking a wake-up it was handed (cancelled right after being
// woken, or destroyed), the ticket hands the wake-up back through its `on_lost` callback, so a
// lock, permit or "space available" signal is never lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace platform::async::detail {

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

WaiterPtr make_waiter();

// Wakes `w` with a tag the waker chooses; false when the waiter was cancelled or already woken.
bool wake(Waiter& w, int tag = 0);

// Holds back the wake-ups given on this thread until the outermost DeferWakeups ends. Declare
// one before taking a primitive's lock: posting a wake-up to an executor that is shut down
// destroys the woken coroutine's frame on the spot, and that frame may own a handle of the very
// primitive whose lock is held.
class DeferWakeups {
 public:
  DeferWakeups();
  ~DeferWakeups();
  DeferWakeups(const DeferWakeups&) = delete;
  DeferWakeups& operator=(const DeferWakeups&) = delete;
};

// True while the waiter can still be woken.
bool is_live(const Waiter& w);

// FIFO of waiters; not synchronised: the owning primitive guards it with its own lock.
class WaitQueue {
 public:
  struct Entry {
    WaiterPtr waiter;
    std::size_t arg = 0;  // what the waiter asks for (permits, reader/writer kind)
  };

  void push(WaiterPtr w, std::size_t arg = 0);
  // Drops dead entries at the front; the first live entry or nullptr.
  Entry* front_live();
  void pop_front() { entries_.pop_front(); }
  // Wakes the first live waiter; false when there was none.
  bool wake_one(int tag = 0);
  void wake_all(int tag = 0);
  bool has_live() { return front_live() != nullptr; }

 private:
  std::deque<Entry> entries_;
};

// The awaiting side of one Waiter.
class WaitTicket {
 public:
  using OnLost = std::function<void(int tag)>;

  explicit WaitTicket(WaiterPtr w, OnLost on_lost = {})
      : waiter_(std::move(w)), on_lost_(std::move(on_lost)) {}
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;
  ~WaitTicket();

  // Completes once woken, on the awaiting coroutine's executor; throws
  // boost::system::system_error(operation_aborted) when the coroutine is cancelled first.
  // Returns the waker's tag.
  boost::asio::awaitable<int> wait();

 private:
  WaiterPtr waiter_;
  OnLost on_lost_;
  bool consumed_ = false;
};

// Queues a waiter on `q`, releases `lk` (the primitive's lock guarding `q`) and waits for the
// wake-up; returns the waker's tag. `on_lost` as for WaitTicket. Pass a named `on_lost`: see the
// g++ 12 note in docs/async.md.
template <typename Lock>
boost::asio::awaitable<int> park(WaitQueue& q, Lock& lk, std::size_t arg = 0,
                                 WaitTicket::OnLost on_lost = {}) {
  auto w = make_waiter();
  q.push(w, arg);
  lk.unlock();
  WaitTicket ticket(std::move(w), std::move(on_lost));
  co_return co_await ticket.wait();
}

}  // namespace platform::async::detail
