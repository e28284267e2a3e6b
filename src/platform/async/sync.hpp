// Locks and signals usable across co_await: Mutex, RwLock, Notify, Semaphore.
//
// All are first come, first served: a released lock or permit goes straight to the longest
// waiter. A waiter cancelled while queued leaves the queue; one cancelled just after being
// handed the lock passes it on. The object must outlive its waiters and guards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace platform::async {

using boost::asio::awaitable;

namespace detail {
struct LockCore;
std::shared_ptr<LockCore> make_lock_core();
awaitable<void> lock_acquire(std::shared_ptr<LockCore> core);
bool lock_try(LockCore& core);
void lock_release(LockCore& core);

struct RwCore;
std::shared_ptr<RwCore> make_rw_core();
awaitable<void> rw_acquire(std::shared_ptr<RwCore> core, bool writer);
bool rw_try(RwCore& core, bool writer);
void rw_release(RwCore& core, bool writer);

struct SemCore;
}  // namespace detail

template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() {
    if (core_) detail::lock_release(*std::exchange(core_, nullptr));
  }

 private:
  template <typename>
  friend class Mutex;
  MutexGuard(detail::LockCore* core, T* value) : core_(core), value_(value) {}
  detail::LockCore* core_;
  T* value_;
};

// An asynchronous mutex owning a T (std::monostate for a bare lock).
template <typename T = std::monostate>
class Mutex {
 public:
  Mutex() : core_(detail::make_lock_core()), value_() {}
  explicit Mutex(T value) : core_(detail::make_lock_core()), value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<MutexGuard<T>> lock() {
    co_await detail::lock_acquire(core_);
    co_return MutexGuard<T>(core_.get(), &value_);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!detail::lock_try(*core_)) return std::nullopt;
    return MutexGuard<T>(core_.get(), &value_);
  }

 private:
  std::shared_ptr<detail::LockCore> core_;
  T value_;
};

template <typename T, bool Writer>
class RwGuard {
 public:
  RwGuard(RwGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  RwGuard& operator=(RwGuard&&) = delete;
  ~RwGuard() { unlock(); }

  std::conditional_t<Writer, T&, const T&> operator*() const { return *value_; }
  std::conditional_t<Writer, T*, const T*> operator->() const { return value_; }
  void unlock() {
    if (core_) detail::rw_release(*std::exchange(core_, nullptr), Writer);
  }

 private:
  template <typename>
  friend class RwLock;
  RwGuard(detail::RwCore* core, T* value) : core_(core), value_(value) {}
  detail::RwCore* core_;
  T* value_;
};

template <typename T>
using ReadGuard = RwGuard<T, false>;
template <typename T>
using WriteGuard = RwGuard<T, true>;

// An asynchronous read-write lock owning a T. Readers share it; a queued writer holds back
// readers that come after it, so writers are not starved.
template <typename T = std::monostate>
class RwLock {
 public:
  RwLock() : core_(detail::make_rw_core()), value_() {}
  explicit RwLock(T value) : core_(detail::make_rw_core()), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  awaitable<ReadGuard<T>> read() {
    co_await detail::rw_acquire(core_, false);
    co_return ReadGuard<T>(core_.get(), &value_);
  }
  awaitable<WriteGuard<T>> write() {
    co_await detail::rw_acquire(core_, true);
    co_return WriteGuard<T>(core_.get(), &value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!detail::rw_try(*core_, false)) return std::nullopt;
    return ReadGuard<T>(core_.get(), &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!detail::rw_try(*core_, true)) return std::nullopt;
    return WriteGuard<T>(core_.get(), &value_);
  }

 private:
  std::shared_ptr<detail::RwCore> core_;
  T value_;
};

// Wake-ups without data. notify_one wakes the longest waiter, or, when nobody waits, is stored
// (one stored wake-up at most) for the next notified(). notify_waiters wakes everyone waiting
// now and stores nothing.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  awaitable<void> notified();
  void notify_one();
  void notify_waiters();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class SemaphorePermit;

// Counting semaphore; acquire(n) waits for n permits at once, in arrival order.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemCore> core_;
};

// Gives its permits back when dropped, unless forgotten.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : core_(std::move(o.core_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Keeps the permits taken for good.
  void forget() { count_ = 0; }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemCore> core, std::size_t n)
      : core_(std::move(core)), count_(n) {}
  std::shared_ptr<detail::SemCore> core_;
  std::size_t count_;
};

}  // namespace platform::async
