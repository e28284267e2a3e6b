// The listening side of a Server: the acceptor, the router and options every connection reads,
// and the bookkeeping of the connections under way. Internal to platform_http.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/http/server.hpp"

namespace platform::http::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// A member coroutine's task keeps its object alive until it ends.
template <typename T>
boost::asio::awaitable<void> held(std::shared_ptr<T> self,
                                  boost::asio::awaitable<void> (T::*body)()) {
  co_await ((*self).*body)();
}

class ServerConnection;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(boost::asio::any_io_executor ex, Router routes, ServerOptions settings)
      : executor(ex),
        strand(boost::asio::make_strand(ex)),
        acceptor(strand),
        router(std::move(routes)),
        options(std::move(settings)),
        drained(strand) {}

  boost::asio::awaitable<void> accept_loop();
  static boost::asio::awaitable<void> serve(std::shared_ptr<ServerCore> core,
                                            std::shared_ptr<ServerConnection> conn);
  // Under the connection bound, or a waiting connection was taken to make way (and will be
  // closed by close_taken).
  bool make_room();
  // Closes the connections taken for room, until none is left.
  void close_taken();
  void finished();
  void stop_now();
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  boost::asio::any_io_executor executor;
  Strand strand;
  boost::asio::ip::tcp::acceptor acceptor;
  Router router;
  ServerOptions options;
  std::uint16_t port = 0;

  // A connection and the task serving it.
  struct Tracked {
    std::weak_ptr<ServerConnection> conn;
    platform::async::JoinHandle<void> task;
  };

  std::mutex mutex;  // guards the fields below; held only for bookkeeping
  std::vector<Tracked> connections;
  std::size_t taken_front = 0;  // every connection before it has ended or was taken for room
  // Taken for room and not yet closed. The close (its FIN, the end of its read wait) costs about
  // as much as an accept; off the accept loop's thread a burst past the bound is not kept
  // waiting for it, and one thread woken closes all that come meanwhile.
  std::vector<std::weak_ptr<ServerConnection>> to_close;
  bool closer_running = false;
  platform::async::JoinHandle<void> accept_task;
  std::size_t active = 0;
  bool stopping = false;
  bool started = false;
  boost::asio::steady_timer drained;
};

}  // namespace platform::http::detail
