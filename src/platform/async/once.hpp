// A value initialised asynchronously at most once, however many tasks ask for it at once.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "platform/async/sync.hpp"

namespace platform::async {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, running `init()` (a callable returning awaitable<T>) when the cell is empty.
  // Concurrent callers wait for the one that initialises; when it throws or is cancelled the
  // cell stays empty and the next waiter tries with its own `init`. The cell must outlive the
  // wait.
  template <typename F>
  awaitable<std::reference_wrapper<const T>> get_or_init(F init) {
    if (const T* v = get()) co_return std::cref(*v);
    auto guard = co_await init_lock_.lock();
    if (!ready_.load(std::memory_order_acquire)) {
      value_.emplace(co_await init());
      ready_.store(true, std::memory_order_release);
    }
    co_return std::cref(*value_);
  }

  // The value, or nullptr while the cell is empty.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Fills an empty cell; false (and `value` unused) when it was already set.
  awaitable<bool> set(T value) {
    auto guard = co_await init_lock_.lock();
    if (ready_.load(std::memory_order_acquire)) co_return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    co_return true;
  }

 private:
  Mutex<> init_lock_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace platform::async
