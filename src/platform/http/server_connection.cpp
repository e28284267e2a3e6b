// A connection's request loop: the TLS handshake, each request head and body read with its
// deadline, the handler run and its reply written, and the close at the end.
#include "platform/http/server_connection.hpp"

#include <fmt/core.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>
#include <string>

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Serves one accepted connection on its strand, from the TLS handshake to the close. run() takes
// one request at a time: head, body, handler, reply, and then either the next head or the end.
// Bytes read past a request stay in buffer_ for the next round. The closing calls come from
// outside and move onto the strand before touching stopping_ or the socket; closing the socket
// makes the operation run() is waiting on fail, which ends its loop. Deadlines work the same way,
// each phase arming its own.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Exactly one of tls_ and plain_ is set, which lowest() and the TLS checks rely on. The
// initializers read core_ and strand_, the members, because the parameters have been moved from;
// both are declared ahead of the members that use them.
ServerConnection::ServerConnection(std::shared_ptr<ServerCore> core, Strand strand,
                                   tcp::socket socket)
    : core_(std::move(core)),
      strand_(std::move(strand)),
      deadline_slot_(Deadlines::of(core_->executor)),
      wake_(strand_) {
  if (core_->options.tls) {
    tls_ = std::make_unique<TlsStream>(std::move(socket), *core_->options.tls);
  } else {
    plain_ = std::make_unique<tcp::socket>(std::move(socket));
  }
}

ServerConnection::~ServerConnection() = default;

// A connection with a request under way only gets the flag, and run() ends it after the reply.
// idle_ starts out true, so one still in its handshake is closed at once.
void ServerConnection::begin_shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->idle_) self->close_socket();
  });
}

void ServerConnection::force_close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->close_socket();
  });
}

void ServerConnection::close_for_room() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->close_socket();
  });
}

asio::awaitable<void> ServerConnection::linger_close() {
  // Closing with unread input makes the peer's system reset the connection, which can destroy
  // the reply it has not read yet; read and drop what is still coming for a moment first.
  boost::system::error_code ec;
  // Ends only the sending side: the peer sees the end of the reply while its own data can still be
  // read. If this fails there is no point in draining.
  lowest().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // The deadline closes the socket, which fails the pending read and ends the loop. Together
    // with the 8 MiB cap, 2048 full reads of 4096 bytes, it bounds slow and fast senders alike.
    arm(std::chrono::milliseconds(1000));
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < 8 * 1024 * 1024) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
    disarm();
  }
  close_socket();
}

asio::awaitable<void> ServerConnection::run() {
  const auto& options = core_->options;
  if (tls_) {
    arm(options.read_timeout);
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, kTuple);
    disarm();
    if (ec) {
      close_socket();
      co_return;
    }
  }
  // The peer stays the same for the connection's life: asked once, not once a request.
  std::string peer_address;
  std::uint16_t peer_port = 0;
  {
    boost::system::error_code pec;
    // Fails when the peer has already gone; requests then carry an empty address and port 0.
    const auto peer = lowest().remote_endpoint(pec);
    if (!pec) {
      peer_address = peer.address().to_string();
      peer_port = peer.port();
    }
  }
  bool linger = false;
  for (bool first = true;; first = false) {
    idle_ = buffer_.size() == 0;
    // Nothing suspends between setting idle_ and this check, so a begin_shutdown() on the same
    // strand is either seen here or finds idle_ up to date and closes the socket itself.
    if (stopping_) break;
    awaiting_head_ = true;
    // With a head_timeout of 5 s and the default idle_timeout, a first head or one already partly
    // buffered gets 5 s, while a kept-alive connection with an empty buffer gets 60 s.
    arm(first || !idle_ ? options.head_timeout.value_or(options.read_timeout)
                        : options.idle_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    const auto ec = co_await read_request(parser, true);
    idle_ = false;
    awaiting_head_ = false;
    if (ec == bhttp::error::body_limit) {
      // The declared length alone is too much.
      disarm();
      co_await write_error(413, fmt::format("{}: {}", kBufferBodyFailed, kLengthLimitExceeded),
                           parser.get().version());
      linger = true;
      break;
    }
    if (ec) {
      disarm();
      // These mean that the peer left or the socket was closed on this side, by a deadline for
      // instance, so there is nobody to answer. Other errors get a reply only if some bytes had
      // arrived.
      const bool quiet = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                         ec == asio::error::operation_aborted ||
                         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
                         ec == ssl::error::stream_truncated;
      if (!quiet && buffer_.size() > 0) {
        co_await write_error(ec == bhttp::error::header_limit ? 431 : 400, "", 11);
        linger = true;
      }
      break;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    // Already done when the head announces no body, as with a usual GET.
    if (!parser.is_done()) {
      arm(options.read_timeout);
      // Such a client may hold its body back until the interim reply arrives, so this must go out
      // before the body is read.
      if (iequals(req[bhttp::field::expect], "100-continue")) {
        if (co_await write_continue()) break;
      }
      const auto bec = co_await read_request(parser, false);
      if (bec) {
        disarm();
        // A chunked body declares no length up front, so its excess shows only here, while it is
        // being read.
        if (bec == bhttp::error::body_limit) {
          co_await write_error(413, fmt::format("{}: {}", kBufferBodyFailed, kLengthLimitExceeded),
                               version);
        } else {
          co_await write_error(400, fmt::format("{}: {}", kBufferBodyFailed, bec.message()),
                               version);
        }
        linger = true;
        break;
      }
    }
    // No deadline runs while the handler works.
    disarm();

    ServerRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // "/a?b=1" gives the path "/a" and the query "b=1". Without "?" the position is npos, so the
    // path is the whole target and the query stays empty.
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : req) {
      request.headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value()), false});
    }
    request.body = std::move(req.body());
    request.version = version;
    request.peer_address = peer_address;
    request.peer_port = peer_port;
    bool keep = req.keep_alive();
    // Taken now, because the request is moved into the handler below.
    const bool head = request.method == "HEAD";

    // A fresh state for each request, shared with the handler's copy of the request, so a
    // departure noted now cannot leak into a later one.
    request_ = std::make_shared<StreamState>();
    request.link_ = request_;
    // A TLS read that is cut short leaves the session in doubt, so over TLS the client is
    // watched only while a streamed reply runs (after which the connection ends).
    if (!tls_) start_watch();
    ServerResponse response;
    try {
      response = co_await core_->router.dispatch(std::move(request));
    } catch (const std::exception&) {
      response = ServerResponse::empty(500);
      keep = false;
    }
    // A reply fed through a StreamWriter keeps its watch, since the client can still leave while
    // chunks are queued.
    if (!response.stream) stop_watch();
    if (request_->gone()) keep = false;
    if (stopping_) keep = false;
    if (response.stream) {
      keep = co_await write_stream(response, head, keep, version);
    } else {
      keep = co_await write_plain(response, head, keep, version);
    }
    // The TLS watcher reads through the session, so it has to finish before the next request is
    // read from it.
    if (watcher_.valid()) co_await join_watcher();
    request_.reset();
    if (!keep) {
      // The client may still be sending, so the reply is protected by draining, unless the server
      // is stopping or the socket is already closed.
      linger = !stopping_ && lowest().is_open();
      break;
    }
  }
  if (linger && lowest().is_open()) {
    co_await linger_close();
  } else {
    close_socket();
  }
}

}  // namespace platform::http::detail
