// The listening side: the accept loop with its connection bound, and the bookkeeping that lets
// a shutdown close idle connections, wait for the busy ones and force what is left.
#include "platform/http/server_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <utility>

#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

bool ServerCore::make_room() {
  const auto max = options.max_connections;
  if (!max) return true;
  bool start_closer = false;
  {
    std::lock_guard lock(mutex);
    if (active < *max) return true;
    // Oldest first: connections are kept in the order they came. Those already taken or ended
    // stay so for good, so the search starts behind them: a burst past the bound no longer checks
    // every connection taken before on each accept.
    while (taken_front < connections.size() && connections[taken_front].conn.expired()) {
      ++taken_front;
    }
    std::shared_ptr<ServerConnection> taken;
    for (std::size_t i = taken_front; i < connections.size() && !taken; ++i) {
      auto c = connections[i].conn.lock();
      if (!c) continue;
      const bool took = c->take_for_room();
      if (i == taken_front && c->taken()) ++taken_front;
      if (took) taken = std::move(c);
    }
    if (!taken) return false;
    to_close.push_back(taken);
    start_closer = !std::exchange(closer_running, true);
  }
  if (start_closer) asio::post(executor, [self = shared_from_this()] { self->close_taken(); });
  return true;
}

void ServerCore::close_taken() {
  std::vector<std::weak_ptr<ServerConnection>> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      batch.swap(to_close);
      if (batch.empty()) {
        closer_running = false;
        return;
      }
    }
    for (auto& w : batch) {
      if (auto c = w.lock()) c->close_for_room();
    }
    batch.clear();
  }
}

asio::awaitable<void> ServerCore::accept_loop() {
  for (;;) {
    // Past the bound, a connection that has not sent its request head yet makes way; when all
    // are answering requests, the next ones wait in the system's queue.
    while (!make_room()) {
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      std::lock_guard lock(mutex);
      if (stopping) co_return;
    }
    // A burst waits in the system's queue: what is there is taken at once, and the reactor is
    // waited on only when the queue is empty. A wait's completion resumes this loop on another
    // thread, woken for it: a wait for each connection would cost a burst a wake-up each.
    tcp::socket socket(executor);
    boost::system::error_code ec;
    if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
    if (!ec) acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await acceptor.async_accept(socket, kTuple);
    }
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    if (ec) {
      if (!acceptor.is_open()) break;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<ServerConnection>(shared_from_this(), asio::make_strand(executor),
                                                   std::move(socket));
    {
      std::lock_guard lock(mutex);
      // Ended connections are dropped once they are as many as the live ones: a sweep on every
      // accept made a burst of n connections cost n * n / 2 checks.
      if (connections.size() >= 2 * active + 16) {
        std::erase_if(connections, [](const auto& t) { return t.conn.expired(); });
        taken_front = 0;
      }
      ++active;
    }
    // Spawned without the lock: the connection's strand may run it here at once.
    auto task = platform::async::spawn_on(conn->strand(), serve(shared_from_this(), conn));
    std::lock_guard lock(mutex);
    connections.push_back(Tracked{conn, std::move(task)});
  }
}

asio::awaitable<void> ServerCore::serve(std::shared_ptr<ServerCore> core,
                                        std::shared_ptr<ServerConnection> conn) {
  try {
    co_await conn->run();
  } catch (...) {
    core->finished();
    throw;  // the task's join has it
  }
  core->finished();
}

void ServerCore::finished() {
  bool notify = false;
  {
    std::lock_guard lock(mutex);
    --active;
    notify = active == 0;
  }
  if (notify) asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
}

void ServerCore::stop_now() {
  std::vector<std::shared_ptr<ServerConnection>> conns;
  bool accepting = false;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    accepting = started;
    for (auto& t : connections) {
      if (auto c = t.conn.lock()) conns.push_back(std::move(c));
    }
  }
  if (!accepting) {
    // No accept loop ever ran, so nothing else holds the listener: the port is free on return.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return;
  }
  asio::post(strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  for (auto& c : conns) c->force_close();
}

asio::awaitable<void> ServerCore::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<ServerConnection>> conns;
  platform::async::JoinHandle<void> accept;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    accept = std::move(accept_task);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Once the accept loop has ended no connection is added behind this list.
  if (accept.valid()) (void)co_await accept.join();
  {
    std::lock_guard lock(mutex);
    for (auto& t : connections) {
      if (auto c = t.conn.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->begin_shutdown();

  // After the grace the sockets are closed; a handler that still has not returned is not waited
  // for beyond a short while (it ends on its own, its connection is gone).
  auto until = std::chrono::steady_clock::now() + grace;
  bool forced = false;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (active == 0) break;
    }
    drained.expires_at(until);
    auto [ec] = co_await drained.async_wait(kTuple);
    if (ec) continue;  // a connection ended
    if (forced) break;
    forced = true;
    for (auto& c : conns) c->force_close();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
}

}  // namespace platform::http::detail
