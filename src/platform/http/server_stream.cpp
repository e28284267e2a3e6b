// Streamed reply bodies: the chunks a StreamWriter queues, written as they come, and the body a
// task writes from the connection's own task, with the watch for a client that leaves running
// meanwhile. Every write goes out as one BufferList.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <deque>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include "platform/http/reply_head.hpp"
#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<boost::system::error_code> ServerConnection::write_list(BufferList buffers) {
  if (plain_) {
    // Written here at once, the buffers handed to the system as they are: waits only while the
    // client is not keeping up.
    boost::system::error_code ec;
    if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
    while (!ec && !buffers.empty()) {
      const std::size_t n = plain_->write_some(buffers, ec);
      if (!ec) {
        buffers.consume(n);
      } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::tie(ec) = co_await plain_->async_wait(tcp::socket::wait_write, kTuple);
      }
    }
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(*tls_, buffers, kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<boost::system::error_code> ServerConnection::write_continue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto go_on = asio::buffer(kContinue.data(), kContinue.size());
  co_return co_await write_buffers(go_on);
}

asio::awaitable<bool> ServerConnection::write_stream(ServerResponse& res, bool head, bool keep,
                                                     unsigned version) {
  auto state = res.stream;
  const bool chunked = version >= 11;
  if (!chunked) keep = false;
  ReplyHead reply(res.status, version, res.headers);
  if (chunked && !head) reply.chunked();
  if (head) reply.content_length(0);
  reply.keep_alive(keep);
  boost::system::error_code hec;
  if (res.body_task && plain_ && !head && resumed_by_ready_) {
    pending_head_ = std::move(reply).take();
  } else {
    const std::string bytes = std::move(reply).take();
    arm(core_->options.write_timeout);
    hec = co_await write_buffers(asio::buffer(bytes));
    disarm();
  }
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
      if (chunked) {
        const ChunkSize size(out->size());
        const std::array<asio::const_buffer, 3> chunk{
            size.buffer(), asio::buffer(*out),
            asio::buffer(closed ? kCrlfLastChunk : kCrlf)};
        ec = co_await write_buffers(chunk);
        ended = closed;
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
        const auto end = asio::buffer(kLastChunk);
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
      // Named, not temporaries in the condition: this compiler mishandles those in a coroutine.
      boost::system::error_code ec;
      if (chunked_) {
        const BufferList end(asio::buffer(kLastChunk));
        ec = co_await send(end);
      } else if (!conn_.pending_head_.empty()) {
        const BufferList nothing(asio::const_buffer{});
        ec = co_await send(nothing);
      }
      if (ec) failed_ = true;
    }
    co_return !failed_ && !state_.gone();
  }

  // A task that failed still leaves its head on the wire, as when the head goes first.
  asio::awaitable<void> fail() {
    failed_ = true;
    if (!conn_.pending_head_.empty() && !state_.gone()) {
      const BufferList nothing(asio::const_buffer{});
      (void)co_await send(nothing);
    }
  }

 private:
  bool open() const { return !failed_ && !ended_ && !state_.gone(); }

  // One write, behind the held-back head if it has not gone yet.
  asio::awaitable<boost::system::error_code> send(BufferList list) {
    if (!conn_.pending_head_.empty()) {
      head_ = std::exchange(conn_.pending_head_, {});
      list.push_front(asio::buffer(head_));
    }
    return conn_.write_list(list);
  }

  asio::awaitable<bool> put(std::string_view chunk, bool last) {
    boost::system::error_code ec;
    const auto data = asio::buffer(chunk.data(), chunk.size());
    if (!chunked_) {
      const BufferList whole(data);
      if (!chunk.empty() || !conn_.pending_head_.empty()) ec = co_await send(whole);
    } else if (last && chunk.empty()) {
      const BufferList end(asio::buffer(kLastChunk));
      ec = co_await send(end);
    } else {
      const ChunkSize size(chunk.size());
      const std::array<asio::const_buffer, 3> parts{size.buffer(), data,
                                                    asio::buffer(last ? kCrlfLastChunk : kCrlf)};
      const BufferList framed(parts);
      ec = co_await send(framed);
    }
    if (ec) failed_ = true;
    co_return !failed_;
  }

  ServerConnection& conn_;
  StreamState& state_;
  bool chunked_;
  std::string head_;  // the held-back head while its write is under way
  bool ended_ = false;
  bool failed_ = false;
};

asio::awaitable<bool> ServerConnection::write_body_task(ServerResponse& res, bool chunked) {
  TaskBody body(*this, *res.stream, chunked);
  bool threw = false;
  try {
    co_await res.body_task(body);
  } catch (const std::exception&) {
    threw = true;  // the client cannot tell a cut body from a whole one but by the connection
  }
  if (threw) co_await body.fail();
  const bool whole = co_await body.close();
  pending_head_.clear();
  co_return whole;
}

}  // namespace platform::http::detail
