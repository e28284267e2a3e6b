// What a request under way and its streamed reply share with the handler's side: the queued
// chunks, the body's end and whether the client went away. Internal to platform_http.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::http::detail {

// Shared between a streamed reply's writer (any thread) and its connection (one strand).
class StreamState {
 public:
  // Queues the chunk; with `last` the body ends behind it.
  bool send(std::string chunk, bool last = false) {
    std::function<void()> wake;
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (gone_ && !last)) return false;
      queued = !gone_;
      if (queued) queue_.push_back(std::move(chunk));
      closed_ = last;
      wake = wake_;
    }
    if (wake) wake();
    return queued;
  }

  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

  void set_gone() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      gone_ = true;
      queue_.clear();
      callbacks.swap(callbacks_);
    }
    for (auto& cb : callbacks) cb();
  }

  bool gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
  }

  void on_gone(std::function<void()> cb) {
    {
      std::lock_guard lock(mutex_);
      if (!gone_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  // Moves the queued chunks out; tells whether the body has ended or the client went away.
  void take(std::deque<std::string>& out, bool& closed, bool& gone) {
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    closed = closed_;
    gone = gone_;
  }

 private:
  mutable std::mutex mutex_;  // held only to queue or take chunks and flip flags
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool gone_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::function<void()> wake_;
};

}  // namespace platform::http::detail
