// Driving connections: writing packets (flush), the per-connection timer, turning library
// errors into QuicError, closing, and the lingering release of dropped connections and streams.
#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/quic/endpoint_state.hpp"
#include "platform/quic/texts.hpp"

namespace platform::quic {

namespace {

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

std::string refusal_text(const ConnState& cs) {
  return fmt::format(texts::kCertificateRefused, cs.tls_refusal);
}

}  // namespace

void EndpointImpl::remove(ConnState& cs) {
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
  if (!cs.error)
    cs.error = QuicError::make<QuicError::Kind::Closed>(std::string(texts::kConnectionClosed));
  cs.wake_all();
  cs.linger_hold.reset();
  // A failed connection stays in `incoming` so its taker learns why.
  conns.erase(cs.shared_from_this());
}

void EndpointImpl::send_close(ConnState& cs, const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(cs.conn, &ps.path, &pi, sbuf.data(),
                                                    settings.max_udp_payload, &ccerr, now_ts());
  if (n > 0) {
    send_datagram(sbuf.data(), static_cast<std::size_t>(n), ps.path.remote.addr,
                  ps.path.remote.addrlen);
    cs.close_packet.assign(sbuf.data(), sbuf.data() + n);
  }
}

void EndpointImpl::close_app(ConnState& cs) {
  if (cs.removed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  send_close(cs, ccerr);
  if (!cs.error)
    cs.error = QuicError::make<QuicError::Kind::Closed>(std::string(texts::kClosedLocally));
  remove(cs);
}

void EndpointImpl::on_conn_error(ConnState& cs, int rv) {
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
        cs.error = QuicError::make<QuicError::Kind::Tls>(
            fmt::format(texts::kPeerRefusedTls, peer.error_code - 0x100));
      } else {
        cs.error = QuicError::make<QuicError::Kind::Closed>(
            fmt::format(texts::kClosedByPeer, peer.error_code));
      }
      break;
    }
    case NGTCP2_ERR_CRYPTO: {
      const auto alert = ngtcp2_conn_get_tls_alert(cs.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      send_close(cs, ccerr);
      cs.error = QuicError::make<QuicError::Kind::Tls>(
          cs.tls_refusal.empty() ? fmt::format(texts::kTlsFailed, alert) : refusal_text(cs));
      break;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      cs.error = QuicError::make<QuicError::Kind::Closed>(std::string(texts::kIdleTimeout));
      break;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      cs.error = QuicError::make<QuicError::Kind::HandshakeTimedOut>(texts::kHandshakeTimeout);
      break;
    case NGTCP2_ERR_DROP_CONN:
      cs.error = QuicError::make<QuicError::Kind::Closed>(std::string(texts::kDropped));
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      send_close(cs, ccerr);
      if (cs.tls_refusal.empty()) {
        cs.error = QuicError::make<QuicError::Kind::Protocol>(ngtcp2_strerror(rv));
      } else if (cs.established) {
        cs.error = QuicError::make<QuicError::Kind::Protocol>(refusal_text(cs));
      } else {
        cs.error = QuicError::make<QuicError::Kind::Tls>(refusal_text(cs));
      }
      break;
  }
  remove(cs);
}

void EndpointImpl::flush(ConnState& cs) {
  if (cs.removed) return;
  for (auto id : cs.to_refuse) ngtcp2_conn_shutdown_stream(cs.conn, id, 0);
  cs.to_refuse.clear();
  for (auto& [id, s] : cs.streams) {
    if (s->stop_reading && s->drained()) {
      s->stop_reading = false;
      if (!s->recv_fin) ngtcp2_conn_shutdown_stream_read(cs.conn, id, 0);
    }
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
  // With FLAG_MORE the library may hold a packet open (WRITE_MORE, or a blocked stream); it must
  // be finished before the connection reads again, or ngtcp2_conn_read_pkt aborts the process.
  // So when the round limit is reached with a packet open, one last call offers no stream data
  // and closes it.
  bool open = false;
  for (std::size_t round = 0;; ++round) {
    const bool offer = round < kMaxFlushRounds;
    if (!offer && !open) break;
    StreamState* s = nullptr;
    for (auto& [id, st] : cs.streams) {
      if (!offer) break;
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
      if (s->fin_requested && s->sent + total == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    if (batch.count == kSendBatch) send_batch();
    auto& slot = batch.packets[batch.count];
    const auto n =
        ngtcp2_conn_writev_stream(cs.conn, &ps.path, &pi, slot.data(), settings.max_udp_payload,
                                  &accepted, flags, sid, nvec ? vecs : nullptr, nvec, ts);
    if (s && accepted >= 0) {
      s->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        open = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        open = true;
        continue;
      }
      // Refused before any packet work: whatever was open stays open.
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->write_stopped = true;
        s->waiters.wake();
        continue;
      }
      send_batch();
      on_conn_error(cs, static_cast<int>(n));
      return;
    }
    open = false;
    if (n == 0 || !offer) break;
    const auto* to = ps.path.remote.addr;
    const auto to_len = static_cast<socklen_t>(ps.path.remote.addrlen);
    if (batch.count > 0 && (to_len != batch.to_len ||
                            std::memcmp(to, &batch.to, static_cast<std::size_t>(to_len)) != 0)) {
      // Another path (a probe while migrating): what is batched goes first, to its own address.
      auto packet = slot;
      send_batch();
      batch.packets[0] = packet;
    }
    if (batch.count == 0) {
      std::memcpy(&batch.to, to, static_cast<std::size_t>(to_len));
      batch.to_len = to_len;
    }
    batch.lengths[batch.count++] = static_cast<std::size_t>(n);
  }
  send_batch();
  // Pacing starts only after the handshake: before, it holds the client's last flight back.
  if (cs.tls_completed) ngtcp2_conn_update_pkt_tx_time(cs.conn, ts);
}

Clock::time_point EndpointImpl::due(ConnState& cs) {
  const auto expiry = ngtcp2_conn_get_expiry(cs.conn);
  Clock::time_point at = expiry == UINT64_MAX ? Clock::time_point::max() : to_time_point(expiry);
  if (cs.released) at = std::min(at, cs.linger_until);
  (void)silence_passed(cs, Clock::now());
  if (cs.silent_since) at = std::min(at, *cs.silent_since + *cs.silence_limit);
  return at;
}

void EndpointImpl::arm(ConnState& cs) {
  if (cs.removed) return;
  const auto at = due(cs);
  // A timer set to go off no later than `at` stays: waking early costs one look (on_timer
  // finds nothing due and arms again), while moving it costs a cancelled wait run on another
  // thread, and the library moves its expiry on nearly every packet.
  if (cs.armed_at && *cs.armed_at <= at) return;
  cs.armed_at = at;
  cs.timer->expires_at(at);
  cs.timer->async_wait(asio::bind_executor(
      strand, [self = shared_from_this(), c = cs.shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_timer(*c);
      }));
}

void EndpointImpl::after_activity(ConnState& cs) {
  if (cs.removed) return;
  note_acknowledgements(cs);
  if (cs.released && cs.drained()) {
    close_app(cs);
    return;
  }
  flush(cs);
  arm(cs);
}

void EndpointImpl::on_timer(ConnState& cs) {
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
  note_acknowledgements(cs);
  if (cs.silent_since && now - *cs.silent_since >= *cs.silence_limit) {
    // Like the idle time-out, only sooner: a peer that answers nothing gets no close either.
    cs.error = QuicError::make<QuicError::Kind::Closed>(std::string(texts::kPeerSilent));
    remove(cs);
    return;
  }
  after_activity(cs);
}

static std::uint64_t bytes_in_flight(ConnState& cs) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(cs.conn, &stat);
  return stat.bytes_in_flight;
}

// Before a flush: an acknowledgement since the last one shows as fewer bytes in flight (the
// library takes packets out of flight only on acknowledgements), so the peer is alive.
void EndpointImpl::note_acknowledgements(ConnState& cs) {
  if (!cs.silence_limit) return;
  const auto in_flight = bytes_in_flight(cs);
  if (in_flight == 0 || in_flight < cs.in_flight_sent) cs.silent_since.reset();
}

// After a flush: what we sent and nobody acknowledged yet starts the peer's silence.
bool EndpointImpl::silence_passed(ConnState& cs, Clock::time_point now) {
  if (!cs.silence_limit) {
    cs.silent_since.reset();
    return false;
  }
  const auto in_flight = bytes_in_flight(cs);
  cs.in_flight_sent = in_flight;
  if (in_flight == 0) {
    cs.silent_since.reset();
    return false;
  }
  if (!cs.silent_since) cs.silent_since = now;
  return now - *cs.silent_since >= *cs.silence_limit;
}

void EndpointImpl::set_liveness(const std::shared_ptr<ConnState>& cs,
                                std::optional<Liveness> liveness) {
  asio::post(strand, [self = shared_from_this(), cs, liveness] {
    std::lock_guard lock(self->mu);
    if (cs->removed) return;
    const auto keep_alive = liveness ? liveness->keep_alive : self->settings.keep_alive;
    ngtcp2_conn_set_keep_alive_timeout(cs->conn, static_cast<ngtcp2_duration>(keep_alive.count()));
    cs->silence_limit = liveness ? std::optional(liveness->silence) : std::nullopt;
    cs->silent_since.reset();
    cs->in_flight_sent = 0;
    self->after_activity(*cs);
  });
}

void EndpointImpl::flush_now(const std::shared_ptr<ConnState>& cs) {
  flush(*cs);
  if (cs->removed) return;
  // The timer is the strand's to move, and it only has to move when it would go off too late.
  if (cs->armed_at && *cs->armed_at <= due(*cs)) return;
  asio::post(strand, [self = shared_from_this(), cs] {
    std::lock_guard lock(self->mu);
    self->arm(*cs);
  });
}

void EndpointImpl::kick(const std::shared_ptr<ConnState>& cs) {
  asio::post(strand, [self = shared_from_this(), cs] {
    std::lock_guard lock(self->mu);
    self->after_activity(*cs);
  });
}

void EndpointImpl::shutdown() {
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

void EndpointImpl::release_conn(std::shared_ptr<ConnState> cs,
                                std::shared_ptr<EndpointHolder> hold) {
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

void EndpointImpl::release_stream(std::shared_ptr<ConnState> cs, std::shared_ptr<StreamState> s) {
  asio::post(strand, [self = shared_from_this(), cs = std::move(cs), s = std::move(s)] {
    std::lock_guard lock(self->mu);
    s->released = true;
    if (cs->removed || s->closed) return;
    s->fin_requested = true;
    // Stopping the peer's direction while ours still has bytes to deliver stalls them (the
    // library stops sending on a stream it is told to stop reading), so that waits until
    // ours is drained.
    if (!s->recv_fin) s->stop_reading = true;
    const auto unread = s->rbuf.size() - s->rpos;
    if (unread) ngtcp2_conn_extend_max_offset(cs->conn, unread);
    s->rbuf.clear();
    s->rpos = 0;
    self->after_activity(*cs);
  });
}

EndpointHolder::~EndpointHolder() {
  if (impl) asio::post(impl->strand, [impl = impl] { impl->shutdown(); });
}

}  // namespace platform::quic
