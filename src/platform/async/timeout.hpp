// Time-outs and sleeps on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/async/errors.hpp"

namespace platform::async {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

awaitable<void> sleep_for(Clock::duration d);
awaitable<void> sleep_until(Clock::time_point t);

namespace detail {
template <typename T>
awaitable<void> store_result(awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
inline awaitable<void> store_result(awaitable<void> op, std::optional<std::monostate>* out) {
  co_await std::move(op);
  out->emplace();
}
}  // namespace detail

// Runs `op` against a timer of `d`. When the timer wins, `op` is cancelled (its pending wait ends
// with operation_aborted, and what it would have taken stays where it was) and the result is
// TimedOut; a value `op` still produced while being cancelled is returned rather than dropped.
// An exception from `op` passes through at once. (asio's `||` would instead wait for the timer
// when `op` throws, and drop the exception.)
template <typename T>
awaitable<std::expected<T, TimedOut>> with_timeout(Clock::duration d, awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::store_result(std::move(op), &result), asio::deferred),
      timer.async_wait(asio::deferred));
  auto [order, op_error, timer_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (result) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, TimedOut>{};
    } else {
      co_return std::move(*result);
    }
  }
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  co_return std::unexpected(TimedOut::make<TimedOut::Kind::TimedOut>());
}

template <typename T>
awaitable<std::expected<T, TimedOut>> with_deadline(Clock::time_point t, awaitable<T> op) {
  return with_timeout(t - Clock::now(), std::move(op));
}

}  // namespace platform::async
