#include "platform/quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/codec/random.hpp"
#include "platform/quic/tls_internal.hpp"

namespace platform::quic {

namespace asio = boost::asio;

namespace {

// Every connection id this code issues has this length, so short headers can be routed.
constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxDatagramsPerWake = 64;
constexpr std::size_t kMaxVecs = 16;
constexpr auto kCloseLinger = std::chrono::seconds(2);
constexpr std::uint64_t kCreditBatch = 256 * 1024;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305";

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// Waiters of one condition; woken all at once. Guarded by the endpoint mutex.
struct WaitList {
  std::vector<std::shared_ptr<WakeChannel>> channels;
  void wake() {
    for (auto& c : channels) c->try_send(boost::system::error_code{});
    channels.clear();
  }
};

// Returns when woken or when the deadline passed; the caller re-checks its condition. The
// timer feeds the same one-slot channel, so one receive serves both (cheaper than racing two
// operations).
awaitable<void> wait_on(std::shared_ptr<WakeChannel> channel, Clock::time_point deadline) {
  std::optional<asio::steady_timer> timer;
  if (deadline != Clock::time_point::max()) {
    timer.emplace(co_await asio::this_coro::executor, deadline);
    timer->async_wait([channel](boost::system::error_code ec) {
      if (!ec) channel->try_send(boost::system::error_code{});
    });
  }
  (void)co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (timer) timer->cancel();
}

QuicError timed_out() {
  return quic_error(QuicErrorKind::TimedOut, "deadline passed");
}

}  // namespace

struct EndpointImpl;
struct ConnState;

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> chunks;
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false;
  bool write_stopped = false;  // the peer asked us to stop sending
  bool blocked = false;        // flow control; cleared on every flush
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  bool recv_fin = false;
  bool reset = false;
  std::uint64_t to_credit = 0;
  bool closed = false;
  bool released = false;
  bool refused = false;  // reset before anyone could take it (too many pending streams)
  WaitList waiters;

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  bool drained() const { return acked >= written && (!fin_requested || fin_sent); }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  std::shared_ptr<EndpointImpl> ep;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::optional<asio::steady_timer> timer;
  std::optional<Clock::time_point> armed_at;
  std::optional<platform::crypto::Ed25519PublicKey> peer_key;
  std::string tls_refusal;
  bool tls_completed = false;
  bool established = false;
  std::optional<QuicError> error;
  bool removed = false;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  std::vector<std::int64_t> to_refuse;
  WaitList waiters;
  std::vector<std::string> cids;
  bool released = false;
  std::vector<std::uint8_t> close_packet;
  Clock::time_point linger_until{};
  std::shared_ptr<EndpointHolder> linger_hold;

  ~ConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  void wake_all() {
    waiters.wake();
    for (auto& [id, s] : streams) s->waiters.wake();
    for (auto& s : accept_queue) s->waiters.wake();
  }
  bool drained() const {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& kv) { return kv.second->drained(); });
  }
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  EndpointImpl(asio::any_io_executor ex, Libp2pCertificate c, Settings s)
      : strand(asio::make_strand(ex)), socket(strand), cert(std::move(c)), settings(s) {}
  ~EndpointImpl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  Libp2pCertificate cert;
  Settings settings;
  gnutls_certificate_credentials_t cred = nullptr;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  udp::endpoint local_endpoint;
  bool listening = false;

  std::mutex mu;
  bool shut = false;
  std::weak_ptr<EndpointHolder> holder;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  WaitList incoming_waiters;

  // Connections closed by us: their ids answer any late packet with the same close, for a
  // while, so a peer whose copy was lost still learns of it.
  struct ClosedConn {
    std::vector<std::uint8_t> packet;
    Clock::time_point until;
  };
  std::unordered_map<std::string, std::shared_ptr<ClosedConn>> closed_cids;

  std::array<std::uint8_t, 65536> rbuf{};
  udp::endpoint sender;
  std::array<std::uint8_t, 2048> sbuf{};

  // --- everything below runs with `mu` held ---

  void send_datagram(const std::uint8_t* data, std::size_t len, const ngtcp2_addr& to) {
    // A full socket buffer drops the datagram; QUIC loss recovery resends what matters.
    (void)::sendto(socket.native_handle(), data, len, MSG_DONTWAIT, to.addr, to.addrlen);
  }

  void register_cid(ConnState& cs, std::string key) {
    by_cid[key] = cs.shared_from_this();
    cs.cids.push_back(std::move(key));
  }

  void remove(ConnState& cs) {
    if (cs.removed) return;
    cs.removed = true;
    const auto now = Clock::now();
    std::erase_if(closed_cids, [&](const auto& kv) { return kv.second->until <= now; });
    std::shared_ptr<ClosedConn> closed;
    if (!cs.close_packet.empty()) {
      closed =
          std::make_shared<ClosedConn>(ClosedConn{std::move(cs.close_packet), now + kCloseLinger});
    }
    for (auto& k : cs.cids) {
      auto it = by_cid.find(k);
      if (it != by_cid.end() && it->second.get() == &cs) by_cid.erase(it);
      if (closed) closed_cids[k] = closed;
    }
    cs.cids.clear();
    if (cs.timer) cs.timer->cancel();
    if (!cs.error) cs.error = quic_error(QuicErrorKind::Closed, "connection closed");
    cs.wake_all();
    cs.linger_hold.reset();
    // A failed connection stays in `incoming` so its taker learns why.
    conns.erase(cs.shared_from_this());
  }

  void send_close(ConnState& cs, const ngtcp2_connection_close_error& ccerr) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(cs.conn, &ps.path, &pi, sbuf.data(),
                                                      settings.max_udp_payload, &ccerr, now_ts());
    if (n > 0) {
      send_datagram(sbuf.data(), static_cast<std::size_t>(n), ps.path.remote);
      cs.close_packet.assign(sbuf.data(), sbuf.data() + n);
    }
  }

  void close_app(ConnState& cs) {
    if (cs.removed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    send_close(cs, ccerr);
    if (!cs.error) cs.error = quic_error(QuicErrorKind::Closed, "connection closed locally");
    remove(cs);
  }

  void on_conn_error(ConnState& cs, int rv) {
    if (cs.removed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
      case NGTCP2_ERR_CLOSING: {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(cs.conn, &peer);
        const bool alert = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
                           peer.error_code >= 0x100 && peer.error_code <= 0x1ff;
        if (alert && !cs.established) {
          cs.error = quic_error(
              QuicErrorKind::Tls,
              fmt::format("peer refused the TLS handshake (alert {})", peer.error_code - 0x100));
        } else {
          cs.error =
              quic_error(QuicErrorKind::Closed,
                         fmt::format("connection closed by peer (code {:#x})", peer.error_code));
        }
        break;
      }
      case NGTCP2_ERR_CRYPTO: {
        const auto alert = ngtcp2_conn_get_tls_alert(cs.conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        send_close(cs, ccerr);
        cs.error = quic_error(QuicErrorKind::Tls,
                              cs.tls_refusal.empty()
                                  ? fmt::format("TLS handshake failed (alert {})", alert)
                                  : fmt::format("peer certificate refused: {}", cs.tls_refusal));
        break;
      }
      case NGTCP2_ERR_IDLE_CLOSE:
        cs.error = quic_error(QuicErrorKind::Closed, "connection idle time-out");
        break;
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        cs.error = quic_error(QuicErrorKind::Closed, "QUIC handshake time-out");
        break;
      case NGTCP2_ERR_DROP_CONN:
        cs.error = quic_error(QuicErrorKind::Closed, "connection dropped");
        break;
      default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        send_close(cs, ccerr);
        cs.error = quic_error(
            cs.established || cs.tls_refusal.empty() ? QuicErrorKind::Protocol : QuicErrorKind::Tls,
            cs.tls_refusal.empty() ? std::string(ngtcp2_strerror(rv))
                                   : fmt::format("peer certificate refused: {}", cs.tls_refusal));
        break;
    }
    remove(cs);
  }

  void fill_vecs(StreamState& s, ngtcp2_vec* vecs, std::size_t& nvec, std::size_t& total) {
    nvec = 0;
    total = 0;
    std::uint64_t at = s.sent;
    for (auto& c : s.chunks) {
      if (nvec == kMaxVecs) break;
      const std::uint64_t end = c.offset + c.data.size();
      if (end <= at) continue;
      const std::size_t skip = static_cast<std::size_t>(at - c.offset);
      vecs[nvec].base = c.data.data() + skip;
      vecs[nvec].len = c.data.size() - skip;
      total += vecs[nvec].len;
      at = end;
      ++nvec;
    }
  }

  void flush(ConnState& cs) {
    if (cs.removed) return;
    for (auto id : cs.to_refuse) ngtcp2_conn_shutdown_stream(cs.conn, id, 0);
    cs.to_refuse.clear();
    for (auto& [id, s] : cs.streams) {
      s->blocked = false;
      if (s->to_credit) {
        ngtcp2_conn_extend_max_stream_offset(cs.conn, id, s->to_credit);
        ngtcp2_conn_extend_max_offset(cs.conn, s->to_credit);
        s->to_credit = 0;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto ts = now_ts();
    for (std::size_t guard = 0; guard < 4096; ++guard) {
      StreamState* s = nullptr;
      for (auto& [id, st] : cs.streams) {
        if (!st->blocked && !st->write_stopped && !st->closed && st->has_unsent()) {
          s = st.get();
          break;
        }
      }
      ngtcp2_vec vecs[kMaxVecs];
      std::size_t nvec = 0, total = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::int64_t sid = -1;
      if (s) {
        sid = s->id;
        fill_vecs(*s, vecs, nvec, total);
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->fin_requested && s->sent + total == s->written)
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      const auto n =
          ngtcp2_conn_writev_stream(cs.conn, &ps.path, &pi, sbuf.data(), settings.max_udp_payload,
                                    &accepted, flags, sid, nvec ? vecs : nullptr, nvec, ts);
      if (s && accepted >= 0) {
        s->sent += static_cast<std::uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
          s->blocked = true;
          continue;
        }
        if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
          s->write_stopped = true;
          s->waiters.wake();
          continue;
        }
        on_conn_error(cs, static_cast<int>(n));
        return;
      }
      if (n == 0) break;
      send_datagram(sbuf.data(), static_cast<std::size_t>(n), ps.path.remote);
    }
    // Pacing starts only after the handshake: before, it holds the client's last flight back.
    if (cs.tls_completed) ngtcp2_conn_update_pkt_tx_time(cs.conn, ts);
  }

  void arm(ConnState& cs) {
    if (cs.removed) return;
    const auto expiry = ngtcp2_conn_get_expiry(cs.conn);
    Clock::time_point at = expiry == UINT64_MAX ? Clock::time_point::max() : to_time_point(expiry);
    if (cs.released) at = std::min(at, cs.linger_until);
    if (cs.armed_at && *cs.armed_at == at) return;
    cs.armed_at = at;
    cs.timer->expires_at(at);
    cs.timer->async_wait(asio::bind_executor(
        strand,
        [self = shared_from_this(), c = cs.shared_from_this()](boost::system::error_code ec) {
          if (!ec) self->on_timer(*c);
        }));
  }

  void after_activity(ConnState& cs) {
    if (cs.removed) return;
    if (cs.released && cs.drained()) {
      close_app(cs);
      return;
    }
    flush(cs);
    arm(cs);
  }

  void on_timer(ConnState& cs) {
    std::lock_guard lock(mu);
    if (cs.removed) return;
    cs.armed_at.reset();
    const auto now = Clock::now();
    if (cs.released && now >= cs.linger_until) {
      close_app(cs);
      return;
    }
    const int rv = ngtcp2_conn_handle_expiry(cs.conn, now_ts());
    if (rv != 0) {
      on_conn_error(cs, rv);
      return;
    }
    after_activity(cs);
  }

  // From any thread, with `mu` held: send what is ready now, re-arm the timer on the strand.
  void flush_now(const std::shared_ptr<ConnState>& cs) {
    flush(*cs);
    if (cs->removed) return;
    asio::post(strand, [self = shared_from_this(), cs] {
      std::lock_guard lock(self->mu);
      self->arm(*cs);
    });
  }

  // From any thread: flush and re-arm on the strand.
  void kick(const std::shared_ptr<ConnState>& cs) {
    asio::post(strand, [self = shared_from_this(), cs] {
      std::lock_guard lock(self->mu);
      self->after_activity(*cs);
    });
  }

  void read_into(ConnState& cs, const std::uint8_t* data, std::size_t len, const sockaddr* from,
                 socklen_t from_len) {
    ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
        {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)), from_len},
        nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(cs.conn, &path, &pi, data, len, now_ts());
    if (rv != 0) on_conn_error(cs, rv);
  }

  std::expected<void, QuicError> setup_tls(ConnState& cs);
  std::expected<std::shared_ptr<ConnState>, QuicError> make_conn(bool server,
                                                                 const sockaddr* remote,
                                                                 socklen_t remote_len,
                                                                 const ngtcp2_pkt_hd* hd);

  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to,
                                socklen_t to_len) {
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = platform::codec::random_array<1>()[0];
    const auto n = ngtcp2_pkt_write_version_negotiation(
        sbuf.data(), sbuf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      (void)::sendto(socket.native_handle(), sbuf.data(), static_cast<std::size_t>(n), MSG_DONTWAIT,
                     to, to_len);
    }
  }

  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                   socklen_t from_len, std::vector<std::shared_ptr<ConnState>>& touched) {
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // Only to datagrams big enough to be Initials, so this cannot amplify.
      if (listening && len >= 1200) send_version_negotiation(vc, from, from_len);
      return;
    }
    if (rv != 0) return;
    auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != by_cid.end()) {
      auto cs = it->second;
      read_into(*cs, data, len, from, from_len);
      touched.push_back(std::move(cs));
      return;
    }
    if (auto c = closed_cids.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        c != closed_cids.end()) {
      if (Clock::now() < c->second->until) {
        (void)::sendto(socket.native_handle(), c->second->packet.data(), c->second->packet.size(),
                       MSG_DONTWAIT, from, from_len);
      } else {
        closed_cids.erase(c);
      }
      return;
    }
    if (!listening || shut) return;
    if (conns.size() >= settings.max_connections ||
        incoming.size() >= settings.max_pending_incoming) {
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto cs = make_conn(true, from, from_len, &hd);
    if (!cs) return;
    incoming.push_back(*cs);
    incoming_waiters.wake();
    read_into(**cs, data, len, from, from_len);
    touched.push_back(*cs);
  }

  void start_receive() {
    socket.async_receive_from(
        asio::buffer(rbuf), sender,
        asio::bind_executor(
            strand, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
              self->on_receive(ec, n);
            }));
  }

  void on_receive(boost::system::error_code ec, std::size_t n) {
    std::vector<std::shared_ptr<ConnState>> touched;
    {
      std::lock_guard lock(mu);
      if (shut) return;
      if (!ec) {
        on_datagram(rbuf.data(), n, sender.data(), static_cast<socklen_t>(sender.size()), touched);
        for (std::size_t i = 1; i < kMaxDatagramsPerWake && !shut; ++i) {
          sockaddr_storage from{};
          socklen_t from_len = sizeof from;
          const auto got = ::recvfrom(socket.native_handle(), rbuf.data(), rbuf.size(),
                                      MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
          if (got < 0) break;
          on_datagram(rbuf.data(), static_cast<std::size_t>(got),
                      reinterpret_cast<sockaddr*>(&from), from_len, touched);
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (auto& cs : touched) after_activity(*cs);
      } else if (ec == asio::error::operation_aborted) {
        return;
      }
    }
    start_receive();
  }

  void shutdown() {
    std::lock_guard lock(mu);
    if (shut) return;
    shut = true;
    auto all = conns;
    for (auto& cs : all) close_app(*cs);
    incoming.clear();
    incoming_waiters.wake();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void release_conn(std::shared_ptr<ConnState> cs, std::shared_ptr<EndpointHolder> hold) {
    asio::post(strand, [self = shared_from_this(), cs = std::move(cs), hold = std::move(hold)] {
      std::lock_guard lock(self->mu);
      if (cs->removed) return;
      cs->released = true;
      if (!cs->established || cs->drained()) {
        self->close_app(*cs);
        return;
      }
      cs->linger_until = Clock::now() + self->settings.linger;
      cs->linger_hold = hold;
      self->after_activity(*cs);
    });
  }

  void release_stream(std::shared_ptr<ConnState> cs, std::shared_ptr<StreamState> s) {
    asio::post(strand, [self = shared_from_this(), cs = std::move(cs), s = std::move(s)] {
      std::lock_guard lock(self->mu);
      s->released = true;
      if (cs->removed || s->closed) return;
      s->fin_requested = true;
      if (!s->recv_fin) ngtcp2_conn_shutdown_stream_read(cs->conn, s->id, 0);
      const auto unread = s->rbuf.size() - s->rpos;
      if (unread) ngtcp2_conn_extend_max_offset(cs->conn, unread);
      s->rbuf.clear();
      s->rpos = 0;
      self->after_activity(*cs);
    });
  }
};

struct EndpointHolder {
  explicit EndpointHolder(std::shared_ptr<EndpointImpl> i) : impl(std::move(i)) {}
  EndpointHolder(const EndpointHolder&) = delete;
  std::shared_ptr<EndpointImpl> impl;
  ~EndpointHolder() {
    if (impl) asio::post(impl->strand, [impl = impl] { impl->shutdown(); });
  }
};

struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointImpl> e, std::shared_ptr<ConnState> c,
             std::shared_ptr<EndpointHolder> h)
      : ep(std::move(e)), cs(std::move(c)), hold(std::move(h)) {}
  ConnHandle(const ConnHandle&) = delete;
  std::shared_ptr<EndpointImpl> ep;
  std::shared_ptr<ConnState> cs;
  std::shared_ptr<EndpointHolder> hold;
  ~ConnHandle() {
    if (ep && cs) ep->release_conn(std::move(cs), std::move(hold));
  }
};

struct StreamHandle {
  StreamHandle(std::shared_ptr<ConnHandle> c, std::shared_ptr<StreamState> st)
      : conn(std::move(c)), s(std::move(st)) {}
  StreamHandle(const StreamHandle&) = delete;
  std::shared_ptr<ConnHandle> conn;
  std::shared_ptr<StreamState> s;
  ~StreamHandle() {
    if (conn && s) conn->ep->release_stream(conn->cs, std::move(s));
  }
};

namespace {

ConnState& state_of(void* user_data) {
  return *static_cast<ConnState*>(user_data);
}

std::shared_ptr<StreamState> find_stream(ConnState& cs, std::int64_t id) {
  auto it = cs.streams.find(id);
  return it == cs.streams.end() ? nullptr : it->second;
}

int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& cs = state_of(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) {
    cs.tls_refusal = "the peer must present exactly one certificate";
    return -1;
  }
  auto key = verify_libp2p_certificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!key) {
    cs.tls_refusal = key.error();
    return -1;
  }
  cs.peer_key = *key;
  return 0;
}

bool alpn_is_libp2p(gnutls_session_t session) {
  gnutls_datum_t p{};
  return gnutls_alpn_get_selected_protocol(session, &p) == 0 && p.size == kLibp2pAlpn.size() &&
         std::memcmp(p.data, kLibp2pAlpn.data(), p.size) == 0;
}

// GnuTLS accepts a ClientHello without any ALPN even when ALPN is mandatory; refuse it here.
int require_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                      const gnutls_datum_t*) {
  return alpn_is_libp2p(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return state_of(ref->user_data).conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  platform::codec::random_fill(std::span(dest, len));
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* ud) {
  auto& cs = state_of(ud);
  platform::codec::random_fill(std::span(cid->data, cidlen));
  cid->datalen = cidlen;
  platform::codec::random_fill(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  cs.ep->register_cid(cs, std::string(reinterpret_cast<const char*>(cid->data), cidlen));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& cs = state_of(ud);
  const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = cs.ep->by_cid.find(key);
  if (it != cs.ep->by_cid.end() && it->second.get() == &cs) cs.ep->by_cid.erase(it);
  std::erase(cs.cids, key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto& cs = state_of(ud);
  if (!alpn_is_libp2p(cs.tls) || !cs.peer_key) {
    if (cs.tls_refusal.empty()) cs.tls_refusal = "the libp2p protocol was not negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cs.tls_completed = true;
  // A server has the client's certificate by now; a client learns that the server accepted
  // its certificate only with HANDSHAKE_DONE.
  if (cs.server) {
    cs.established = true;
    cs.waiters.wake();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto& cs = state_of(ud);
  if (!cs.server) {
    cs.established = true;
    cs.waiters.wake();
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto& cs = state_of(ud);
  auto s = std::make_shared<StreamState>();
  s->id = id;
  cs.streams[id] = s;
  if (cs.accept_queue.size() >= cs.ep->settings.max_pending_streams) {
    s->refused = true;
    s->released = true;
    cs.to_refuse.push_back(id);
    return 0;
  }
  cs.accept_queue.push_back(s);
  cs.waiters.wake();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto& cs = state_of(ud);
  auto s = find_stream(cs, id);
  if (!s || s->released) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  s->rbuf.insert(s->rbuf.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  s->waiters.wake();
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  auto& cs = state_of(ud);
  auto s = find_stream(cs, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() &&
         s->chunks.front().offset + s->chunks.front().data.size() <= s->acked) {
    s->chunks.pop_front();
  }
  s->waiters.wake();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                    void*) {
  auto& cs = state_of(ud);
  auto s = find_stream(cs, id);
  if (s) {
    s->closed = true;
    if (!s->recv_fin) s->reset = true;
    s->chunks.clear();
    s->acked = s->written;
    s->fin_sent = true;
    s->waiters.wake();
    cs.streams.erase(id);
  }
  if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  auto& cs = state_of(ud);
  if (auto s = find_stream(cs, id)) {
    s->reset = true;
    s->waiters.wake();
  }
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& cs = state_of(ud);
  if (auto s = find_stream(cs, id)) {
    s->write_stopped = true;
    s->waiters.wake();
  }
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& cs = state_of(ud);
  if (auto s = find_stream(cs, id)) s->blocked = false;
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  state_of(ud).waiters.wake();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  return cb;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  platform::codec::random_fill(std::span(cid.data, kCidLength));
  return cid;
}

}  // namespace

std::expected<void, QuicError> EndpointImpl::setup_tls(ConnState& cs) {
  auto fail = [](int rc) {
    return std::unexpected(
        quic_error(QuicErrorKind::Tls, fmt::format("TLS setup: {}", gnutls_strerror(rc))));
  };
  int rc = gnutls_init(&cs.tls,
                       (cs.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return fail(rc);
  rc = cs.server ? ngtcp2_crypto_gnutls_configure_server_session(cs.tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(cs.tls);
  if (rc != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  if ((rc = gnutls_priority_set_direct(cs.tls, kPriority, nullptr)) < 0) return fail(rc);
  if ((rc = gnutls_credentials_set(cs.tls, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return fail(rc);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pAlpn.data())),
                      static_cast<unsigned>(kLibp2pAlpn.size())};
  if ((rc = gnutls_alpn_set_protocols(cs.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
    return fail(rc);
  if (cs.server) {
    gnutls_certificate_server_set_request(cs.tls, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(cs.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_alpn_hook);
  }
  cs.ref.get_conn = get_conn;
  cs.ref.user_data = &cs;
  gnutls_session_set_ptr(cs.tls, &cs.ref);
  ngtcp2_conn_set_tls_native_handle(cs.conn, cs.tls);
  return {};
}

std::expected<std::shared_ptr<ConnState>, QuicError> EndpointImpl::make_conn(
    bool server, const sockaddr* remote, socklen_t remote_len, const ngtcp2_pkt_hd* hd) {
  auto cs = std::make_shared<ConnState>();
  cs->ep = shared_from_this();
  cs->server = server;
  std::memcpy(&cs->remote, remote, remote_len);
  cs->remote_len = remote_len;
  cs->timer.emplace(strand);

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ts();
  st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count());
  st.max_tx_udp_payload_size = settings.max_udp_payload;
  st.no_pmtud = settings.path_mtu_discovery ? 0 : 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings.stream_window;
  params.initial_max_stream_data_bidi_remote = settings.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = settings.connection_window;
  params.initial_max_streams_bidi = settings.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count());
  params.active_connection_id_limit = 4;

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&cs->remote), cs->remote_len},
                   nullptr};
  const auto callbacks = make_callbacks(server);
  const ngtcp2_cid scid = random_cid();
  int rv;
  if (server) {
    params.original_dcid = hd->dcid;
    platform::codec::random_fill(params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
    rv = ngtcp2_conn_server_new(&cs->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &st,
                                &params, nullptr, cs.get());
  } else {
    const ngtcp2_cid dcid = random_cid();
    rv = ngtcp2_conn_client_new(&cs->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &st, &params, nullptr, cs.get());
  }
  if (rv != 0) {
    return std::unexpected(quic_error(QuicErrorKind::Protocol, ngtcp2_strerror(rv)));
  }
  if (auto r = setup_tls(*cs); !r) return std::unexpected(r.error());
  ngtcp2_conn_set_keep_alive_timeout(cs->conn,
                                     static_cast<ngtcp2_duration>(settings.keep_alive.count()));
  register_cid(*cs, std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  if (server) {
    register_cid(*cs, std::string(reinterpret_cast<const char*>(hd->dcid.data), hd->dcid.datalen));
  }
  conns.insert(cs);
  return cs;
}

// ---------------------------------------------------------------------------------------------

std::expected<Endpoint, QuicError> Endpoint::bind(asio::any_io_executor executor,
                                                  const udp::endpoint& local,
                                                  Libp2pCertificate certificate,
                                                  bool accept_incoming, Settings settings) {
  auto impl = std::make_shared<EndpointImpl>(executor, std::move(certificate), settings);
  int rc = gnutls_certificate_allocate_credentials(&impl->cred);
  if (rc < 0) {
    return std::unexpected(quic_error(QuicErrorKind::Tls, gnutls_strerror(rc)));
  }
  gnutls_x509_crt_t crt = impl->cert.impl()->crt;
  rc = gnutls_certificate_set_x509_key(impl->cred, &crt, 1, impl->cert.impl()->key);
  if (rc < 0) return std::unexpected(quic_error(QuicErrorKind::Tls, gnutls_strerror(rc)));
  gnutls_certificate_set_verify_function(impl->cred, verify_peer_certificate);

  boost::system::error_code ec;
  impl->socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) impl->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->socket.bind(local, ec);
  if (ec) return std::unexpected(quic_error(QuicErrorKind::Io, ec.message()));
  boost::system::error_code ignored;
  impl->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  impl->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  impl->local_endpoint = impl->socket.local_endpoint(ec);
  if (ec) return std::unexpected(quic_error(QuicErrorKind::Io, ec.message()));
  std::memcpy(&impl->local, impl->local_endpoint.data(), impl->local_endpoint.size());
  impl->local_len = static_cast<socklen_t>(impl->local_endpoint.size());
  impl->listening = accept_incoming;

  auto holder = std::make_shared<EndpointHolder>(impl);
  impl->holder = holder;
  asio::post(impl->strand, [impl] { impl->start_receive(); });
  return Endpoint(std::move(holder));
}

udp::endpoint Endpoint::local_endpoint() const {
  return h_->impl->local_endpoint;
}

awaitable<std::expected<Incoming, QuicError>> Endpoint::next_incoming(Clock::time_point deadline) {
  auto& ep = *h_->impl;
  for (;;) {
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(ep.mu);
      if (!ep.incoming.empty()) {
        auto cs = ep.incoming.front();
        ep.incoming.pop_front();
        co_return Incoming(std::make_shared<ConnHandle>(h_->impl, cs, h_));
      }
      if (ep.shut) co_return std::unexpected(quic_error(QuicErrorKind::Closed, "endpoint closed"));
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      ep.incoming_waiters.channels.push_back(ch);
    }
    co_await wait_on(ch, deadline);
  }
}

namespace {

awaitable<std::expected<void, QuicError>> wait_established(ConnHandle& h,
                                                           Clock::time_point deadline) {
  auto& ep = *h.ep;
  auto& cs = *h.cs;
  for (;;) {
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(ep.mu);
      if (cs.established) co_return std::expected<void, QuicError>{};
      if (cs.error) co_return std::unexpected(*cs.error);
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      cs.waiters.channels.push_back(ch);
    }
    co_await wait_on(ch, deadline);
  }
}

}  // namespace

awaitable<std::expected<Connection, QuicError>> Endpoint::connect(const udp::endpoint& remote,
                                                                  Clock::time_point deadline) {
  auto& ep = *h_->impl;
  std::shared_ptr<ConnState> cs;
  {
    std::lock_guard lock(ep.mu);
    if (ep.shut) co_return std::unexpected(quic_error(QuicErrorKind::Closed, "endpoint closed"));
    auto made = ep.make_conn(false, remote.data(), static_cast<socklen_t>(remote.size()), nullptr);
    if (!made) co_return std::unexpected(made.error());
    cs = *made;
  }
  ep.kick(cs);
  auto handle = std::make_shared<ConnHandle>(h_->impl, cs, h_);
  auto r = co_await wait_established(*handle, deadline);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(handle));
}

awaitable<std::expected<Connection, QuicError>> Incoming::handshake(Clock::time_point deadline) {
  auto r = co_await wait_established(*h_, deadline);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(h_);
}

const platform::crypto::Ed25519PublicKey& Connection::peer_key() const {
  // Set before the connection counts as established and never changed afterwards.
  return *h_->cs->peer_key;
}

udp::endpoint Connection::remote_endpoint() const {
  udp::endpoint e;
  std::memcpy(e.data(), &h_->cs->remote, h_->cs->remote_len);
  return e;
}

std::chrono::nanoseconds Connection::smoothed_rtt() const {
  std::lock_guard lock(h_->ep->mu);
  if (h_->cs->removed) return {};
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(h_->cs->conn, &stat);
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

void Connection::close() {
  auto ep = h_->ep;
  auto cs = h_->cs;
  asio::post(ep->strand, [ep, cs] {
    std::lock_guard lock(ep->mu);
    ep->close_app(*cs);
  });
}

awaitable<std::expected<Stream, QuicError>> Connection::open_stream(Clock::time_point deadline) {
  auto& ep = *h_->ep;
  auto& cs = *h_->cs;
  for (;;) {
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(ep.mu);
      if (cs.error) co_return std::unexpected(*cs.error);
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(cs.conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamState>();
        s->id = id;
        s->local = true;
        cs.streams[id] = s;
        co_return Stream(std::make_shared<StreamHandle>(h_, s));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(quic_error(QuicErrorKind::Protocol, ngtcp2_strerror(rv)));
      }
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      cs.waiters.channels.push_back(ch);
    }
    co_await wait_on(ch, deadline);
  }
}

awaitable<std::expected<Stream, QuicError>> Connection::accept_stream(Clock::time_point deadline) {
  auto& ep = *h_->ep;
  auto& cs = *h_->cs;
  for (;;) {
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(ep.mu);
      if (!cs.accept_queue.empty()) {
        auto s = cs.accept_queue.front();
        cs.accept_queue.pop_front();
        co_return Stream(std::make_shared<StreamHandle>(h_, s));
      }
      if (cs.error) co_return std::unexpected(*cs.error);
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      cs.waiters.channels.push_back(ch);
    }
    co_await wait_on(ch, deadline);
  }
}

Stream::~Stream() = default;

std::int64_t Stream::id() const {
  return h_->s->id;
}

awaitable<std::expected<std::size_t, QuicError>> Stream::read_some(std::span<std::uint8_t> out,
                                                                   Clock::time_point deadline) {
  auto& ep = *h_->conn->ep;
  auto& cs = *h_->conn->cs;
  auto& s = *h_->s;
  for (;;) {
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(ep.mu);
      const std::size_t avail = s.rbuf.size() - s.rpos;
      if (avail > 0 && !out.empty()) {
        const std::size_t n = std::min(avail, out.size());
        std::memcpy(out.data(), s.rbuf.data() + s.rpos, n);
        s.rpos += n;
        if (s.rpos == s.rbuf.size()) {
          s.rbuf.clear();
          s.rpos = 0;
        } else if (s.rpos > (1u << 16) && s.rpos * 2 > s.rbuf.size()) {
          s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
          s.rpos = 0;
        }
        s.to_credit += n;
        // Credit goes back in batches; any flush in between takes it along.
        if (s.to_credit >= kCreditBatch) ep.flush_now(h_->conn->cs);
        co_return n;
      }
      if (s.recv_fin && avail == 0) co_return std::size_t{0};
      if (s.reset) {
        co_return std::unexpected(quic_error(QuicErrorKind::Closed, "stream reset by peer"));
      }
      if (cs.error) co_return std::unexpected(*cs.error);
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      s.waiters.channels.push_back(ch);
    }
    co_await wait_on(ch, deadline);
  }
}

awaitable<std::expected<void, QuicError>> Stream::write_all(std::span<const std::uint8_t> data,
                                                            Clock::time_point deadline) {
  auto& ep = *h_->conn->ep;
  auto& cs = *h_->conn->cs;
  auto& s = *h_->s;
  std::size_t done = 0;
  for (;;) {
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(ep.mu);
      if (cs.error) co_return std::unexpected(*cs.error);
      if (s.write_stopped || s.closed) {
        co_return std::unexpected(quic_error(QuicErrorKind::Closed, "stream stopped by peer"));
      }
      if (s.fin_requested) {
        co_return std::unexpected(quic_error(QuicErrorKind::Closed, "stream already finished"));
      }
      const std::uint64_t in_flight = s.written - s.acked;
      if (in_flight < ep.settings.stream_send_buffer && done < data.size()) {
        const std::size_t n = std::min<std::size_t>(
            data.size() - done,
            static_cast<std::size_t>(ep.settings.stream_send_buffer - in_flight));
        s.chunks.push_back({s.written, std::vector<std::uint8_t>(
                                           data.begin() + static_cast<std::ptrdiff_t>(done),
                                           data.begin() + static_cast<std::ptrdiff_t>(done + n))});
        s.written += n;
        done += n;
        ep.flush_now(h_->conn->cs);
      }
      if (done == data.size()) co_return std::expected<void, QuicError>{};
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      s.waiters.channels.push_back(ch);
    }
    co_await wait_on(ch, deadline);
  }
}

std::expected<void, QuicError> Stream::finish() {
  auto& ep = *h_->conn->ep;
  auto& cs = *h_->conn->cs;
  std::lock_guard lock(ep.mu);
  if (cs.error) return std::unexpected(*cs.error);
  if (!h_->s->fin_requested) {
    h_->s->fin_requested = true;
    ep.kick(h_->conn->cs);
  }
  return {};
}

}  // namespace platform::quic
