#include "platform/async/detail/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

namespace platform::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = std::move_only_function<void(error_code, int)>;

struct Waiter : std::enable_shared_from_this<Waiter> {
  enum class State {
    idle,       // queued, nobody awaiting yet
    armed,      // a coroutine awaits; `handler` is set
    woken,      // woken before the coroutine started awaiting
    resumed,    // woken and the completion posted
    cancelled,  // cancelled or abandoned; can no longer be woken
  };

  mutable std::mutex m;
  State state = State::idle;
  int tag = 0;
  Handler handler;
  asio::any_io_executor executor;
};

namespace {

struct Completion {
  Handler h;
  error_code ec;
  int tag;
  Completion(Handler handler, error_code e, int t) : h(std::move(handler)), ec(e), tag(t) {}
  Completion(Completion&&) = default;
  Completion(const Completion&) = delete;
  void operator()() { std::move(h)(ec, tag); }
};

struct HeldWakeup {
  Completion c;
  asio::any_io_executor ex;
};

thread_local int t_defer_depth = 0;
thread_local std::vector<HeldWakeup> t_held;

void post_completion(Handler h, const asio::any_io_executor& ex, error_code ec, int tag) {
  if (t_defer_depth > 0) {
    t_held.push_back(HeldWakeup{Completion(std::move(h), ec, tag), ex});
    return;
  }
  asio::post(ex, Completion(std::move(h), ec, tag));
}

struct CancelWait {
  WaiterPtr w;
  void operator()(asio::cancellation_type_t) const {
    std::unique_lock lk(w->m);
    if (w->state != Waiter::State::armed) return;
    w->state = Waiter::State::cancelled;
    Handler h = std::move(w->handler);
    auto ex = std::move(w->executor);
    lk.unlock();
    post_completion(std::move(h), ex, asio::error::operation_aborted, 0);
  }
};

template <typename H>
Handler erase(H&& handler) {
  return [h = std::forward<H>(handler)](error_code ec, int tag) mutable { std::move(h)(ec, tag); };
}

template <typename H>
void arm(Waiter& waiter, H&& handler) {
  WaiterPtr w = waiter.shared_from_this();
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Tracked, so that a private io_context (run_local) is not torn down while a waker on another
  // thread still holds this executor just after posting to it.
  asio::any_io_executor ex =
      asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                   asio::execution::outstanding_work.tracked);
  // The slot is only emitted from the awaiting coroutine's own strand, as this call runs.
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{w});
  std::unique_lock lk(w->m);
  if (w->state == Waiter::State::woken) {
    w->state = Waiter::State::resumed;
    int tag = w->tag;
    lk.unlock();
    post_completion(erase(std::forward<H>(handler)), ex, {}, tag);
    return;
  }
  if (w->state == Waiter::State::cancelled) {
    lk.unlock();
    post_completion(erase(std::forward<H>(handler)), ex, asio::error::operation_aborted, 0);
    return;
  }
  w->state = Waiter::State::armed;
  w->handler = erase(std::forward<H>(handler));
  w->executor = std::move(ex);
}

// Marks the wait as given up; true when a wake-up had already been handed to it.
bool abandon(Waiter& w, int& tag) {
  std::unique_lock lk(w.m);
  switch (w.state) {
    case Waiter::State::idle:
      w.state = Waiter::State::cancelled;
      return false;
    case Waiter::State::woken:
    case Waiter::State::resumed:
      w.state = Waiter::State::cancelled;
      tag = w.tag;
      return true;
    case Waiter::State::armed: {
      // Only reachable while the coroutine frame is torn down without resuming.
      w.state = Waiter::State::cancelled;
      Handler h = std::move(w.handler);
      lk.unlock();
      return false;
    }
    case Waiter::State::cancelled:
      return false;
  }
  return false;
}

}  // namespace

DeferWakeups::DeferWakeups() {
  ++t_defer_depth;
}

DeferWakeups::~DeferWakeups() {
  if (--t_defer_depth > 0) return;
  // Posting may destroy a frame whose destructors wake others; those post as usual.
  while (!t_held.empty()) {
    auto held = std::move(t_held);
    t_held.clear();
    for (auto& w : held) asio::post(w.ex, std::move(w.c));
  }
}

WaiterPtr make_waiter() {
  return std::make_shared<Waiter>();
}

bool wake(Waiter& w, int tag) {
  std::unique_lock lk(w.m);
  switch (w.state) {
    case Waiter::State::idle:
      w.state = Waiter::State::woken;
      w.tag = tag;
      return true;
    case Waiter::State::armed: {
      w.state = Waiter::State::resumed;
      w.tag = tag;
      Handler h = std::move(w.handler);
      auto ex = std::move(w.executor);
      lk.unlock();
      post_completion(std::move(h), ex, {}, tag);
      return true;
    }
    default:
      return false;
  }
}

bool is_live(const Waiter& w) {
  std::lock_guard lk(w.m);
  return w.state == Waiter::State::idle || w.state == Waiter::State::armed;
}

void WaitQueue::push(WaiterPtr w, std::size_t arg) {
  // Waits given up by time-outs leave dead entries; compact now and then so that a loop of
  // timed-out waits cannot grow the queue.
  if (entries_.size() >= 16 && (entries_.size() & (entries_.size() - 1)) == 0) {
    std::erase_if(entries_, [](const Entry& e) { return !is_live(*e.waiter); });
  }
  entries_.push_back(Entry{std::move(w), arg});
}

WaitQueue::Entry* WaitQueue::front_live() {
  while (!entries_.empty()) {
    if (is_live(*entries_.front().waiter)) return &entries_.front();
    entries_.pop_front();
  }
  return nullptr;
}

bool WaitQueue::wake_one(int tag) {
  while (!entries_.empty()) {
    WaiterPtr w = std::move(entries_.front().waiter);
    entries_.pop_front();
    if (wake(*w, tag)) return true;
  }
  return false;
}

void WaitQueue::wake_all(int tag) {
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& e : entries) wake(*e.waiter, tag);
}

WaitTicket::~WaitTicket() {
  if (consumed_ || !waiter_) return;
  int tag = 0;
  if (abandon(*waiter_, tag) && on_lost_) on_lost_(tag);
}

asio::awaitable<int> WaitTicket::wait() {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // The initiation captures a plain pointer: g++ 12 destroys temporaries of a co_await
  // expression twice, which would drop a shared_ptr reference too many.
  Waiter* w = waiter_.get();
  auto [ec, tag] = co_await asio::async_initiate<decltype(token), void(error_code, int)>(
      [w](auto handler) { arm(*w, std::move(handler)); }, token);
  if (ec) throw boost::system::system_error(ec);
  // A cancellation that arrived after the wake-up was posted still wins: the wake-up goes back
  // to the primitive (see ~WaitTicket), so a racing time-out never swallows an item or a lock.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  consumed_ = true;
  co_return tag;
}

}  // namespace platform::async::detail
