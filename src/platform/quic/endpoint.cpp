// The public API: binding, dialing, taking incoming connections, and the operations on
// connections and streams. Every operation that waits goes through wait_until.
#include "platform/quic/endpoint.hpp"

#include <netinet/udp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/quic/endpoint_state.hpp"
#include "platform/quic/texts.hpp"

namespace platform::quic {

// Lists the wake under its deadline for arm_deadlines to fire. It changes fields that the posted
// handler guards with mu, yet takes no lock, so the caller must hold mu. A deadline of max means
// none: nothing is listed.
DeadlineWatch EndpointImpl::watch_deadline(Clock::time_point deadline,
                                           std::shared_ptr<Wake> wake) {
  if (deadline == Clock::time_point::max()) return {};
  auto at = deadline_waits.emplace(deadline, std::move(wake));
  // Most deadlines are later than the one the timer is set to, and leave it where it is.
  if ((!deadline_timer_at || deadline < *deadline_timer_at) && !deadline_move_posted) {
    // One posted move serves all deadlines added before it runs, since arm_deadlines looks at the
    // whole list. The handler clears the flag under the lock, so a later, earlier deadline can
    // post again.
    deadline_move_posted = true;
    asio::post(strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        self->deadline_move_posted = false;
        self->arm_deadlines();
      }
    });
  }
  return DeadlineWatch(this, at);
}

// Fires what is due, then sets the one timer for the earliest deadline still ahead. With the timer
// at 5 s and the next deadline at 8 s it stays at 5 s, finds nothing due then, and moves to 8 s.
void EndpointImpl::arm_deadlines() {
  const auto now = Clock::now();
  // Those already past are woken here; they stay listed until their waits are over (firing a
  // wake again does nothing).
  const auto next = deadline_waits.upper_bound(now);
  for (auto it = deadline_waits.begin(); it != next; ++it)
    it->second->fire();
  if (next == deadline_waits.end()) return;
  // Set sooner than needed, the timer finds nothing due then and is set again.
  if (deadline_timer_at && *deadline_timer_at > now && *deadline_timer_at <= next->first) return;
  deadline_timer_at = next->first;
  // Setting a new expiry cancels the wait still pending on this timer.
  deadline_timer.expires_at(next->first);
  // The timer goes with the endpoint; it does not keep the endpoint alive.
  deadline_timer.async_wait(
      asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
        // A cancelled wait was replaced by a newer one, so it must leave deadline_timer_at alone:
        // that now describes the newer wait.
        if (ec) return;
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu);
          self->deadline_timer_at.reset();
          self->arm_deadlines();
        }
      }));
}

EndpointImpl::~EndpointImpl() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

namespace {

QuicError endpoint_closed() {
  return QuicError::make<QuicError::Kind::Closed>(std::string(texts::kEndpointClosed));
}

// Established is tested before error, so a connection that completed its handshake and then failed
// still counts as success here; the next operation reports the failure. The lambda holds only a
// reference, so the caller must keep the handle alive until the wait ends.
awaitable<std::expected<void, QuicError>> wait_established(ConnHandle& h,
                                                           Clock::time_point deadline) {
  auto& cs = *h.cs;
  return wait_until<void>(*h.ep, cs.waiters, deadline,
                          [&cs]() -> std::optional<std::expected<void, QuicError>> {
                            if (cs.established) return std::expected<void, QuicError>{};
                            if (cs.error) return std::unexpected(*cs.error);
                            return std::nullopt;
                          });
}

}  // namespace

std::expected<Endpoint, QuicError> Endpoint::bind(asio::any_io_executor executor,
                                                  const udp::endpoint& local,
                                                  Libp2pCertificate certificate,
                                                  bool accept_incoming, Settings settings) {
  auto impl = std::make_shared<EndpointImpl>(executor, std::move(certificate), settings);
  auto cred = make_credentials(impl->cert);
  if (!cred) return std::unexpected(cred.error());
  // Handed over at once, so that the early returns below free the credentials through the
  // destructor.
  impl->cred = *cred;

  boost::system::error_code ec;
  impl->socket.open(local.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The v6-only
  // option has to be set before the bind.
  if (!ec && local.address().is_v6()) impl->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->socket.bind(local, ec);
  if (ec) return std::unexpected(QuicError::make<QuicError::Kind::Io>(ec.message()));
  boost::system::error_code ignored;
  // Larger buffers (4 << 20 is 4 MiB each) are a wish, not a condition: a refusal does not fail
  // the bind.
  impl->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  impl->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  const int fd = impl->socket.native_handle();
  // The result of turning on UDP_GRO is dropped, so a kernel without it still gets a working
  // endpoint.
  const int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  // Only a probe: the call succeeds where the kernel knows UDP_SEGMENT, and the value read is not
  // used.
  impl->gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  // Read back from the socket, because a requested port of 0 lets the system choose one.
  impl->local_endpoint = impl->socket.local_endpoint(ec);
  if (ec) return std::unexpected(QuicError::make<QuicError::Kind::Io>(ec.message()));
  std::memcpy(&impl->local, impl->local_endpoint.data(), impl->local_endpoint.size());
  impl->local_len = static_cast<socklen_t>(impl->local_endpoint.size());
  impl->listening = accept_incoming;

  // The holder's destructor posts shutdown, so the endpoint closes once the last reference to the
  // holder is gone.
  auto holder = std::make_shared<EndpointHolder>(impl);
  impl->holder = holder;
  // Posted last, when credentials, addresses and the listening flag are all in place for the first
  // packet.
  asio::post(impl->strand, [impl] { impl->start_receive(); });
  return Endpoint(std::move(holder));
}

udp::endpoint Endpoint::local_endpoint() const {
  return h_->impl->local_endpoint;
}

awaitable<std::expected<Incoming, QuicError>> Endpoint::next_incoming(Clock::time_point deadline) {
  auto& ep = *h_->impl;
  // This is not a coroutine, so its locals end at the return; the copy in the lambda keeps the
  // endpoint alive while the wait uses ep.
  auto holder = h_;
  return wait_until<Incoming>(
      ep, ep.incoming_waiters, deadline,
      [&ep, holder]() -> std::optional<std::expected<Incoming, QuicError>> {
        if (!ep.incoming.empty()) {
          auto cs = ep.incoming.front();
          ep.incoming.pop_front();
          // The connection may still be in its handshake or have failed already;
          // Incoming::handshake tells which.
          return Incoming(std::make_shared<ConnHandle>(holder->impl, cs, holder));
        }
        if (ep.shut) return std::unexpected(endpoint_closed());
        return std::nullopt;
      });
}

awaitable<std::expected<Connection, QuicError>> Endpoint::connect(const udp::endpoint& remote,
                                                                  Clock::time_point deadline) {
  auto& ep = *h_->impl;
  std::shared_ptr<ConnState> cs;
  {
    // The lock ends with this block, before the co_await: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(ep.mu);
    if (ep.shut) co_return std::unexpected(endpoint_closed());
    auto made = ep.make_conn(false, remote.data(), static_cast<socklen_t>(remote.size()), nullptr);
    if (!made) co_return std::unexpected(made.error());
    cs = *made;
  }
  // Runs after_activity on the strand, whose flush writes the first handshake packet and whose arm
  // sets the timer.
  ep.kick(cs);
  auto handle = std::make_shared<ConnHandle>(h_->impl, cs, h_);
  auto r = co_await wait_established(*handle, deadline);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(handle));
}

AcceptStats Endpoint::accept_stats() const {
  auto& ep = *h_->impl;
  std::lock_guard lock(ep.mu);
  return ep.current_stats();
}

awaitable<std::expected<Connection, QuicError>> Incoming::handshake(Clock::time_point deadline) {
  auto r = co_await wait_established(*h_, deadline);
  if (!r) co_return std::unexpected(r.error());
  // The handle is shared, not moved, so a handshake that ran into its deadline can be awaited
  // again with a later one.
  co_return Connection(h_);
}

const platform::crypto::Ed25519PublicKey& Connection::peer_key() const {
  // Set before the connection counts as established and never changed afterwards.
  return *h_->cs->peer_key;
}

udp::endpoint Connection::remote_endpoint() const {
  udp::endpoint e;
  // The copied bytes include the address family, from which the endpoint knows whether it is v4 or
  // v6.
  std::memcpy(e.data(), &h_->cs->remote, h_->cs->remote_len);
  return e;
}

std::chrono::nanoseconds Connection::smoothed_rtt() const {
  std::lock_guard lock(h_->ep->mu);
  // Zero stands for no measurement, as the library is not asked about a removed connection.
  if (h_->cs->removed) return {};
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(h_->cs->conn, &stat);
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

// Takes effect later, on the strand. An empty value brings back the endpoint's keep-alive setting
// and turns the silence limit off.
void Connection::set_liveness(std::optional<Liveness> liveness) {
  h_->ep->set_liveness(h_->cs, liveness);
}

void Connection::close() {
  auto ep = h_->ep;
  auto cs = h_->cs;
  // The captured copies let the Connection be destroyed before this runs. Closing twice does no
  // harm, since close_app returns early once the connection is removed.
  asio::post(ep->strand, [ep, cs] {
    std::lock_guard lock(ep->mu);
    ep->close_app(*cs);
  });
}

awaitable<std::expected<Stream, QuicError>> Connection::open_stream(Clock::time_point deadline) {
  auto& cs = *h_->cs;
  auto conn = h_;
  return wait_until<Stream>(*h_->ep, cs.waiters, deadline,
                            [&cs, conn]() -> std::optional<std::expected<Stream, QuicError>> {
                              // remove always leaves an error set, so passing this test also means
                              // the connection is not removed and the library may be called.
                              if (cs.error) return std::unexpected(*cs.error);
                              std::int64_t id = -1;
                              const int rv = ngtcp2_conn_open_bidi_stream(cs.conn, &id, nullptr);
                              // The peer's stream limit is reached; the wait goes on until a wake
                              // finds it raised.
                              if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
                              if (rv != 0)
                                return std::unexpected(QuicError::make<QuicError::Kind::Protocol>(
                                    ngtcp2_strerror(rv)));
                              auto s = std::make_shared<StreamState>();
                              s->id = id;
                              s->local = true;
                              // Listed so that flush finds the stream. Nothing is sent here.
                              cs.streams[id] = s;
                              return Stream(std::make_shared<StreamHandle>(conn, s));
                            });
}

awaitable<std::expected<Stream, QuicError>> Connection::accept_stream(Clock::time_point deadline) {
  auto& cs = *h_->cs;
  auto conn = h_;
  return wait_until<Stream>(*h_->ep, cs.waiters, deadline,
                            [&cs, conn]() -> std::optional<std::expected<Stream, QuicError>> {
                              // Unlike open_stream, the queue comes before the error, so streams
                              // that arrived before a failure are still handed out.
                              if (!cs.accept_queue.empty()) {
                                auto s = cs.accept_queue.front();
                                cs.accept_queue.pop_front();
                                return Stream(std::make_shared<StreamHandle>(conn, s));
                              }
                              if (cs.error) return std::unexpected(*cs.error);
                              return std::nullopt;
                            });
}

Stream::~Stream() = default;

std::int64_t Stream::id() const {
  return h_->s->id;
}

// Buffered bytes come first, then the end of the stream, then a reset, then the connection's
// error, so data already received is not lost to a later failure. The out buffer must stay valid
// until the wait ends.
awaitable<std::expected<std::size_t, QuicError>> Stream::read_some(std::span<std::uint8_t> out,
                                                                   Clock::time_point deadline) {
  auto& ep = *h_->conn->ep;
  auto& s = *h_->s;
  auto h = h_;
  return wait_until<std::size_t>(
      ep, s.waiters, deadline,
      [&ep, &s, h, out]() -> std::optional<std::expected<std::size_t, QuicError>> {
        const std::size_t avail = s.rbuf.size() - s.rpos;
        if (avail > 0 && !out.empty()) {
          const std::size_t n = std::min(avail, out.size());
          std::memcpy(out.data(), s.rbuf.data() + s.rpos, n);
          s.rpos += n;
          if (s.rpos == s.rbuf.size()) {
            s.rbuf.clear();
            s.rpos = 0;
          } else if (s.rpos > (1u << 16) && s.rpos * 2 > s.rbuf.size()) {
            // Compacts only when more than half is consumed, so fewer bytes move than were read:
            // with 200000 buffered and 120000 read, 80000 move to the front.
            s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
            s.rpos = 0;
          }
          // flush turns this into stream and connection window; without it the peer would run out
          // of room to send.
          s.to_credit += n;
          // Credit goes back in batches; any flush in between takes it along.
          if (s.to_credit >= kCreditBatch) ep.flush_now(h->conn->cs);
          return n;
        }
        if (s.recv_fin && avail == 0) return std::size_t{0};
        if (s.reset)
          return std::unexpected(
              QuicError::make<QuicError::Kind::Closed>(std::string(texts::kStreamReset)));
        if (h->conn->cs->error) return std::unexpected(*h->conn->cs->error);
        return std::nullopt;
      });
}

// Success means that every byte is queued, not that the peer has it. After a time-out or error a
// first part may already be queued, and the result does not say how much. The data must stay valid
// until the wait ends, as later rounds still copy from it.
awaitable<std::expected<void, QuicError>> Stream::write_all(std::span<const std::uint8_t> data,
                                                            Clock::time_point deadline) {
  auto& ep = *h_->conn->ep;
  auto& s = *h_->s;
  auto h = h_;
  // Progress lives outside the lambda's own state, so each new try continues where the last one
  // stopped.
  auto done = std::make_shared<std::size_t>(0);
  return wait_until<void>(
      ep, s.waiters, deadline,
      [&ep, &s, h, data, done]() -> std::optional<std::expected<void, QuicError>> {
        auto& cs = *h->conn->cs;
        if (cs.error) return std::unexpected(*cs.error);
        if (s.write_stopped || s.closed) {
          return std::unexpected(
              QuicError::make<QuicError::Kind::Closed>(std::string(texts::kStreamStopped)));
        }
        if (s.fin_requested) {
          return std::unexpected(
              QuicError::make<QuicError::Kind::Closed>(std::string(texts::kStreamFinished)));
        }
        // Counts bytes queued but not yet acknowledged, sent or not. With a buffer of 100, written
        // 250 and acked 200, 50 are in flight: of 80 remaining bytes 50 are queued now and 30 wait
        // for acknowledgements.
        const std::uint64_t in_flight = s.written - s.acked;
        if (in_flight < ep.settings.stream_send_buffer && *done < data.size()) {
          const std::size_t n = std::min<std::size_t>(
              data.size() - *done,
              static_cast<std::size_t>(ep.settings.stream_send_buffer - in_flight));
          s.chunks.push_back(
              {s.written,
               std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(*done),
                                         data.begin() + static_cast<std::ptrdiff_t>(*done + n))});
          // Must precede the flush, which compares the bytes sent with this total to decide
          // whether the stream's end can go out.
          s.written += n;
          *done += n;
          ep.flush_now(h->conn->cs);
        }
        // Empty data therefore succeeds on the first try, once the checks above pass.
        if (*done == data.size()) return std::expected<void, QuicError>{};
        return std::nullopt;
      });
}

// Applies to the whole connection, so it replaces what the Connection or another stream set.
void Stream::set_liveness(std::optional<Liveness> liveness) {
  h_->conn->ep->set_liveness(h_->conn->cs, liveness);
}

std::expected<void, QuicError> Stream::finish() {
  auto& ep = *h_->conn->ep;
  auto& cs = *h_->conn->cs;
  std::lock_guard lock(ep.mu);
  if (cs.error) return std::unexpected(*cs.error);
  // A repeated call changes nothing. The flag makes later write_all calls fail, while flush still
  // sends the queued bytes and marks the end on the last of them.
  if (!h_->s->fin_requested) {
    h_->s->fin_requested = true;
    ep.kick(h_->conn->cs);
  }
  return {};
}

}  // namespace platform::quic
