// New connections and the QUIC library's callbacks: the handshake milestones, peer streams,
// received and acknowledged stream data, and connection ids the library issues or retires.
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>

#include "platform/codec/random.hpp"
#include "platform/quic/endpoint_state.hpp"
#include "platform/quic/texts.hpp"

namespace platform::quic {

// Creates ngtcp2 connections and turns the library's callbacks into changes of shared connection
// state. make_conn fills in the settings, creates the library object with the table from
// make_callbacks, attaches TLS and only then enters the connection in the endpoint's tables. The
// library holds a raw ConnState pointer as user data, which the callbacks turn back into a
// reference with state_of. They record what happened in flags, buffers and queues and wake waiting
// tasks. A peer's stream enters the streams map in stream_open_cb, is looked up there by later
// callbacks and leaves it in stream_close_cb.
ConnState::~ConnState() {
  // When make_conn fails part-way, this runs on whatever had been created by then, hence the null
  // checks.
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

namespace {

// Returns null for an id that is not in the map, as after stream_close_cb erased it. The returned
// pointer shares ownership, so the state outlives its removal from the map.
std::shared_ptr<StreamState> find_stream(ConnState& cs, std::int64_t id) {
  auto it = cs.streams.find(id);
  return it == cs.streams.end() ? nullptr : it->second;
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
  // The key is the raw id bytes with an explicit length, so zero bytes inside an id count.
  // remove_cid_cb must build the same key to undo this.
  cs.ep->register_cid(cs, std::string(reinterpret_cast<const char*>(cid->data), cidlen));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& cs = state_of(ud);
  cs.ep->forget_cid(cs, std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

// A peer that sends under the handshake keys has our reply, so its address is real and the
// handshake moves: it is no longer at risk of the progress time-out.
int recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) state_of(ud).progressed = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto& cs = state_of(ud);
  if (!alpn_is_libp2p(cs.tls) || !cs.peer_key) {
    // A refusal reason recorded earlier is kept. The failure code returned next makes the library
    // abandon the handshake, and tls_completed stays unset.
    if (cs.tls_refusal.empty()) cs.tls_refusal = texts::kNoLibp2pProtocol;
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
  // A server was already marked established in handshake_completed_cb, so only a client has
  // something to do here.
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
  // With a limit of 16, the seventeenth stream waiting to be accepted is refused. It stays in the
  // map marked released, so recv_stream_data_cb discards its data, and its id is queued for
  // refusal instead of being shut down inside the callback.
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
  // Nobody will read these bytes, so their flow-control credit is returned at once. Without that,
  // discarded data would use up the connection window for good and stall the other streams.
  if (!s || s->released) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  s->rbuf.insert(s->rbuf.end(), data, data + len);
  // The end of the stream can arrive with no data. The insert then adds nothing, but the wake
  // below still lets a reader see the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  s->waiters.wake();
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  auto& cs = state_of(ud);
  auto s = find_stream(cs, id);
  if (!s) return 0;
  // Sent data must stay in memory until acknowledged, because the library may retransmit from it.
  // A chunk is freed only when wholly covered: with chunks 0-1000 and 1000-1500, an
  // acknowledgement up to 1200 frees the first and keeps the second.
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
    // Closing before the peer's end of stream means the data may be incomplete, so it is recorded
    // as a reset and not as a normal end.
    if (!s->recv_fin) s->reset = true;
    s->chunks.clear();
    // Nothing more will be acknowledged after the close, so the counters are made equal and no
    // byte is left outstanding.
    s->acked = s->written;
    s->fin_sent = true;
    s->waiters.wake();
    // This drops only the map's reference. Other holders of the stream still see the final flags.
    cs.streams.erase(id);
  }
  // Stream limits are cumulative, so each closed peer stream must be replaced. With an initial
  // limit of 100, three closes let the peer open 103 in total; without this it could open no more
  // after the first 100.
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
    // Only the sending direction is affected: the peer may still send, and received data stays
    // readable.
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
  // The peer raised the number of streams this side may open, so a task held up by that limit can
  // try again.
  state_of(ud).waiters.wake();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  // Callbacks not assigned below stay null. The first flight differs by role, and only a client
  // can receive a Retry.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = recv_crypto_data_cb;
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
  // Short headers do not carry the length of the connection id, so the ids chosen here all have
  // the same length.
  cid.datalen = kCidLength;
  platform::codec::random_fill(std::span(cid.data, kCidLength));
  return cid;
}

}  // namespace

// A server call needs hd, the header of the client's packet; a client call does not read it.
// validation is non-null only when the client came back with a Retry token.
std::expected<std::shared_ptr<ConnState>, QuicError> EndpointImpl::make_conn(
    bool server, const sockaddr* remote, socklen_t remote_len, const ngtcp2_pkt_hd* hd,
    const RetryValidation* validation) {
  auto cs = std::make_shared<ConnState>();
  cs->ep = shared_from_this();
  cs->server = server;
  std::memcpy(&cs->remote, remote, remote_len);
  cs->remote_len = remote_len;
  cs->timer.emplace(strand);

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ts();
  // The library counts durations in nanoseconds and the count is passed on unconverted, so the
  // setting must be in nanoseconds too.
  st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count());
  st.max_tx_udp_payload_size = settings.max_udp_payload;
  st.no_pmtud = settings.path_mtu_discovery ? 0 : 1;
  // The library checks that every Initial of the connection carries this token, and lifts the
  // anti-amplification limit: the token proved the address.
  if (validation) st.token = validation->token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings.stream_window;
  params.initial_max_stream_data_bidi_remote = settings.stream_window;
  // Peers may open no unidirectional streams, so the streams that reach stream_open_cb are
  // bidirectional.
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
    if (validation) {
      // After a Retry the client checks both: the id it first used, and the Retry's source id,
      // which its new Initial carries as destination.
      params.original_dcid = validation->original_dcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
    } else {
      params.original_dcid = hd->dcid;
    }
    platform::codec::random_fill(params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
    rv = ngtcp2_conn_server_new(&cs->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &st,
                                &params, nullptr, cs.get());
  } else {
    // A client has to invent the first destination id. The server's own id replaces it once the
    // server answers.
    const ngtcp2_cid dcid = random_cid();
    rv = ngtcp2_conn_client_new(&cs->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &st, &params, nullptr, cs.get());
  }
  if (rv != 0) {
    return std::unexpected(QuicError::make<QuicError::Kind::Protocol>(ngtcp2_strerror(rv)));
  }
  // Nothing is registered with the endpoint by this function until its last failing step is past,
  // so an early return only has to drop cs, whose destructor frees the handles.
  if (auto r = setup_tls(*this, *cs); !r) return std::unexpected(r.error());
  ngtcp2_conn_set_keep_alive_timeout(cs->conn,
                                     static_cast<ngtcp2_duration>(settings.keep_alive.count()));
  register_cid(*cs, std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  if (server) {
    // The client keeps sending to the id it chose until it learns the server's, so repeated
    // Initials must also lead to this connection.
    register_cid(*cs, std::string(reinterpret_cast<const char*>(hd->dcid.data), hd->dcid.datalen));
  }
  conns.insert(cs);
  return cs;
}

}  // namespace platform::quic
