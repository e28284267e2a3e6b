// Blocking work on the shared run time's blocking pool.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

namespace detail {
template <typename R>
struct BlockingResult {
  WaiterPtr waiter = make_waiter();
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingResult<void> {
  WaiterPtr waiter = make_waiter();
  std::exception_ptr error;
};
}  // namespace detail

// Runs `f()` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result; an exception thrown by `f` is rethrown here. Cancelling the awaiting coroutine ends
// the wait at once; the job itself runs to its end and its result is dropped.
template <typename F, typename R = std::invoke_result_t<F&>>
awaitable<R> blocking(F f) {
  auto result = std::make_shared<detail::BlockingResult<R>>();
  detail::WaitTicket ticket(result->waiter);
  detail::post_blocking([result, job = std::optional<F>(std::move(f))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(*job);
      } else {
        result->value.emplace(std::invoke(*job));
      }
    } catch (...) {
      result->error = std::current_exception();
    }
    // What the job captured is let go of before the caller resumes: a caller that counts the
    // holders of what it handed the job sees the job gone.
    job.reset();
    // The job lets go of the result before the wake-up, so the awaiting side always holds the
    // last reference and a failed job's exception is freed where it is rethrown and read.
    const detail::WaiterPtr waiter = result->waiter;
    result.reset();
    detail::wake(*waiter);
  });
  co_await ticket.wait();
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

// Runs `f()` on the blocking pool as a task of its own; its JoinHandle reports an exception as a
// failed task. Aborting it stops the wait, not the job.
template <typename F, typename R = std::invoke_result_t<F&>>
[[nodiscard]] JoinHandle<R> spawn_blocking(F f) {
  return spawn(blocking(std::move(f)));
}

}  // namespace platform::async
