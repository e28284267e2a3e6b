/*
 * Suspends a coroutine on its own executor's timer; a relative sleep fixes its deadline when
 * called, not when awaited.
 */
#include "platform/async/timeout.hpp"

namespace platform::async {

awaitable<void> sleep_until(Clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

awaitable<void> sleep_for(Clock::duration d) {
  return sleep_until(Clock::now() + d);
}

}  // namespace platform::async
