// One accepted connection of a Server and the task that serves its requests. Its parts live in
// their own files: the request loop (server_connection.cpp), reading requests and readiness
// (server_read.cpp), watching for a client that leaves (server_watch.cpp), writing whole replies
// (server_write.cpp), heads (server_head.cpp) and streamed bodies (server_stream.cpp). Internal to
// platform_http.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/task.hpp"
#include "platform/http/buffer_list.hpp"
#include "platform/http/deadlines.hpp"
#include "platform/http/header.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server_core.hpp"
#include "platform/http/stream_state.hpp"

namespace platform::http::detail {

// A handler's header goes out only if it cannot break the framing.
bool sendable_header(const Header& h);

class ServerConnection final : public std::enable_shared_from_this<ServerConnection>,
                               public DeadlineHolder {
 public:
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<tcp::socket>;
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  ServerConnection(std::shared_ptr<ServerCore> core, Strand strand, tcp::socket socket);
  ~ServerConnection();

  const Strand& strand() const { return strand_; }

  // Marks the connection to make way when it waits for a request head and was not taken
  // before; true when taken, and then close_for_room() is the taker's to call. From any thread.
  bool take_for_room() {
    // Checked before the exchange: a burst past the bound scans the connections already taken
    // on every accept.
    return awaiting_head_.load() && !evicted_.load() && !evicted_.exchange(true);
  }

  // As force_close(), but run here and now when the connection's strand is free (it waits for a
  // head, so it nearly always is) instead of waking another thread for it.
  void close_for_room();

  // Taken for room once: it never waits for a request head again.
  bool taken() const { return evicted_.load(); }

  boost::asio::awaitable<void> run();

  // From the server: finish the request under way, then close; close at once when idle.
  void begin_shutdown();
  void force_close();

 private:
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  template <typename F>
  auto with_stream(F&& f);

  // Plain sockets write at once and wait only when the peer is not keeping up. Every kind of
  // buffer sequence goes out through the one write of a BufferList.
  template <class Buffers>
  boost::asio::awaitable<boost::system::error_code> write_buffers(const Buffers& buffers) {
    return write_list(BufferList(buffers));
  }
  boost::asio::awaitable<boost::system::error_code> write_list(BufferList buffers);

  // Over plain TCP, when this connection's task was resumed by its readiness handler, the head of
  // a reply written by a task waits in `pending_head_` to go out with the task's first write (a
  // task that writes at once costs the client one wake-up and the server one system call less).
  // A task that first waits for something gives the strand back to that handler, which sends the
  // head then, before the task can run again; nothing is posted for it.
  void flush_pending_head();

  // The interim "100 Continue" reply to a request that expects it.
  boost::asio::awaitable<boost::system::error_code> write_continue();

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

  boost::asio::awaitable<bool> write_error(unsigned status, std::string_view text,
                                           unsigned version);
  boost::asio::awaitable<bool> write_plain(ServerResponse& res, bool head, bool keep,
                                           unsigned version);
  boost::asio::awaitable<bool> write_stream(ServerResponse& res, bool head, bool keep,
                                            unsigned version);
  // The chunks a StreamWriter queues, written as they come.
  boost::asio::awaitable<bool> write_queued(StreamState& state, bool chunked);
  // The body of a reply written by a task: run here, each chunk written from this task.
  boost::asio::awaitable<bool> write_body_task(ServerResponse& res, bool chunked);
  class TaskBody;
  // Over plain TCP one readiness wait at a time serves both this connection's task, which reads
  // requests without blocking and waits only when nothing has come, and the client watch: its
  // handler resumes the task or reads for the watch, on this strand.
  template <class Op>
  boost::asio::awaitable<boost::system::error_code> read_now(Op op);
  // A request's head, or the rest of it: over plain TCP as above, over TLS by the session.
  boost::asio::awaitable<boost::system::error_code> read_request(RequestParser& parser,
                                                                 bool head_only);
  boost::asio::awaitable<boost::system::error_code> readable();
  void arm_readable();
  void on_readable(boost::system::error_code ec);
  class ReadyHandler;
  // Watching reads from the client while its request is being answered, so that a client that
  // goes away is noticed at once: end of stream or an error marks `request_` and `stream_` gone.
  // Over plain TCP stopping it takes effect at once. Over TLS a task reads through the session
  // until join_watcher().
  void start_watch();
  void stop_watch();
  boost::asio::awaitable<void> join_watcher();
  void read_watched();
  void watch_saw_leave();
  boost::asio::awaitable<void> watch_tls();
  void client_left();
  boost::asio::awaitable<void> linger_close();

  std::shared_ptr<ServerCore> core_;
  Strand strand_;
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
  DeadlineSlot deadline_slot_;
  std::uint64_t deadline_gen_ = 0;
  boost::asio::steady_timer wake_;
  bool wake_pending_ = false;
  bool readable_armed_ = false;  // a readiness wait is pending
  // The task, waiting. Moved with swap(): this Boost's move assignment of it recurses.
  using Reader = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  Reader reader_;
  bool watching_ = false;
  platform::async::JoinHandle<void> watcher_;  // over TLS, on this connection's strand
  bool watcher_stop_ = false;
  std::shared_ptr<StreamState> request_;  // the request under way
  std::shared_ptr<StreamState> stream_;   // its streamed reply, if any
  std::string pending_head_;              // see flush_pending_head()
  bool resumed_by_ready_ = false;         // the task runs inside on_readable()
  bool idle_ = true;
  bool stopping_ = false;
  std::atomic<bool> awaiting_head_{true};
  std::atomic<bool> evicted_{false};
};

}  // namespace platform::http::detail
