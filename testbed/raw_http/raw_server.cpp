/*
 * Accepts loopback connections, parses one request from each and runs the handler on it, then
 * closes the socket. The constructor binds and starts accept_loop, which spawns one serve
 * coroutine per client; serve reads head and body, and the handler answers through a Writer. All
 * of them share a State that outlives the RawServer object for as long as a coroutine still holds
 * it. Each connection has a strand of its own for its socket, timer and closed flag, while a mutex
 * guards the set of open connections and the stopped flag that stop and the accept loop both use.
 */
#include "testbed/raw_http/raw_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <mutex>
#include <set>

namespace testbed::raw_http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as values instead of exceptions, since a socket closed in mid-operation is an
// ordinary event here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The first match wins. Names were lowered by parse_head, so a `lower_name` with capitals finds
// nothing. The view points into this request and must not outlive it; a header present but empty
// gives an empty view, not nullopt.
std::optional<std::string_view> RawRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return std::string_view(v);
  }
  return std::nullopt;
}

// One client's socket and timer, owned jointly by the open set, the serve coroutine, its Writer
// and any close still queued. After construction, touch the members only on the socket's strand;
// close may be called from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;  // stalls and sleeps; cancelled when the server stops
  bool closed = false;

  void close() {
    // Posted to the strand so that it never runs beside a read or write on the same socket; `self`
    // keeps the object alive until then. Cancelling the timer wakes a handler in sleep or stall. A
    // second close does no harm, as the errors are ignored.
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      self->closed = true;
      boost::system::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
      self->timer.cancel();
    });
  }
};

// Kept apart from RawServer so that coroutines still winding down have valid state after the
// server object is gone. The mutex guards `open` and `stopped`; the acceptor has its own strand.
struct RawServer::State {
  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(asio::make_strand(ex)) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  RawHandler handler;
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> open;
  bool stopped = false;
};

// The bytes are borrowed, not copied, so the caller must keep them alive until the await ends.
// True means that all of them were written.
asio::awaitable<bool> Writer::write(std::string_view bytes) {
  if (conn_->closed) co_return false;
  auto [ec, n] =
      co_await asio::async_write(conn_->socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return !ec;
}

// Returns early when the connection is closed meanwhile, without saying so; the next write then
// returns false.
asio::awaitable<void> Writer::sleep(std::chrono::milliseconds d) {
  if (conn_->closed) co_return;
  conn_->timer.expires_after(d);
  co_await conn_->timer.async_wait(kTuple);
}

asio::awaitable<void> Writer::stall() {
  if (conn_->closed) co_return;
  // A deadline at the end of the clock's range never arrives, so the wait ends only when close
  // cancels the timer.
  conn_->timer.expires_at(asio::steady_timer::time_point::max());
  co_await conn_->timer.async_wait(kTuple);
}

void Writer::abort() {
  conn_->close();
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Through unsigned char, because std::tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// "GET /a HTTP/1.1" has spaces at 3 and 6, giving method "GET" and target "/a"; the version is not
// looked at. A first line with fewer than two spaces gives nullopt, and serve then closes without
// a reply.
std::optional<RawRequest> parse_head(std::string_view head) {
  RawRequest req;
  auto line_end = head.find("\r\n");
  auto first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    // May step past the end of the head after an unterminated last line; the loop condition
    // catches that.
    pos = end + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(lower(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return req;
}

asio::awaitable<void> serve(std::shared_ptr<RawServer::State> state,
                            std::shared_ptr<Connection> conn) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(conn->socket, asio::dynamic_buffer(buffer),
                                                 "\r\n\r\n", kTuple);
  if (!ec) {
    // async_read_until may read beyond the blank line; n counts up to and including it, so
    // whatever follows in the buffer is already body.
    const auto head_end = n;
    auto req = parse_head(std::string_view(buffer).substr(0, head_end));
    if (req) {
      std::size_t want = 0;
      if (auto len = req->header("content-length")) want = std::stoull(std::string(*len));
      std::string body = buffer.substr(head_end);
      // With Content-Length 10 and 4 bytes already buffered, this reads until the other 6 are in.
      // If the client stops early, the handler gets the shorter body.
      while (body.size() < want) {
        char chunk[16 * 1024];
        auto [rec, rn] = co_await conn->socket.async_read_some(asio::buffer(chunk), kTuple);
        if (rec) break;
        body.append(chunk, rn);
      }
      // Drops bytes beyond the announced length; the min keeps resize from padding a short body
      // with zeros.
      body.resize(std::min(body.size(), want));
      req->body = std::move(body);
      Writer writer(conn);
      try {
        auto task = state->handler(std::move(*req), writer);
        // An exception from the handler just ends the reply, so the connection is still closed and
        // removed from the set below.
        co_await std::move(task);
      } catch (...) {
      }
    }
  }
  conn->close();
  std::lock_guard lock(state->mutex);
  state->open.erase(conn);
}

asio::awaitable<void> accept_loop(std::shared_ptr<RawServer::State> state) {
  for (;;) {
    tcp::socket socket(asio::make_strand(state->executor));
    auto [ec] = co_await state->acceptor.async_accept(socket, kTuple);
    // Closing the acceptor in stop surfaces here as an error and ends the loop.
    if (ec) co_return;
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(state->mutex);
      // stop may have emptied the set between the accept and this lock; a connection inserted now
      // would never be closed by it.
      if (state->stopped) {
        conn->close();
        co_return;
      }
      state->open.insert(conn);
    }
    // Runs on the connection's strand, the same one close posts to.
    asio::co_spawn(conn->socket.get_executor(), serve(state, conn), asio::detached);
  }
}

}  // namespace

RawServer::RawServer(asio::any_io_executor executor, std::uint16_t port, RawHandler handler)
    : state_(std::make_shared<State>(executor)) {
  // The handler must be in place before the accept loop is spawned. The socket already listens
  // when the constructor returns, so clients can connect at once.
  state_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen(128);
  asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
}

RawServer::~RawServer() {
  stop();
}

std::uint16_t RawServer::port() const {
  // Asks the socket, so a requested port of 0 gives the one the system chose. It needs an open
  // acceptor: local_endpoint throws once the close queued by stop has run.
  return state_->acceptor.local_endpoint().port();
}

std::string RawServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

// Only the first call does the work. The set is swapped out under the lock and closed outside it;
// the closes are merely queued, so sockets may still be open when this returns.
void RawServer::stop() {
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    open.swap(state_->open);
  }
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (const auto& c : open) c->close();
}

std::string reply_head(std::uint16_t status, std::string_view content_type,
                       std::optional<std::uint64_t> length,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
  // "X" fills the place of the reason phrase, as clients go by the number. Without a length the
  // body ends where the connection closes.
  std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", status);
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  for (const auto& [k, v] : extra) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  return head;
}

// The blocking connect needs no running io_context. Any connect error counts as a refusal.
bool refuses_connections(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return static_cast<bool>(ec);
}

}  // namespace testbed::raw_http
