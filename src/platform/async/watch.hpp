// Watch channel: one latest value, any number of senders and receivers.
//
// Each receiver remembers the version it has seen; changed() waits for a newer one. Once every
// sender is gone, changed() reports Closed (after any value the receiver has not seen yet).
// borrow() holds the watch's read lock: keep it for a short copy, never across a co_await, and
// never send from the thread that holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/errors.hpp"

namespace platform::async {

using boost::asio::awaitable;

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  mutable std::shared_mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitQueue waiters;
};

template <typename T>
awaitable<std::expected<void, Closed>> watch_changed(std::shared_ptr<WatchState<T>> st,
                                                     std::uint64_t* seen) {
  for (;;) {
    std::unique_lock lk(st->m);
    if (st->version != *seen) {
      *seen = st->version;
      co_return std::expected<void, Closed>{};
    }
    if (st->senders == 0) co_return std::unexpected(Closed::make<Closed::Kind::Closed>());
    co_await park(st->waiters, lk);
  }
}

}  // namespace detail

// A read-locked view of the current value.
template <typename T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T& get() const { return *value_; }

 private:
  template <typename>
  friend class WatchSender;
  template <typename>
  friend class WatchReceiver;
  WatchRef(std::shared_lock<std::shared_mutex> lk, const T* v) : lk_(std::move(lk)), value_(v) {}

  std::shared_lock<std::shared_mutex> lk_;
  const T* value_;
};

template <typename T>
class WatchSender;

// Copies share nothing but the channel: each keeps its own seen version (a copy starts from the
// original's).
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // Waits for a value this receiver has not seen and marks it seen; Closed once every sender is
  // gone and nothing unseen is left. The receiver must outlive the wait.
  awaitable<std::expected<void, Closed>> changed() { return detail::watch_changed(st_, &seen_); }

  // Whether a value newer than the last one seen is there; Closed once every sender is gone.
  std::expected<bool, Closed> has_changed() const {
    std::shared_lock lk(st_->m);
    if (st_->senders == 0) return std::unexpected(Closed::make<Closed::Kind::Closed>());
    return st_->version != seen_;
  }

  WatchRef<T> borrow() const {
    std::shared_lock lk(st_->m);
    return WatchRef<T>(std::move(lk), &st_->value);
  }
  WatchRef<T> borrow_and_update() {
    std::shared_lock lk(st_->m);
    seen_ = st_->version;
    return WatchRef<T>(std::move(lk), &st_->value);
  }
  // A copy of the current value (does not mark it seen).
  T get() const {
    std::shared_lock lk(st_->m);
    return st_->value;
  }
  void mark_unchanged() {
    std::shared_lock lk(st_->m);
    seen_ = st_->version;
  }
  bool sender_gone() const {
    std::shared_lock lk(st_->m);
    return st_->senders == 0;
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}
  void attach() {
    if (!st_) return;
    std::unique_lock lk(st_->m);
    ++st_->receivers;
  }
  void detach() {
    if (!st_) return;
    std::unique_lock lk(st_->m);
    --st_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

// Copies are further senders; receivers see Closed only when the last one is gone.
template <typename T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : st_(o.st_) {
    if (!st_) return;
    std::unique_lock lk(st_->m);
    ++st_->senders;
  }
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~WatchSender() {
    if (!st_) return;
    detail::DeferWakeups defer;
    std::unique_lock lk(st_->m);
    if (--st_->senders == 0) st_->waiters.wake_all();
  }

  // Stores the value and wakes every waiting receiver. The value is kept even when no receiver
  // exists (a later subscribe() sees it); the result says whether any receiver was there.
  bool send(T value) {
    send_replace(std::move(value));
    return receiver_count() > 0;
  }
  // Stores the value and returns the previous one.
  T send_replace(T value) {
    detail::DeferWakeups defer;
    std::unique_lock lk(st_->m);
    std::swap(st_->value, value);
    ++st_->version;
    st_->waiters.wake_all();
    return value;
  }
  // Changes the value in place under the write lock and wakes the receivers.
  template <typename F>
  void send_modify(F&& f) {
    detail::DeferWakeups defer;
    std::unique_lock lk(st_->m);
    f(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
  }
  // Like send_modify, but wakes the receivers only when `f` returns true.
  template <typename F>
  bool send_if_modified(F&& f) {
    detail::DeferWakeups defer;
    std::unique_lock lk(st_->m);
    if (!f(st_->value)) return false;
    ++st_->version;
    st_->waiters.wake_all();
    return true;
  }

  WatchRef<T> borrow() const {
    std::shared_lock lk(st_->m);
    return WatchRef<T>(std::move(lk), &st_->value);
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::unique_lock lk(st_->m);
    ++st_->receivers;
    return WatchReceiver<T>(st_, st_->version);
  }
  std::size_t receiver_count() const {
    std::shared_lock lk(st_->m);
    return st_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::WatchState<T>> st_;
};

// A watch holding `initial`, which the first receiver counts as seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace platform::async
