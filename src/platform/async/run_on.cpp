/*
 * Carries a cancellation, and later the release of its signal, over to the executor running the
 * operation.
 */
#include "platform/async/run_on.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace platform::async::detail {

void ForwardCancellation::operator()(boost::asio::cancellation_type type) const {
  boost::asio::dispatch(target, [sig = signal, type] { sig->emit(type); });
}

void release_on(const boost::asio::any_io_executor& target,
                std::shared_ptr<boost::asio::cancellation_signal> signal) {
  // post, unlike dispatch, never runs the handler inside this call, even when already on `target`.
  boost::asio::post(target, [sig = std::move(signal)]() mutable { sig.reset(); });
}

}  // namespace platform::async::detail
