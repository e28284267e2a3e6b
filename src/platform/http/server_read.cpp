// Reading requests. Over plain TCP a read is tried at once and waits for the socket to be
// readable only when nothing has come; that one readiness wait also serves the client watch.
// Over TLS the session's asynchronous reads.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <utility>

#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Holds the connection for its readiness wait. Destroyed unrun (the run time going down), it lets
// go of the task waiting in the connection, which holds the connection in turn.
class ServerConnection::ReadyHandler {
 public:
  explicit ReadyHandler(std::shared_ptr<ServerConnection> conn) : conn_(std::move(conn)) {}
  ReadyHandler(ReadyHandler&&) noexcept = default;
  ReadyHandler& operator=(ReadyHandler&&) = delete;
  ~ReadyHandler() {
    if (conn_) conn_->reader_ = nullptr;
  }
  void operator()(boost::system::error_code ec) { std::exchange(conn_, nullptr)->on_readable(ec); }

 private:
  std::shared_ptr<ServerConnection> conn_;
};

void ServerConnection::arm_readable() {
  if (std::exchange(readable_armed_, true)) return;
  plain_->async_wait(tcp::socket::wait_read,
                     asio::bind_executor(strand_, ReadyHandler(shared_from_this())));
}

void ServerConnection::on_readable(boost::system::error_code ec) {
  readable_armed_ = false;
  if (reader_) {
    // On this strand, so the task resumes here and now instead of through another post. It
    // returns here once it waits again, and a head it held back goes out before it runs on.
    Reader reader;
    reader.swap(reader_);
    {
      // Cleared however the task gives the strand back.
      struct Resumed {
        bool& flag;
        explicit Resumed(bool& f) : flag(f) { flag = true; }
        ~Resumed() { flag = false; }
      } resumed(resumed_by_ready_);
      std::move(reader)(ec);
    }
    if (!pending_head_.empty()) flush_pending_head();
    return;
  }
  // A wait armed for an earlier watch, or for a task that has read since, finds nobody.
  if (!watching_) return;
  if (ec) {
    watch_saw_leave();
    return;
  }
  read_watched();
}

asio::awaitable<boost::system::error_code> ServerConnection::readable() {
  arm_readable();
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
      [this](auto handler) { Reader(std::move(handler)).swap(reader_); }, kTuple);
  co_return ec;
}

template <class Op>
asio::awaitable<boost::system::error_code> ServerConnection::read_now(Op op) {
  boost::system::error_code ec;
  if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    ec.clear();
    op(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (auto wec = co_await readable()) co_return wec;
  }
}

asio::awaitable<boost::system::error_code> ServerConnection::read_request(
    bhttp::request_parser<bhttp::string_body>& parser, bool head_only) {
  if (plain_) {
    co_return co_await read_now([&](boost::system::error_code& e) {
      if (head_only) {
        bhttp::read_header(*plain_, buffer_, parser, e);
      } else {
        bhttp::read(*plain_, buffer_, parser, e);
      }
    });
  }
  auto [ec, n] = head_only ? co_await bhttp::async_read_header(*tls_, buffer_, parser, kTuple)
                           : co_await bhttp::async_read(*tls_, buffer_, parser, kTuple);
  (void)n;
  co_return ec;
}

}  // namespace platform::http::detail
