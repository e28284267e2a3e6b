// run_on: awaits an operation on another executor and comes back, cancellable from the caller.
//
//   // The exchange's socket lives on its strand; a task on another strand reads through it:
//   auto chunk = co_await platform::async::run_on(exchange_strand, exchange->read_chunk());
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::async {

namespace detail {

// Sits in the caller's cancellation slot while the operation runs. The cancellation is emitted
// on the operation's executor, where its waits live, and the emission keeps the signal alive:
// it may land after the operation has finished and the caller has let go of the slot. (Asio's
// own co_spawn forwarding keeps a plain pointer into the caller's slot, which dangles then.)
struct ForwardCancellation {
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  boost::asio::any_io_executor target;
  void operator()(boost::asio::cancellation_type type) const;
};

// Lets go of the signal on `target` after what runs there now: the finished operation's
// coroutine machinery still touches the signal's slot while it is torn down.
void release_on(const boost::asio::any_io_executor& target,
                std::shared_ptr<boost::asio::cancellation_signal> signal);

}  // namespace detail

// Runs `op` on `target` and resumes the caller on its own executor with the value (or the
// exception). Cancelling the caller cancels `op` on `target`, and the caller waits for `op` to
// end, so whatever `op` writes into stays valid.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor target,
                                 boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.template emplace<detail::ForwardCancellation>(detail::ForwardCancellation{signal, target});
  }
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  try {
    auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
    auto spawned = asio::co_spawn(target, std::move(op), token);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(spawned);
    } else {
      out.emplace(co_await std::move(spawned));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  detail::release_on(target, std::move(signal));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

}  // namespace platform::async
