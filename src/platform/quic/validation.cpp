// Address validation of incoming connections: Retry with stateless tokens once handshakes pile
// up, bounds per peer address, and giving up handshakes whose peer never answers our reply.
// A sender that never answers (a replayed or spoofed Initial) thus holds only a few handshakes,
// each for a short while, and never delays anyone else's.
#include <netinet/in.h>

#include <boost/asio/bind_executor.hpp>
#include <cstring>

#include "platform/codec/random.hpp"
#include "platform/quic/endpoint_state.hpp"

namespace platform::quic {

namespace {

// Keys every Retry token of this process; tokens need not outlive it.
const std::array<std::uint8_t, 32>& token_secret() {
  static const auto secret = platform::codec::random_array<32>();
  return secret;
}

// The library binds a token to the raw bytes of the client's socket address, so both ends of a
// token see the same bytes: family, port and address only.
struct TokenAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const ngtcp2_sockaddr* sa() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&storage); }
};

TokenAddress token_address(const sockaddr* from, socklen_t from_len) {
  TokenAddress t;
  if (from->sa_family == AF_INET && from_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    auto* out = reinterpret_cast<sockaddr_in*>(&t.storage);
    out->sin_family = AF_INET;
    out->sin_port = in->sin_port;
    out->sin_addr = in->sin_addr;
    t.len = sizeof(sockaddr_in);
  } else if (from->sa_family == AF_INET6 &&
             from_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(from);
    auto* out = reinterpret_cast<sockaddr_in6*>(&t.storage);
    out->sin6_family = AF_INET6;
    out->sin6_port = in->sin6_port;
    out->sin6_addr = in->sin6_addr;
    out->sin6_scope_id = in->sin6_scope_id;
    t.len = sizeof(sockaddr_in6);
  }
  return t;
}

// What the per-address bounds count by: the IPv4 address, or the IPv6 /64 (one host's share
// of addresses; the port is free to choose, so it does not count).
std::string address_key(const sockaddr* from) {
  if (from->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  const auto* in = reinterpret_cast<const sockaddr_in6*>(from);
  return std::string("6") + std::string(reinterpret_cast<const char*>(&in->sin6_addr), 8);
}

ngtcp2_cid random_retry_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  platform::codec::random_fill(std::span(cid.data, kCidLength));
  return cid;
}

bool still_pending(const EndpointImpl::PendingHandshake& p) {
  auto cs = p.conn.lock();
  return cs && !cs->removed && !cs->established;
}

}  // namespace

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len) {
  const auto addr = token_address(to, to_len);
  if (addr.len == 0) return;
  const ngtcp2_cid scid = random_retry_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto& secret = token_secret();
  const auto token_len =
      ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), hd.version,
                                         addr.sa(), addr.len, &scid, &hd.dcid, now_ts());
  if (token_len < 0) return;
  // About 150 bytes against an Initial of at least 1200: a Retry amplifies nothing.
  const auto n =
      ngtcp2_crypto_write_retry(sbuf.data(), sbuf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(token_len));
  if (n <= 0) return;
  send_datagram(sbuf.data(), static_cast<std::size_t>(n), to, to_len);
  ++stats.retries_sent;
}

void EndpointImpl::refuse_token(const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len) {
  ++stats.tokens_refused;
  // A stateless close, so the client stops at once instead of retrying until its time-out.
  const auto n = ngtcp2_crypto_write_connection_close(
      sbuf.data(), sbuf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_datagram(sbuf.data(), static_cast<std::size_t>(n), to, to_len);
}

void EndpointImpl::admit_initial(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len,
                                 const sockaddr* from, socklen_t from_len,
                                 std::vector<std::shared_ptr<ConnState>>& touched) {
  const auto now = Clock::now();
  sweep_pending(now);
  const std::string key = address_key(from);
  std::size_t from_address = 0, unvalidated_from_address = 0;
  for (const auto& p : pending) {
    if (p.address != key) continue;
    ++from_address;
    if (!p.validated) ++unvalidated_from_address;
  }

  std::optional<RetryValidation> validation;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const auto addr = token_address(from, from_len);
    const auto& secret = token_secret();
    ngtcp2_cid odcid;
    if (addr.len == 0 ||
        ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
            addr.sa(), addr.len, &hd.dcid,
            static_cast<ngtcp2_duration>(settings.retry_token_lifetime.count()), now_ts()) != 0) {
      refuse_token(hd, from, from_len);
      return;
    }
    validation = RetryValidation{odcid, hd.token};
  }
  // Any other token (one another server gave) counts as none.

  if (validation) {
    // The address is proven, but one address still holds only so many handshakes; the client
    // resends its Initial, which finds room once one of them ends.
    if (from_address >= settings.max_pending_per_address) return;
  } else {
    // The library lets an Initial with a token use a destination id shorter than 8 bytes; one
    // without a valid token gets neither state nor a Retry.
    if (hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return;
    if (pending.size() >= settings.retry_from_pending ||
        unvalidated_from_address >= settings.max_unvalidated_per_address ||
        from_address >= settings.max_pending_per_address) {
      send_retry(hd, from, from_len);
      return;
    }
  }

  auto cs = make_conn(true, from, from_len, &hd, validation ? &*validation : nullptr);
  if (!cs) return;
  pending.push_back(PendingHandshake{*cs, key, validation.has_value(),
                                     now + settings.handshake_progress_timeout});
  if (validation) ++stats.validated_handshakes;
  stats.peak_pending_handshakes = std::max(stats.peak_pending_handshakes, pending.size());
  stats.peak_pending_from_one_address =
      std::max(stats.peak_pending_from_one_address, from_address + 1);
  if (!validation) {
    stats.peak_unvalidated_from_one_address =
        std::max(stats.peak_unvalidated_from_one_address, unvalidated_from_address + 1);
  }
  arm_progress_timer();
  incoming.push_back(*cs);
  incoming_waiters.wake();
  read_into(**cs, data, len, from, from_len);
  touched.push_back(*cs);
}

void EndpointImpl::sweep_pending(Clock::time_point now) {
  std::erase_if(pending, [&](const PendingHandshake& p) {
    if (!still_pending(p)) return true;
    auto cs = p.conn.lock();
    if (cs->progressed || now < p.progress_deadline) return false;
    // Like the handshake time-out, only sooner; a peer that never answered gets no close.
    cs->error = QuicError::make<QuicError::Kind::HandshakeTimedOut>(texts::kHandshakeTimeout);
    remove(*cs);
    ++stats.given_up_without_progress;
    return true;
  });
}

void EndpointImpl::arm_progress_timer() {
  std::optional<Clock::time_point> next;
  for (const auto& p : pending) {
    auto cs = p.conn.lock();
    if (!cs || cs->progressed) continue;
    if (!next || p.progress_deadline < *next) next = p.progress_deadline;
  }
  if (!next || (progress_timer_at && *progress_timer_at <= *next)) return;
  if (!progress_timer) progress_timer.emplace(strand);
  progress_timer_at = next;
  progress_timer->expires_at(*next);
  progress_timer->async_wait(
      asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        self->progress_timer_at.reset();
        if (self->shut) return;
        self->sweep_pending(Clock::now());
        self->arm_progress_timer();
      }));
}

AcceptStats EndpointImpl::current_stats() {
  std::erase_if(pending, [](const PendingHandshake& p) { return !still_pending(p); });
  AcceptStats s = stats;
  s.pending_handshakes = pending.size();
  return s;
}

}  // namespace platform::quic
