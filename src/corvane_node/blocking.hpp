#pragma once
// Blocking work (whole-file hashing, GGUF reads, SQLite) runs on one process-wide pool, never on
// the asynchronous workers; the awaiting coroutine resumes on its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace corvane_node {

boost::asio::thread_pool& blocking_pool();

// An exception thrown by `f` is rethrown to the awaiting coroutine.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_blocking_pool(F f) {
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  auto op = boost::asio::co_spawn(blocking_pool().get_executor(), std::move(job),
                                  boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace corvane_node
