#include "platform/http/server.hpp"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <mutex>

#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/http/deadlines.hpp"
#include "platform/http/ready_io.hpp"
#include "platform/http/texts.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A handler's header goes out only if it cannot break the framing.
bool sendable_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : h.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return !iequals(h.name, "content-length") && !iequals(h.name, "transfer-encoding") &&
         !iequals(h.name, "connection");
}

}  // namespace

namespace detail {

// Shared between a streamed reply's writer (any thread) and its connection (one strand).
class StreamState {
 public:
  // Queues the chunk; with `last` the body ends behind it.
  bool send(std::string chunk, bool last = false) {
    std::function<void()> wake;
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (gone_ && !last)) return false;
      queued = !gone_;
      if (queued) queue_.push_back(std::move(chunk));
      closed_ = last;
      wake = wake_;
    }
    if (wake) wake();
    return queued;
  }

  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

  void set_gone() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      gone_ = true;
      queue_.clear();
      callbacks.swap(callbacks_);
    }
    for (auto& cb : callbacks) cb();
  }

  bool gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
  }

  void on_gone(std::function<void()> cb) {
    {
      std::lock_guard lock(mutex_);
      if (!gone_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  // Moves the queued chunks out; tells whether the body has ended or the client went away.
  void take(std::deque<std::string>& out, bool& closed, bool& gone) {
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    closed = closed_;
    gone = gone_;
  }

 private:
  mutable std::mutex mutex_;  // held only to queue or take chunks and flip flags
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool gone_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::function<void()> wake_;
};

class ServerConnection;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::any_io_executor ex, Router routes, ServerOptions settings)
      : executor(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        router(std::move(routes)),
        options(std::move(settings)),
        drained(strand) {}

  asio::awaitable<void> accept_loop();
  static asio::awaitable<void> serve(std::shared_ptr<ServerCore> core,
                                     std::shared_ptr<ServerConnection> conn);
  // Under the connection bound, or a waiting connection was ended to get under it.
  bool make_room();
  void finished();
  void stop_now();
  asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  asio::any_io_executor executor;
  Strand strand;
  tcp::acceptor acceptor;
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
  platform::async::JoinHandle<void> accept_task;
  std::size_t active = 0;
  bool stopping = false;
  bool started = false;
  asio::steady_timer drained;
};

class ServerConnection final : public std::enable_shared_from_this<ServerConnection>,
                               public DeadlineHolder {
 public:
  ServerConnection(std::shared_ptr<ServerCore> core, Strand strand, tcp::socket socket)
      : core_(std::move(core)),
        strand_(std::move(strand)),
        deadline_slot_(Deadlines::of(core_->executor)),
        wake_(strand_) {
    if (core_->options.tls) {
      tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *core_->options.tls);
    } else {
      plain_ = std::make_unique<tcp::socket>(std::move(socket));
    }
  }

  const Strand& strand() const { return strand_; }

  // Ends the connection when it waits for a request head and was not taken before; true when
  // taken. From any thread.
  bool take_for_room() {
    if (!awaiting_head_.load() || evicted_.exchange(true)) return false;
    force_close();
    return true;
  }

  asio::awaitable<void> run();

  // From the server: finish the request under way, then close; close at once when idle.
  void begin_shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->idle_) self->close_socket();
    });
  }

  void force_close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopping_ = true;
      self->close_socket();
    });
  }

 private:
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  template <typename F>
  auto with_stream(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }

  // Plain sockets write at once and wait only when the peer is not keeping up.
  template <class Buffers>
  asio::awaitable<boost::system::error_code> write_buffers(const Buffers& buffers) {
    if (plain_) co_return co_await detail::write_now(*plain_, buffers);
    auto [ec, n] = co_await asio::async_write(*tls_, buffers, kTuple);
    (void)n;
    co_return ec;
  }

  template <class Serializer>
  asio::awaitable<boost::system::error_code> write_serialized(Serializer& sr, bool header_only) {
    co_return co_await detail::write_serialized(plain_.get(), tls_.get(), sr, header_only);
  }

  void close_socket() {
    boost::system::error_code ignored;
    lowest().close(ignored);
  }

  // The phase under way gets a deadline of its own; one that passed for an earlier phase finds
  // the generation moved on and does nothing.
  void arm(std::chrono::milliseconds d) {
    disarm();
    deadline_slot_.set(Deadlines::Clock::now() + d, weak_from_this(), deadline_gen_, strand_,
                       core_->executor);
  }

  void disarm() {
    ++deadline_gen_;
    deadline_slot_.clear();
  }

  // On this connection's strand.
  void on_deadline(std::uint64_t gen) override {
    if (deadline_gen_ == gen) close_socket();
  }

  asio::awaitable<bool> write_error(unsigned status, std::string_view text, unsigned version);
  asio::awaitable<bool> write_plain(ServerResponse& res, bool head, bool keep, unsigned version);
  asio::awaitable<bool> write_stream(ServerResponse& res, bool head, bool keep, unsigned version);
  // The chunks a StreamWriter queues, written as they come.
  asio::awaitable<bool> write_queued(StreamState& state, bool chunked);
  // The body of a reply written by a task: run here, each chunk written from this task.
  asio::awaitable<bool> write_body_task(ServerResponse& res, bool chunked);
  class TaskBody;
  // Over plain TCP one readiness wait at a time serves both this connection's task, which reads
  // requests without blocking and waits only when nothing has come, and the client watch: its
  // handler resumes the task or reads for the watch, on this strand.
  template <class Op>
  asio::awaitable<boost::system::error_code> read_now(Op op);
  // A request's head, or the rest of it: over plain TCP as above, over TLS by the session.
  asio::awaitable<boost::system::error_code> read_request(
      bhttp::request_parser<bhttp::string_body>& parser, bool head_only);
  asio::awaitable<boost::system::error_code> readable();
  void arm_readable();
  void on_readable(boost::system::error_code ec);
  class ReadyHandler;
  // Watching reads from the client while its request is being answered, so that a client that
  // goes away is noticed at once: end of stream or an error marks `request_` and `stream_` gone.
  // Over plain TCP stopping it takes effect at once. Over TLS a task reads through the session
  // until join_watcher().
  void start_watch();
  void stop_watch();
  asio::awaitable<void> join_watcher();
  void read_watched();
  void watch_saw_leave();
  asio::awaitable<void> watch_tls();
  void client_left();
  asio::awaitable<void> linger_close();

  std::shared_ptr<ServerCore> core_;
  Strand strand_;
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  beast::flat_buffer buffer_;
  DeadlineSlot deadline_slot_;
  std::uint64_t deadline_gen_ = 0;
  asio::steady_timer wake_;
  bool wake_pending_ = false;
  bool readable_armed_ = false;  // a readiness wait is pending
  // The task, waiting. Moved with swap(): this Boost's move assignment of it recurses.
  using Reader = asio::any_completion_handler<void(boost::system::error_code)>;
  Reader reader_;
  bool watching_ = false;
  platform::async::JoinHandle<void> watcher_;  // over TLS, on this connection's strand
  bool watcher_stop_ = false;
  std::shared_ptr<StreamState> request_;  // the request under way
  std::shared_ptr<StreamState> stream_;   // its streamed reply, if any
  bool idle_ = true;
  bool stopping_ = false;
  std::atomic<bool> awaiting_head_{true};
  std::atomic<bool> evicted_{false};
};

asio::awaitable<bool> ServerConnection::write_error(unsigned status, std::string_view text,
                                                    unsigned version) {
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(status), version};
  if (!text.empty()) msg.set(bhttp::field::content_type, kPlainTextType);
  msg.body() = std::string(text);
  msg.keep_alive(false);
  msg.prepare_payload();
  arm(core_->options.write_timeout);
  bhttp::response_serializer<bhttp::string_body> sr{msg};
  (void)co_await write_serialized(sr, false);
  disarm();
  co_return false;
}

asio::awaitable<bool> ServerConnection::write_plain(ServerResponse& res, bool head, bool keep,
                                                    unsigned version) {
  boost::system::error_code ec;
  if (head) {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers) {
      if (sendable_header(h)) msg.insert(h.name, h.value);
    }
    msg.content_length(res.body.size());
    msg.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    arm(core_->options.write_timeout);
    ec = co_await write_serialized(sr, true);
  } else {
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers) {
      if (sendable_header(h)) msg.insert(h.name, h.value);
    }
    msg.body() = std::move(res.body);
    msg.keep_alive(keep);
    msg.prepare_payload();
    arm(core_->options.write_timeout);
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    ec = co_await write_serialized(sr, false);
  }
  disarm();
  co_return keep && !ec;
}

void ServerConnection::client_left() {
  if (request_) request_->set_gone();
  if (stream_) stream_->set_gone();
  wake_pending_ = true;
  wake_.cancel();
}

namespace {
// A member coroutine's task keeps its object alive until it ends.
template <typename T>
asio::awaitable<void> held(std::shared_ptr<T> self, asio::awaitable<void> (T::*body)()) {
  co_await ((*self).*body)();
}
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
    // On this strand, so the task resumes here and now instead of through another post.
    Reader reader;
    reader.swap(reader_);
    std::move(reader)(ec);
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

void ServerConnection::start_watch() {
  if (tls_) {
    if (watcher_.valid()) return;
    watcher_stop_ = false;
    watcher_ =
        platform::async::spawn_on(strand_, held(shared_from_this(), &ServerConnection::watch_tls));
    return;
  }
  if (watching_) return;
  watching_ = true;
  read_watched();
}

void ServerConnection::read_watched() {
  // Bytes of a pipelined next request stay in the buffer for later. What has come is read now:
  // the wait below is told only of what comes after.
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

asio::awaitable<bool> ServerConnection::write_stream(ServerResponse& res, bool head, bool keep,
                                                     unsigned version) {
  auto state = res.stream;
  const bool chunked = version >= 11;
  if (!chunked) keep = false;
  bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers) {
    if (sendable_header(h)) msg.insert(h.name, h.value);
  }
  if (chunked && !head) msg.chunked(true);
  if (head) msg.content_length(0);
  msg.keep_alive(keep);
  bhttp::response_serializer<bhttp::empty_body> sr{msg};
  arm(core_->options.write_timeout);
  const auto hec = co_await write_serialized(sr, true);
  disarm();
  if (hec || head) {
    // Nobody will read what the writer sends.
    state->set_gone();
    co_return !hec && keep;
  }

  stream_ = state;
  if (request_ && request_->gone()) state->set_gone();
  start_watch();
  const bool ok = res.body_task ? co_await write_body_task(res, chunked)
                                : co_await write_queued(*state, chunked);
  if (watcher_.valid()) {
    co_await join_watcher();
  } else {
    stop_watch();
  }
  stream_.reset();
  if (!ok) {
    state->set_gone();
    co_return false;
  }
  // A TLS read cut short leaves the session in doubt; such connections end with the stream.
  co_return keep&& chunked && !tls_;
}

asio::awaitable<bool> ServerConnection::write_queued(StreamState& state, bool chunked) {
  state.set_wake([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      asio::post(self->strand_, [self] {
        self->wake_pending_ = true;
        self->wake_.cancel();
      });
    }
  });
  bool ok = true;
  std::deque<std::string> batch;
  for (;;) {
    bool closed = false;
    bool gone = false;
    state.take(batch, closed, gone);
    if (gone) {
      ok = false;
      break;
    }
    // What queued up since the last write goes out in one write (one chunk): a reply's pieces
    // often come in bursts, and each write costs the reader a wake-up.
    std::string* out = nullptr;
    std::string joined;
    for (auto& piece : batch) {
      if (piece.empty()) continue;
      if (!out) {
        out = &piece;
        continue;
      }
      if (joined.empty()) joined = std::move(*out);
      joined += piece;
      out = &joined;
    }
    // Nothing can be queued after the close, so the body's end goes out with its last piece.
    bool ended = false;
    if (out) {
      boost::system::error_code ec;
      if (chunked && closed) {
        const auto last =
            beast::buffers_cat(bhttp::make_chunk(asio::buffer(*out)), bhttp::make_chunk_last());
        ec = co_await write_buffers(last);
        ended = true;
      } else if (chunked) {
        const auto chunk = bhttp::make_chunk(asio::buffer(*out));
        ec = co_await write_buffers(chunk);
      } else {
        const auto whole = asio::buffer(*out);
        ec = co_await write_buffers(whole);
      }
      if (ec) ok = false;
    }
    batch.clear();
    if (!ok) break;
    if (closed) {
      if (chunked && !ended) {
        const auto end = bhttp::make_chunk_last();
        ok = !co_await write_buffers(end);
      }
      break;
    }
    if (!wake_pending_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    wake_pending_ = false;
  }

  state.set_wake(nullptr);
  co_return ok;
}

class ServerConnection::TaskBody final : public BodyWriter {
 public:
  TaskBody(ServerConnection& conn, StreamState& state, bool chunked)
      : conn_(conn), state_(state), chunked_(chunked) {}

  asio::awaitable<bool> write(std::string_view chunk) override {
    if (!open()) co_return false;
    if (chunk.empty()) co_return true;
    co_return co_await put(chunk, false);
  }

  asio::awaitable<bool> finish(std::string_view chunk) override {
    if (!open()) co_return false;
    const bool ok = co_await put(chunk, true);
    ended_ = true;
    co_return ok;
  }

  bool client_gone() const override { return state_.gone(); }

  // Ends the body if the task did not; false when the body is not whole.
  asio::awaitable<bool> close() {
    if (failed_) co_return false;
    if (!ended_ && !state_.gone()) {
      ended_ = true;
      if (chunked_) {
        const auto end = bhttp::make_chunk_last();
        if (co_await conn_.write_buffers(end)) failed_ = true;
      }
    }
    co_return !failed_ && !state_.gone();
  }

  void fail() { failed_ = true; }

 private:
  bool open() const { return !failed_ && !ended_ && !state_.gone(); }

  asio::awaitable<bool> put(std::string_view chunk, bool last) {
    boost::system::error_code ec;
    const auto data = asio::buffer(chunk.data(), chunk.size());
    if (!chunked_) {
      if (!chunk.empty()) ec = co_await conn_.write_buffers(data);
    } else if (last && chunk.empty()) {
      ec = co_await conn_.write_buffers(bhttp::make_chunk_last());
    } else if (last) {
      ec = co_await conn_.write_buffers(
          beast::buffers_cat(bhttp::make_chunk(data), bhttp::make_chunk_last()));
    } else {
      ec = co_await conn_.write_buffers(bhttp::make_chunk(data));
    }
    if (ec) failed_ = true;
    co_return !failed_;
  }

  ServerConnection& conn_;
  StreamState& state_;
  bool chunked_;
  bool ended_ = false;
  bool failed_ = false;
};

asio::awaitable<bool> ServerConnection::write_body_task(ServerResponse& res, bool chunked) {
  TaskBody body(*this, *res.stream, chunked);
  try {
    co_await res.body_task(body);
  } catch (const std::exception&) {
    body.fail();  // the client cannot tell a cut body from a whole one but by the connection
  }
  co_return co_await body.close();
}

asio::awaitable<void> ServerConnection::linger_close() {
  // Closing with unread input makes the peer's system reset the connection, which can destroy
  // the reply it has not read yet; read and drop what is still coming for a moment first.
  boost::system::error_code ec;
  lowest().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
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
  bool linger = false;
  for (bool first = true;; first = false) {
    idle_ = buffer_.size() == 0;
    if (stopping_) break;
    awaiting_head_ = true;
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
    if (!parser.is_done()) {
      arm(options.read_timeout);
      if (iequals(req[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto go_on = asio::buffer(kContinue.data(), kContinue.size());
        if (co_await write_buffers(go_on)) break;
      }
      const auto bec = co_await read_request(parser, false);
      if (bec) {
        disarm();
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
    disarm();

    ServerRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : req) {
      request.headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value()), false});
    }
    request.body = std::move(req.body());
    request.version = version;
    boost::system::error_code pec;
    const auto peer = lowest().remote_endpoint(pec);
    if (!pec) {
      request.peer_address = peer.address().to_string();
      request.peer_port = peer.port();
    }
    bool keep = req.keep_alive();
    const bool head = request.method == "HEAD";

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
    if (!response.stream) stop_watch();
    if (request_->gone()) keep = false;
    if (stopping_) keep = false;
    if (response.stream) {
      keep = co_await write_stream(response, head, keep, version);
    } else {
      keep = co_await write_plain(response, head, keep, version);
    }
    if (watcher_.valid()) co_await join_watcher();
    request_.reset();
    if (!keep) {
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

bool ServerCore::make_room() {
  const auto max = options.max_connections;
  if (!max) return true;
  std::lock_guard lock(mutex);
  if (active < *max) return true;
  // Oldest first: connections are kept in the order they came.
  for (auto& t : connections) {
    if (auto c = t.conn.lock(); c && c->take_for_room()) return true;
  }
  return false;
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
    tcp::socket socket(executor);
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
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
      std::erase_if(connections, [](const auto& t) { return t.conn.expired(); });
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

}  // namespace detail

StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}
StreamWriter::~StreamWriter() {
  if (state_) state_->close();
}

bool StreamWriter::send(std::string chunk) {
  return state_ && state_->send(std::move(chunk));
}
void StreamWriter::close() {
  if (state_) state_->close();
}
bool StreamWriter::finish(std::string chunk) {
  return state_ && state_->send(std::move(chunk), true);
}
bool StreamWriter::client_gone() const {
  return !state_ || state_->gone();
}
void StreamWriter::on_client_gone(std::function<void()> callback) {
  if (state_) {
    state_->on_gone(std::move(callback));
  } else {
    callback();
  }
}

std::size_t ServerRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

bool ServerRequest::client_gone() const {
  return link_ && link_->gone();
}

void ServerRequest::on_client_gone(std::function<void()> callback) const {
  if (link_) {
    link_->on_gone(std::move(callback));
  }
}

ServerResponse ServerResponse::empty(std::uint16_t status) {
  ServerResponse r;
  r.status = status;
  return r;
}

ServerResponse ServerResponse::text(std::uint16_t status, std::string body,
                                    std::string_view content_type) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(Header{"Content-Type", std::string(content_type), false});
  return r;
}

ServerResponse ServerResponse::json(std::uint16_t status, const boost::json::value& body) {
  return text(status, boost::json::serialize(body), "application/json");
}

std::pair<ServerResponse, StreamWriter> ServerResponse::streamed(std::uint16_t status,
                                                                 std::vector<Header> headers) {
  auto state = std::make_shared<detail::StreamState>();
  ServerResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.stream = state;
  return {std::move(r), StreamWriter(state)};
}

ServerResponse ServerResponse::written_by(std::uint16_t status, std::vector<Header> headers,
                                          BodyTask task) {
  ServerResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.stream = std::make_shared<detail::StreamState>();
  r.body_task = std::move(task);
  return r;
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

Router& Router::route(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  return *this;
}

asio::awaitable<ServerResponse> Router::dispatch(ServerRequest request) const {
  bool path_known = false;
  std::string allow;
  const Route* match = nullptr;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    path_known = true;
    if (!match && (r.method == request.method || (request.method == "HEAD" && r.method == "GET"))) {
      match = &r;
    }
    if (!allow.empty()) allow.push_back(',');
    allow.append(r.method);
    if (r.method == "GET") allow += ",HEAD";
  }
  if (match) co_return co_await match->handler(std::move(request));
  if (!path_known) co_return ServerResponse::empty(404);
  auto res = ServerResponse::empty(405);
  res.header("Allow", allow);
  co_return res;
}

std::expected<Server, HttpError> Server::bind(asio::any_io_executor executor, std::string address,
                                              std::uint16_t port, Router router,
                                              ServerOptions options) {
  auto core = std::make_shared<detail::ServerCore>(executor, std::move(router), std::move(options));
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec)
    return std::unexpected(HttpError(ErrorKind::InvalidUrl, std::string(texts::kBadListenAddress)));
  const tcp::endpoint ep(addr, port);
  auto fail = [&](std::string_view what) {
    return std::unexpected(HttpError(
        ErrorKind::Io, fmt::format(texts::kListenFailed, what, address, port, ec.message())));
  };
  if (core->acceptor.open(ep.protocol(), ec); ec) return fail(texts::kStepOpen);
  if (core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return fail(texts::kStepBind);
  }
  if (core->acceptor.bind(ep, ec); ec) return fail(texts::kStepBind);
  const int backlog =
      core->options.backlog.value_or(int{asio::socket_base::max_listen_connections});
  if (core->acceptor.listen(backlog, ec); ec) {
    return fail(texts::kStepListen);
  }
  core->port = core->acceptor.local_endpoint(ec).port();
  return Server(std::move(core));
}

Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    if (core_) core_->stop_now();
    core_ = std::move(other.core_);
  }
  return *this;
}
Server::~Server() {
  if (core_) core_->stop_now();
}

std::uint16_t Server::port() const {
  return core_->port;
}

void Server::start() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started || core_->stopping) return;
    core_->started = true;
  }
  // Spawned without the lock: from a run-time thread the strand may start the loop at once, and
  // the loop takes the lock itself.
  auto task = platform::async::spawn_on(core_->strand,
                                        detail::held(core_, &detail::ServerCore::accept_loop));
  std::lock_guard lock(core_->mutex);
  core_->accept_task = std::move(task);
}

void Server::start(Router router) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started || core_->stopping) return;
    // No connection exists before the accept loop runs, so nothing reads the router yet.
    core_->router = std::move(router);
  }
  start();
}

asio::awaitable<void> Server::shutdown(std::chrono::milliseconds grace) {
  auto core = core_;
  auto task = core->shutdown(grace);
  co_await platform::async::run_on(core->strand, std::move(task));
}

}  // namespace platform::http
