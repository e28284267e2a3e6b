#pragma once
// A bare HTTP/1.1 listener for the stand-ins: it reads one request per connection and hands the
// socket to a handler that writes whatever bytes it likes, so a stand-in can send a reply that a
// well-behaved server never would (a body cut short, a stall, odd line ends). Every reply closes
// its connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::raw_http {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

class Connection;

// Writes to one client. Every write waits until the bytes were handed to the kernel.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // False once the client has gone away.
  boost::asio::awaitable<bool> write(std::string_view bytes);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // Waits until the server stops (or the client goes away): a reply that never continues.
  boost::asio::awaitable<void> stall();
  // Closes the connection without ending the reply properly.
  void abort();

 private:
  std::shared_ptr<Connection> conn_;
};

using RawHandler = std::function<boost::asio::awaitable<void>(RawRequest, Writer&)>;

class RawServer {
 public:
  // Listens on 127.0.0.1 and `port` (0: any free port). Throws on a bind failure.
  RawServer(boost::asio::any_io_executor executor, std::uint16_t port, RawHandler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // Closes the listener and every open connection, stalled ones included.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A complete reply head with "Connection: close"; `length` adds Content-Length.
std::string reply_head(std::uint16_t status, std::string_view content_type,
                       std::optional<std::uint64_t> length,
                       const std::vector<std::pair<std::string, std::string>>& extra = {});

// Whether nothing accepts TCP connections on 127.0.0.1:`port` (a stopped server's port).
bool refuses_connections(std::uint16_t port);

}  // namespace testbed::raw_http
