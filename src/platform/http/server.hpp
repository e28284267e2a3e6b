// A small HTTP/1.1 server for loopback services and the testbed stand-ins: routing by method and
// exact path, body and header limits, time-outs, streamed (chunked) replies and a graceful
// shutdown.
//
//   platform::http::Router router;
//   router.route("GET", "/health", [](platform::http::ServerRequest) -> awaitable<ServerResponse> {
//     co_return platform::http::ServerResponse::text(200, "ok");
//   });
//   auto server = platform::http::Server::bind(io.get_executor(), "127.0.0.1", 0, router);
//   if (!server) return std::unexpected(server.error());
//   server->start();  // serves on server->port() until shutdown() or the Server is dropped
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/error.hpp"
#include "platform/http/header.hpp"

namespace boost::asio::ssl {
class context;
}

namespace platform::http {

// Texts the server itself answers with.
inline constexpr std::string_view kBufferBodyFailed = "Failed to buffer the request body";
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

namespace detail {
class StreamState;
class ServerConnection;
}  // namespace detail

struct ServerRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  std::vector<Header> headers;
  std::string body;
  std::string peer_address;
  std::uint16_t peer_port = 0;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // How many times a header is present.
  std::size_t header_count(std::string_view name) const;

  // Whether the client closed its connection while the request is being answered. Noticed
  // over plain TCP while the handler runs, and for streamed replies until the body ends.
  bool client_gone() const;
  // Runs `callback` once when the client goes away (at once if it already has); it runs on a
  // server thread and must not block. Never runs when the reply went out first.
  void on_client_gone(std::function<void()> callback) const;

 private:
  friend class detail::ServerConnection;
  std::shared_ptr<detail::StreamState> link_;
};

// The sending side of a streamed reply body. Sending never waits: chunks queue up and go out
// in order. The body ends when the writer is closed or dropped.
class StreamWriter {
 public:
  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;
  ~StreamWriter();

  // False when the client has gone away or the body was closed; the chunk is then dropped.
  bool send(std::string chunk);
  void close();
  // Sends the last chunk and ends the body in one step (one wake-up of the connection, one
  // write); false as for send().
  bool finish(std::string chunk);
  bool client_gone() const;
  // Runs `callback` once when the client goes away, at once if it already has. It runs on a
  // server thread and must not block.
  void on_client_gone(std::function<void()> callback);

 private:
  friend struct ServerResponse;
  explicit StreamWriter(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StreamState> state_;
};

// The writing side of a streamed reply body that the connection's own task writes (see
// ServerResponse::written_by). Each write goes out at once, and waits only while the client is
// not keeping up.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False once the client has gone away, the body has ended or a write failed; the chunk is then
  // dropped. An empty chunk writes nothing.
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // Writes the last chunk and ends the body in one write; false as for write().
  virtual boost::asio::awaitable<bool> finish(std::string_view chunk) = 0;
  virtual bool client_gone() const = 0;
};

// Makes a reply's body through the writer; the body ends when it returns.
using BodyTask = std::function<boost::asio::awaitable<void>(BodyWriter&)>;

struct ServerResponse {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<detail::StreamState> stream;  // set for a streamed reply
  BodyTask body_task;                           // set for a reply written_by a task

  static ServerResponse empty(std::uint16_t status);
  static ServerResponse text(std::uint16_t status, std::string body,
                             std::string_view content_type = kPlainTextType);
  // Compact JSON, Content-Type "application/json".
  static ServerResponse json(std::uint16_t status, const boost::json::value& body);
  // A reply sent with chunked encoding whose body comes through the writer.
  static std::pair<ServerResponse, StreamWriter> streamed(std::uint16_t status,
                                                          std::vector<Header> headers = {});
  // A reply sent with chunked encoding whose body `task` writes, run by the connection's own task
  // once the head is out: a chunk costs no hand-off to another thread. Not run for HEAD.
  static ServerResponse written_by(std::uint16_t status, std::vector<Header> headers,
                                   BodyTask task);

  ServerResponse& header(std::string name, std::string value) {
    headers.push_back(Header{std::move(name), std::move(value), false});
    return *this;
  }
};

using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// Routing by method and exact path. Unknown paths get 404, a known path with another method
// 405 with an Allow header (both with empty bodies); HEAD is answered by the GET handler
// without the body.
class Router {
 public:
  Router& route(std::string method, std::string path, Handler handler);
  boost::asio::awaitable<ServerResponse> dispatch(ServerRequest request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

struct ServerOptions {
  // Larger bodies are refused with 413 before the handler runs.
  std::size_t body_limit = 2 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  // How long a new connection may take for its TLS handshake and first request head, and any
  // request for its body.
  std::chrono::milliseconds read_timeout{60000};
  // How long a request head may take once it has begun (a new connection's first one included);
  // absent: read_timeout. A client that sends its head a byte at a time is closed after it.
  std::optional<std::chrono::milliseconds> head_timeout;
  // How long a kept-alive connection may wait for its next request head.
  std::chrono::milliseconds idle_timeout{60000};
  // How long writing a whole plain reply may take.
  std::chrono::milliseconds write_timeout{60000};
  // Serve HTTPS with this context (tests and local stand-ins); plain HTTP without.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Connections the system queues before they are accepted; absent: the system's maximum.
  std::optional<int> backlog;
  // Connections served at once; absent: no bound. A new connection past the bound takes the
  // place of the oldest one still waiting for a request head; when every one is busy with a
  // request, accepting waits until one ends.
  std::optional<std::size_t> max_connections;
};

namespace detail {
class ServerCore;
}

// A small HTTP/1.1 server: keep-alive, one coroutine per connection on the shared executor.
class Server {
 public:
  // Binds and listens; requests are served after start().
  static std::expected<Server, HttpError> bind(boost::asio::any_io_executor executor,
                                               std::string address, std::uint16_t port,
                                               Router router, ServerOptions options = {});
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Closes the listener and every connection at once.
  ~Server();

  std::uint16_t port() const;
  void start();
  // Starts serving with `router` in place of the one given to bind(); for a listener bound
  // before its handlers exist. Does nothing once started.
  void start(Router router);
  // Stops accepting, closes idle connections, lets requests under way (streamed replies
  // included) finish for up to `grace`, then closes what is left. Completes when every
  // connection has ended, or one second after the grace for handlers that still run.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

 private:
  explicit Server(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ServerCore> core_;
};

// Raises this process's soft limit of open files to its hard limit, so that many connections
// do not run it out of descriptors (the usual soft limit is 1024). The limit in force after.
std::uint64_t raise_open_file_limit();

}  // namespace platform::http
