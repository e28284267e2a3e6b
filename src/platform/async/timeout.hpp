// Time-outs and sleeps on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <type_traits>

#include "platform/async/errors.hpp"

namespace platform::async {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

awaitable<void> sleep_for(Clock::duration d);
awaitable<void> sleep_until(Clock::time_point t);

// Runs `op` against a timer of `d`. When the timer wins, `op` is cancelled (its pending wait ends
// with operation_aborted, and what it would have taken stays where it was) and the result is
// TimedOut. An exception from `op` passes through.
template <typename T>
awaitable<std::expected<T, TimedOut>> with_timeout(Clock::duration d, awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

template <typename T>
awaitable<std::expected<T, TimedOut>> with_deadline(Clock::time_point t, awaitable<T> op) {
  return with_timeout(t - Clock::now(), std::move(op));
}

}  // namespace platform::async
