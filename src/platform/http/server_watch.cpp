// Watching for a client that leaves while its request is answered. Over plain TCP the watch reads
// what has come and shares the connection's one readiness wait; over TLS it is a task reading
// through the session while a streamed reply runs.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

template <typename F>
auto ServerConnection::with_stream(F&& f) {
  return tls_ ? f(*tls_) : f(*plain_);
}

void ServerConnection::client_left() {
  if (request_) request_->set_gone();
  if (stream_) stream_->set_gone();
  wake_pending_ = true;
  wake_.cancel();
}

void ServerConnection::start_watch() {
  if (tls_) {
    if (watcher_.valid()) return;
    watcher_stop_ = false;
    watcher_ =
        platform::async::spawn_on(strand_, held(shared_from_this(), &ServerConnection::watch_tls));
    return;
  }
  if (watching_ || buffer_.size() >= 64 * 1024) return;
  watching_ = true;
  // No read first: a readiness wait is armed by asking the system afresh (Asio's epoll_ctl), so
  // what has already come wakes it at once, and a wait still pending from an earlier watch was
  // armed before anything that came since. The watch reads when its wait ends.
  arm_readable();
}

void ServerConnection::read_watched() {
  // Bytes of a pipelined next request stay in the buffer for later. All that has come is read
  // before the next wait.
  boost::system::error_code ec;
  if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
  while (!ec) {
    if (buffer_.size() >= 64 * 1024) {
      watching_ = false;
      return;
    }
    const auto n = plain_->read_some(buffer_.prepare(4096), ec);
    if (!ec) buffer_.commit(n);
  }
  if (ec != asio::error::would_block && ec != asio::error::try_again) {
    watch_saw_leave();
    return;
  }
  arm_readable();
}

void ServerConnection::watch_saw_leave() {
  watching_ = false;
  // The handlers' callbacks run here; one that throws must not take down a run-time thread, and
  // the task that is answering the request carries on either way.
  try {
    client_left();
  } catch (...) {
  }
}

void ServerConnection::stop_watch() {
  // A readiness wait still pending is left for the next read of this connection's task.
  watching_ = false;
  if (watcher_.valid() && !watcher_stop_) {
    watcher_stop_ = true;
    boost::system::error_code ignored;
    lowest().cancel(ignored);
  }
}

asio::awaitable<void> ServerConnection::join_watcher() {
  stop_watch();
  if (!watcher_.valid()) co_return;
  auto watcher = std::exchange(watcher_, {});
  (void)co_await watcher.join();
}

asio::awaitable<void> ServerConnection::watch_tls() {
  // Bytes of a pipelined next request stay in the buffer for later. A read that brought bytes
  // after the stop was asked for is the last: its cancel found nothing to cancel, and the next
  // read would wait for a client that waits for its reply.
  while (!watcher_stop_ && buffer_.size() < 64 * 1024) {
    auto [ec, n] = co_await with_stream(
        [&](auto& s) { return s.async_read_some(buffer_.prepare(4096), kTuple); });
    if (!ec) {
      buffer_.commit(n);
      continue;
    }
    if (!watcher_stop_) client_left();
    break;
  }
}

}  // namespace platform::http::detail
