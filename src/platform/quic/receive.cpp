// The socket's batched sends and receive loop, and connection-id routing: every datagram goes to
// the connection its destination id names, to the close answer of a connection we closed, to a new
// incoming connection (validation.cpp decides whether it gets one), or to a Version Negotiation
// packet.
#include <netinet/udp.h>

#include <boost/asio/bind_executor.hpp>
#include <cerrno>
#include <cstring>

#include "platform/codec/random.hpp"
#include "platform/quic/endpoint_state.hpp"

namespace platform::quic {

// The library asserts the short-header id length it is given is at most NGTCP2_MAX_CIDLEN.
static_assert(kCidLength <= NGTCP2_MAX_CIDLEN);

namespace {

// ngtcp2 0.12.1 asserts on an empty datagram (ngtcp2_pkt_decode_version_cid), and a failed
// assertion ends the process, release build included. So nothing reaches the library that does
// not hold a whole invariant header: a long header up to the end of its source connection id, a
// short header up to the end of our connection id. Every later length the library checks itself.
bool holds_header(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return false;
  const bool long_header = (data[0] & 0x80) != 0;
  if (!long_header) return len >= 1 + kCidLength;
  // Form byte, version, destination id length.
  if (len < 6) return false;
  const std::size_t scid_length_at = 6 + std::size_t{data[5]};
  if (len <= scid_length_at) return false;
  return len >= scid_length_at + 1 + data[scid_length_at];
}

// What one segmented send may carry: an IPv4 datagram's room for UDP payload.
constexpr std::size_t kMaxRunBytes = 65507;

// The datagrams' length in a run the kernel coalesced (UDP_GRO; the last may be shorter), or
// the whole length of a single datagram.
std::size_t segment_size(msghdr& h, std::size_t len) {
  for (auto* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
    if (size > 0) return static_cast<std::size_t>(size);
  }
  return len;
}

}  // namespace

void EndpointImpl::send_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* to,
                                 socklen_t to_len) {
  // A full socket buffer drops the datagram; QUIC loss recovery resends what matters.
  (void)::sendto(socket.native_handle(), data, len, MSG_DONTWAIT, to, to_len);
}

void EndpointImpl::send_batch() {
  send_packets(0);
  batch.count = 0;
}

void EndpointImpl::send_packets(std::size_t first) {
  // With segmented sends, a run of packets of one size (its last one may be shorter) goes as
  // one message that the kernel cuts into those same datagrams (UDP_SEGMENT): the stack is
  // crossed once per run instead of once per packet.
  struct alignas(cmsghdr) Control {
    std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatch> iov{};
  std::array<Control, kSendBatch> control{};
  std::array<std::size_t, kSendBatch> starts{};
  std::size_t count = 0;
  for (std::size_t i = first; i < batch.count;) {
    const std::size_t size = batch.lengths[i];
    std::size_t end = i + 1;
    if (gso) {
      std::size_t bytes = size;
      while (end < batch.count && batch.lengths[end - 1] == size && batch.lengths[end] <= size &&
             bytes + batch.lengths[end] <= kMaxRunBytes) {
        bytes += batch.lengths[end++];
      }
    }
    for (std::size_t k = i; k < end; ++k) {
      iov[k].iov_base = batch.packets[k].data();
      iov[k].iov_len = batch.lengths[k];
    }
    auto& h = msgs[count].msg_hdr;
    h.msg_name = &batch.to;
    h.msg_namelen = batch.to_len;
    h.msg_iov = &iov[i];
    h.msg_iovlen = end - i;
    if (end - i > 1) {
      h.msg_control = control[count].bytes.data();
      h.msg_controllen = control[count].bytes.size();
      auto* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    }
    starts[count++] = i;
    i = end;
  }
  std::size_t sent = 0;
  while (sent < count) {
    const int n = ::sendmmsg(socket.native_handle(), msgs.data() + sent,
                             static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // A path whose device cannot segment (EIO: no checksum offload) or whose MTU is below the
    // segment (EINVAL) refuses the run: from then on every packet goes on its own.
    if (n < 0 && (errno == EIO || errno == EINVAL) && msgs[sent].msg_hdr.msg_iovlen > 1) {
      gso = false;
      send_packets(starts[sent]);
      return;
    }
    // As with one datagram: what a full socket buffer refuses is dropped, and loss recovery
    // resends what matters.
    break;
  }
}

void EndpointImpl::register_cid(ConnState& cs, std::string key) {
  by_cid[key] = cs.shared_from_this();
  cs.cids.push_back(std::move(key));
}

void EndpointImpl::forget_cid(ConnState& cs, const std::string& key) {
  auto it = by_cid.find(key);
  if (it != by_cid.end() && it->second.get() == &cs) by_cid.erase(it);
  std::erase(cs.cids, key);
}

void EndpointImpl::read_into(ConnState& cs, const std::uint8_t* data, std::size_t len,
                             const sockaddr* from, socklen_t from_len) {
  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)), from_len},
      nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(cs.conn, &path, &pi, data, len, now_ts());
  if (rv != 0) on_conn_error(cs, rv);
}

void EndpointImpl::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to,
                                            socklen_t to_len) {
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = platform::codec::random_array<1>()[0];
  const auto n = ngtcp2_pkt_write_version_negotiation(sbuf.data(), sbuf.size(), unused, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_datagram(sbuf.data(), static_cast<std::size_t>(n), to, to_len);
}

void EndpointImpl::on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                               socklen_t from_len,
                               std::vector<std::shared_ptr<ConnState>>& touched) {
  if (!holds_header(data, len)) return;
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
  // Version 0 is a Version Negotiation packet (or a short header); every version but 1, the
  // drafts the library still knows included, is answered as unknown.
  const bool foreign = rv == NGTCP2_ERR_VERSION_NEGOTIATION ||
                       (rv == 0 && vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1);
  if (foreign) {
    // Only to datagrams big enough to be Initials, so this cannot amplify.
    if (listening && len >= 1200) send_version_negotiation(vc, from, from_len);
    return;
  }
  if (rv != 0) return;
  const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(dcid); it != by_cid.end()) {
    auto cs = it->second;
    read_into(*cs, data, len, from, from_len);
    // A batch mostly holds runs of one connection's datagrams.
    if (touched.empty() || touched.back() != cs) touched.push_back(std::move(cs));
    return;
  }
  if (auto c = closed_cids.find(dcid); c != closed_cids.end()) {
    if (Clock::now() < c->second->until) {
      send_datagram(c->second->packet.data(), c->second->packet.size(), from, from_len);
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
  admit_initial(hd, data, len, from, from_len, touched);
}

void EndpointImpl::start_receive() {
  socket.async_wait(
      udp::socket::wait_read,
      asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
        self->on_readable(ec);
      }));
}

std::size_t EndpointImpl::receive_batch() {
  auto& b = rbatch;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    b.iov[i].iov_base = b.slots.get() + i * kRecvSlot;
    b.iov[i].iov_len = kRecvSlot;
    auto& h = b.msgs[i].msg_hdr;
    h.msg_name = &b.from[i];
    h.msg_namelen = sizeof b.from[i];
    h.msg_iov = &b.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = b.control[i].bytes.data();
    h.msg_controllen = b.control[i].bytes.size();
    h.msg_flags = 0;
  }
  const int n =
      ::recvmmsg(socket.native_handle(), b.msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void EndpointImpl::on_readable(boost::system::error_code ec) {
  std::vector<std::shared_ptr<ConnState>> touched;
  {
    std::lock_guard lock(mu);
    if (shut || ec == asio::error::operation_aborted) return;
    for (std::size_t taken = 0; taken < kMaxDatagramsPerWake && !shut;) {
      const std::size_t n = receive_batch();
      for (std::size_t i = 0; i < n && !shut; ++i) {
        auto& h = rbatch.msgs[i].msg_hdr;
        const auto* data = static_cast<const std::uint8_t*>(rbatch.iov[i].iov_base);
        const std::size_t len = rbatch.msgs[i].msg_len;
        const auto* from = static_cast<const sockaddr*>(h.msg_name);
        if (len == 0) {
          on_datagram(data, 0, from, h.msg_namelen, touched);
          continue;
        }
        const std::size_t segment = segment_size(h, len);
        for (std::size_t at = 0; at < len && !shut; at += segment) {
          on_datagram(data + at, std::min(segment, len - at), from, h.msg_namelen, touched);
        }
      }
      taken += n;
      // Fewer than asked for: the socket was drained.
      if (n < kRecvBatch) break;
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& cs : touched) after_activity(*cs);
  }
  start_receive();
}

}  // namespace platform::quic
