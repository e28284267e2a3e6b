// The client's inner parts: a connection, the state every copy of a Client shares (the pool of
// kept-alive connections, parsed URLs, the TLS context), and one request's exchange on one
// connection. The exchange's parts live in their own files: connecting (exchange_connect.cpp),
// the request and the reply's head (exchange.cpp) and the body (exchange_body.cpp). Internal to
// platform_http.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/deadlines.hpp"
#include "platform/http/error.hpp"
#include "platform/http/url.hpp"

namespace platform::http::detail {

using Clock = std::chrono::steady_clock;

// Where an exchange runs: a serial executor (its I/O completions and its deadline timer never run
// at once) and the executor its sockets are made on.
struct Serial {
  boost::asio::any_io_executor strand;
  boost::asio::any_io_executor io;
};

// One TCP or TLS connection, with the bytes read past the last response.
struct ClientConnection {
  using tcp = boost::asio::ip::tcp;

  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls;
  boost::beast::flat_buffer buffer;
  Clock::time_point idle_since;
  bool reused = false;

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // An idle connection is usable only if the peer has neither closed it nor sent anything.
  bool still_open();
};

struct ClientShared {
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<Resolver> resolver;
  std::size_t max_redirects = 10;
  std::size_t max_idle = 8;
  std::shared_ptr<boost::asio::ssl::context> tls;

  std::mutex pool_mutex;  // held only to move a connection in or out
  std::unordered_map<std::string, std::vector<std::unique_ptr<ClientConnection>>> pool;

  static constexpr auto kIdleLimit = std::chrono::seconds(90);

  // A client asks the same few URLs again and again: each is parsed once. Forgotten all at
  // once when full, which only costs parsing again.
  std::mutex urls_mutex;
  std::unordered_map<std::string, Url> urls;
  static constexpr std::size_t kUrlsKept = 64;

  std::expected<Url, HttpError> url(const std::string& text);
  std::unique_ptr<ClientConnection> take(const std::string& key);
  void put(const std::string& key, std::unique_ptr<ClientConnection> conn);
};

// Malformed HTTP is a protocol error; a connection that ends early is an I/O error.
ErrorKind body_error_kind(const boost::system::error_code& ec);

// The state of one request on one connection: from writing the request to the end of the
// response body. Runs on one serial executor; when its deadline passes, the socket is closed
// there.
class Exchange final : public std::enable_shared_from_this<Exchange>, public DeadlineHolder {
 public:
  using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

  Exchange(Serial serial, std::shared_ptr<ClientShared> shared, std::string pool_key,
           std::string label, std::optional<Clock::time_point> deadline,
           std::optional<std::chrono::milliseconds> budget,
           std::optional<std::chrono::milliseconds> progress = std::nullopt)
      : strand_(std::move(serial.strand)),
        io_(std::move(serial.io)),
        shared_(std::move(shared)),
        pool_key_(std::move(pool_key)),
        label_(std::move(label)),
        deadline_(deadline),
        budget_(budget),
        progress_(progress),
        deadline_slot_(Deadlines::of(io_)) {}

  const boost::asio::any_io_executor& strand() const { return strand_; }

  void arm() {
    disarm();
    if (!deadline_) return;
    deadline_slot_.set(*deadline_, weak_from_this(), 0, strand_, io_);
  }

  void disarm() { deadline_slot_.clear(); }

  // Progress only moves `deadline_`; the ticket catches up when it comes due, so a body read in
  // many pieces costs no deadline change per piece.
  void on_deadline(std::uint64_t /*tag*/) override {
    if (done_) return;
    if (deadline_ && Clock::now() < *deadline_) {
      arm();
      return;
    }
    expire();
  }

  void expire() {
    if (done_) return;
    timed_out_ = true;
    if (conn_) {
      boost::system::error_code ignored;
      conn_->lowest().close(ignored);
    }
  }

  // Bytes arrived: a request with a progress time-out gets a new deadline from now.
  void progressed() {
    if (!progress_ || done_ || timed_out()) return;
    deadline_ = Clock::now() + *progress_;
    budget_ = progress_;
  }

  bool timed_out() const { return timed_out_ || (deadline_ && Clock::now() >= *deadline_); }

  HttpError timeout_error() const;

  HttpError fail(ErrorKind kind, std::string_view what, const boost::system::error_code& ec);

  // Connects (resolving first) unless a pooled connection is at hand.
  boost::asio::awaitable<std::expected<void, HttpError>> connect(const Url& url);

  boost::asio::awaitable<std::expected<Response, HttpError>> exchange(const Url& url,
                                                                      RequestMessage& req,
                                                                      bool head, bool idempotent);

  boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>>
  read_chunk();
  // Body bytes into `into` (not empty) as soon as any arrive; 0 at the end of the body.
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_some(
      std::span<std::uint8_t> into);

  // Reads and drops the rest of a small body so the connection can serve the next request.
  boost::asio::awaitable<void> drain(std::size_t limit);

  // The rest of the body in bytes or in a string (no copy from one to the other). Made for
  // std::vector<std::uint8_t> and std::string.
  template <class Bytes>
  boost::asio::awaitable<std::expected<Bytes, HttpError>> read_all(std::size_t limit);

  void close() {
    done_ = true;
    disarm();
    if (conn_) {
      boost::system::error_code ignored;
      conn_->lowest().close(ignored);
      conn_.reset();
    }
  }

 private:
  void finish_body() {
    done_ = true;
    disarm();
    auto& p = *parser_;
    const bool reusable =
        conn_ && p.keep_alive() && !p.need_eof() && conn_->buffer.size() == 0 && !timed_out_;
    if (reusable) {
      shared_->put(pool_key_, std::move(conn_));
    } else {
      close();
    }
  }

  boost::asio::any_io_executor strand_;
  boost::asio::any_io_executor io_;
  std::shared_ptr<ClientShared> shared_;
  std::string pool_key_;
  std::string label_;  // host:port, for error texts
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> budget_;
  std::optional<std::chrono::milliseconds> progress_;
  DeadlineSlot deadline_slot_;
  std::unique_ptr<ClientConnection> conn_;
  // A chunked body goes through the parser; a body with a length, or one ended by the close,
  // is read straight from the connection into the caller's buffer.
  enum class Framing : std::uint8_t { Parser, Length, UntilClose };

  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_parsed(
      std::span<std::uint8_t> into);
  // One step of the parser on the connection: the whole head, or the next body bytes.
  boost::asio::awaitable<boost::system::error_code> parse_more(bool head);
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_direct(
      std::span<std::uint8_t> into);

  static constexpr std::size_t kChunkSize = 64 * 1024;

  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  std::vector<std::uint8_t> scratch_;
  bool timed_out_ = false;
  bool done_ = false;
  bool close_delimited_ = false;
  Framing framing_ = Framing::Parser;
  std::uint64_t remaining_ = 0;  // Framing::Length
};

extern template boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, HttpError>>
    Exchange::read_all<std::vector<std::uint8_t>>(std::size_t);
extern template boost::asio::awaitable<std::expected<std::string, HttpError>>
    Exchange::read_all<std::string>(std::size_t);

}  // namespace platform::http::detail
