// Two waits at once: the first to end wins, the other is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/async/timeout.hpp"

namespace platform::async {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What each side of a race produced; at least one is set. Both are when the loser finished
// before its cancellation landed: nothing it took (a channel item, a session) is dropped.
template <typename A, typename B>
struct RaceResult {
  std::optional<RaceValue<A>> first;
  std::optional<RaceValue<B>> second;
};

namespace detail {
inline bool is_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}
}  // namespace detail

// Runs `a` and `b` together on the awaiting coroutine's executor until one ends; the other is
// cancelled (its wait ends with operation_aborted) and awaited to its end. An exception from
// the winner passes through, and so does one from the loser other than its cancellation.
// Cancelling the awaiting coroutine cancels both. Use it to wait for an event or a stop signal,
// instead of waking every so often to look.
template <typename A, typename B>
awaitable<RaceResult<A, B>> race(awaitable<A> a, awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  RaceResult<A, B> out;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::store_result(std::move(a), &out.first), asio::deferred),
      asio::co_spawn(ex, detail::store_result(std::move(b), &out.second), asio::deferred));
  auto [order, a_error, b_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& winner = order[0] == 0 ? a_error : b_error;
  const auto& loser = order[0] == 0 ? b_error : a_error;
  if (winner) std::rethrow_exception(winner);
  if (loser && !detail::is_aborted(loser)) std::rethrow_exception(loser);
  co_return out;
}

}  // namespace platform::async
