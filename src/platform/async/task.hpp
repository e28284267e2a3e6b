// Tasks on the shared run time: spawn, JoinHandle, AbortHandle, block_on, run_local.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/errors.hpp"
#include "platform/async/runtime.hpp"

namespace platform::async {

using boost::asio::awaitable;

namespace detail {

struct TaskCore;
using TaskCorePtr = std::shared_ptr<TaskCore>;

TaskCorePtr make_task_core(boost::asio::any_io_executor strand);
void launch(const TaskCorePtr& core, awaitable<void> body);
void task_finish(TaskCore& core, std::exception_ptr error);
void task_abort(const TaskCorePtr& core);
bool task_finished(const TaskCore& core);
awaitable<void> task_wait(TaskCorePtr core);
void task_wait_blocking(TaskCore& core);
std::optional<JoinError> task_error(const TaskCore& core);
// Runs `fn` once the task has finished: on the thread that finishes it, or at once on this one
// when it already has. `fn` must be short and must not block.
void task_on_done(const TaskCorePtr& core, std::move_only_function<void()> fn);
// Whether the calling thread can wait for the task to end: the task has ended (its end may still
// be being recorded), or it runs on a strand this thread is not inside (the caller itself, or a
// task sharing its strand, cannot run until the caller lets go) of a run time that still runs.
bool task_awaitable_here(const TaskCore& core);

// Reports the task cancelled when its frame is destroyed before it finished (run time shut down).
struct FinishGuard {
  TaskCorePtr core;
  FinishGuard(TaskCorePtr c) : core(std::move(c)) {}
  FinishGuard(FinishGuard&&) = default;
  FinishGuard& operator=(FinishGuard&&) = default;
  ~FinishGuard();
};

template <typename T>
struct TaskSlot {
  std::optional<T> value;
};
template <>
struct TaskSlot<void> {};

template <typename T>
awaitable<void> run_task(awaitable<T> body, std::shared_ptr<TaskSlot<T>> out, FinishGuard guard) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      out->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The body is over: an abort that lands now must not make the spawn's own last hop back to
  // the strand throw, which nothing would catch.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  task_finish(*guard.core, error);
}

template <typename T>
std::expected<T, JoinError> take_result(const TaskCore& core, TaskSlot<T>& slot) {
  if (auto e = task_error(core)) return std::unexpected(std::move(*e));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*slot.value);
  }
}

template <typename T>
awaitable<std::expected<T, JoinError>> join_task(TaskCorePtr core,
                                                 std::shared_ptr<TaskSlot<T>> slot) {
  co_await task_wait(core);
  co_return take_result(*core, *slot);
}

template <typename F>
auto call_held(F f) -> decltype(f()) {
  co_return co_await f();
}

// A private single-threaded io_context run on the calling thread.
class LocalContext {
 public:
  LocalContext();
  ~LocalContext();
  boost::asio::any_io_executor strand();
  void run_until_finished(const TaskCore& core);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// Cancels a task from anywhere; copyable. Aborting a finished task does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(detail::TaskCorePtr core) : core_(std::move(core)) {}
  void abort() const {
    if (core_) detail::task_abort(core_);
  }
  bool is_finished() const { return !core_ || detail::task_finished(*core_); }

 private:
  detail::TaskCorePtr core_;
};

class TaskSet;

// Owns the result of a spawned task. Dropping it detaches the task, which runs on: keep it, or
// hand it to a TaskSet.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(detail::TaskCorePtr core, std::shared_ptr<detail::TaskSlot<T>> slot)
      : core_(std::move(core)), slot_(std::move(slot)) {}

  // The task's value, or how it ended: cancelled (aborted or its run time shut down), or
  // failed with the exception it threw. Await once.
  awaitable<std::expected<T, JoinError>> join() const { return detail::join_task(core_, slot_); }
  // The same, blocking the calling thread; never call from a worker thread.
  std::expected<T, JoinError> join_blocking() const {
    detail::task_wait_blocking(*core_);
    return detail::take_result(*core_, *slot_);
  }

  // Requests cancellation: the task's pending wait (timer, socket, channel, lock...) ends with
  // operation_aborted and so does every later wait until the task ends.
  void abort() const { detail::task_abort(core_); }
  AbortHandle abort_handle() const { return AbortHandle(core_); }
  bool is_finished() const { return detail::task_finished(*core_); }
  bool valid() const { return core_ != nullptr; }

 private:
  friend class TaskSet;
  detail::TaskCorePtr core_;
  std::shared_ptr<detail::TaskSlot<T>> slot_;
};

template <typename T>
[[nodiscard]] JoinHandle<T> spawn_on(boost::asio::any_io_executor strand, awaitable<T> task) {
  auto core = detail::make_task_core(std::move(strand));
  auto slot = std::make_shared<detail::TaskSlot<T>>();
  detail::launch(core, detail::run_task<T>(std::move(task), slot, detail::FinishGuard(core)));
  return JoinHandle<T>(std::move(core), std::move(slot));
}

// Starts `task` on its own strand of `rt`.
template <typename T>
[[nodiscard]] JoinHandle<T> spawn(Runtime& rt, awaitable<T> task) {
  return spawn_on(rt.make_strand(), std::move(task));
}

template <typename T>
[[nodiscard]] JoinHandle<T> spawn(awaitable<T> task) {
  return spawn(Runtime::shared(), std::move(task));
}

// Starts `f()` as a task and keeps the callable (and what it captured) alive until the task ends;
// prefer this over spawning a capturing lambda's coroutine directly.
template <typename F>
requires std::invocable<F&>
[[nodiscard]] auto spawn(Runtime& rt, F f) {
  return spawn(rt, detail::call_held(std::move(f)));
}
template <typename F>
requires std::invocable<F&>
[[nodiscard]] auto spawn(F f) {
  return spawn(Runtime::shared(), detail::call_held(std::move(f)));
}

// Lets other work on the executor run before continuing.
awaitable<void> yield_now();

// Runs `task` on the shared run time and blocks the calling thread (never a worker) until done.
template <typename T>
std::expected<T, JoinError> block_on(awaitable<T> task) {
  return spawn(std::move(task)).join_blocking();
}

// Runs `task` on a private single-threaded run time on the calling thread, made for this call.
// Its blocking() calls still use the shared blocking pool.
template <typename T>
std::expected<T, JoinError> run_local(awaitable<T> task) {
  detail::LocalContext local;
  auto core = detail::make_task_core(local.strand());
  auto slot = std::make_shared<detail::TaskSlot<T>>();
  detail::launch(core, detail::run_task<T>(std::move(task), slot, detail::FinishGuard(core)));
  local.run_until_finished(*core);
  return detail::take_result(*core, *slot);
}

}  // namespace platform::async
