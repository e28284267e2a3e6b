/*
 * Carries framed peer messages over QUIC. Dialing and accepting both end in a Libp2pSession, which
 * sends each body behind a 4-byte big-endian length and reads frames back through one buffer.
 * Typed messages and plain JSON share the stream, so a frame of the kind the caller is not waiting
 * for is set aside in a bounded queue for a later call. A listener owns a driver coroutine that
 * takes incoming connections, runs each handshake as its own task and reports the outcomes through
 * a channel, which accept drains. Errors from the QUIC layer are turned into TransportError on the
 * way out.
 */
#include "corvane_transport/libp2p_backend.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <mutex>

#include "corvane_identity/installation.hpp"
#include "corvane_transport/message_texts.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/relay_client.hpp"
#include "corvane_transport/relay_texts.hpp"
#include "corvane_transport/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/codec/base58.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_transport::libp2p_backend {

namespace asio = boost::asio;
using error::invalid_data;
using error::IoError;
using platform::quic::Clock;
using platform::quic::QuicError;
using platform::quic::QuicErrorKind;

namespace {

Clock::time_point deadline_after(Duration timeout) {
  const auto now = Clock::now();
  // Adding a huge timeout to now would overflow and could land in the past, so anything that
  // reaches the end of the clock becomes time_point::max(), which in practice means no deadline.
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Both ends of waiting for a silent peer are the transport's time-out: the caller's deadline
// and the QUIC handshake time-out, whichever fires first.
TransportError from_quic(std::string_view context, const QuicError& e) {
  if (e.kind() == QuicErrorKind::TimedOut || e.kind() == QuicErrorKind::HandshakeTimedOut) {
    return TransportError::make<TransportError::Kind::Timeout>();
  }
  return invalid_data(context, e.detail());
}

using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, DriverEvent)>;
using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string to_peer_id(const platform::crypto::Ed25519PublicKey& key) {
  return corvane_identity::installation::peer_id_for(key);
}

// Same multihash code and digest: the decoded bytes are equal.
bool same_peer_id(std::string_view a, std::string_view b) {
  auto x = platform::codec::base58_decode(a);
  auto y = platform::codec::base58_decode(b);
  // Text that fails to decode on either side counts as no match, even if both strings are
  // identical.
  return x && y && *x == *y;
}

// "IP:port" or "[IPv6]:port", IP literals only.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:4001" the "]:" is found at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare IPv6 address has no clear border between host and port: "::1:4001" would split into
    // "::1" and "4001" but is also an address by itself. Such text is refused, and the bracket
    // form is required.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops quietly at the first character that is not a digit, so "80x" is caught only
  // by comparing `end` with the end of the text. Port 0 passes and lets the system choose a port
  // when binding.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p > 65535) {
    return std::nullopt;
  }
  boost::system::error_code aec;
  const bool v6 = !text.empty() && text.front() == '[';
  asio::ip::address addr;
  if (v6) {
    auto a6 = asio::ip::make_address_v6(std::string(host), aec);
    if (aec) return std::nullopt;
    addr = a6;
  } else {
    auto a4 = asio::ip::make_address_v4(std::string(host), aec);
    if (aec) return std::nullopt;
    addr = a4;
  }
  return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(p));
}

std::string quic_multiaddr(const asio::ip::address& ip, std::uint16_t port) {
  return fmt::format(texts::kListenTemplate, ip.is_v6() ? "ip6" : "ip4", ip.to_string(), port);
}

}  // namespace

std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // A failed query gives an empty list, not an error; listen_with then falls back to the bound
  // address itself.
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer has to be tested before
    // its family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id is kept because a link-local IPv6 address is ambiguous without the interface
      // it belongs to.
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  // Loopback first, so the first reported address is always reachable from this host.
  std::stable_partition(out.begin(), out.end(), [](const auto& a) { return a.is_loopback(); });
  return out;
}

platform::quic::Settings quic_settings() {
  platform::quic::Settings s;
  s.handshake_timeout = std::chrono::seconds(5);
  s.idle_timeout = std::chrono::milliseconds(10000);
  // This must stay below the idle time-out: at 5 s against 10 s, a quiet but living connection
  // sends something before either end gives it up.
  s.keep_alive = std::chrono::seconds(5);
  s.max_streams_bidi = 256;
  s.stream_window = 10'000'000;
  s.connection_window = 15'000'000;
  s.max_udp_payload = 1452;
  s.path_mtu_discovery = true;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Sessions

Libp2pSession Libp2pSession::dialed(platform::quic::Stream stream, std::string remote) {
  Libp2pSession s(Kind::Dialed, std::move(remote));
  s.stream_.emplace(std::move(stream));
  return s;
}

Libp2pSession Libp2pSession::inbound(platform::quic::Connection connection, std::string remote) {
  Libp2pSession s(Kind::Inbound, std::move(remote));
  // Only the connection is known at this point; stream_pin accepts the peer's stream when the
  // session is first used.
  s.connection_.emplace(std::move(connection));
  return s;
}

Libp2pSession Libp2pSession::relayed(platform::quic::Stream stream, std::string remote,
                                     std::vector<std::uint8_t> leftover) {
  Libp2pSession s(Kind::Relayed, std::move(remote));
  s.stream_.emplace(std::move(stream));
  // These bytes were already taken from the stream before the session existed. They go in first,
  // so that fill_until counts them and the first frame does not lose its beginning.
  s.read_buffer_ = std::move(leftover);
  return s;
}

awaitable<std::expected<platform::quic::Stream*, TransportError>> Libp2pSession::stream_pin(
    Duration timeout) {
  // The pointer handed out refers to the stream inside this session, so it must not be kept across
  // a move of the session.
  if (stream_) co_return &*stream_;
  if (!connection_)
    co_return std::unexpected(TransportError::make<TransportError::Kind::SessionClosed>());
  // In QUIC the accepting side usually learns of a stream only when the opener sends on it. An
  // inbound session that wants to send first therefore waits here until the dialer's first bytes
  // arrive or the timeout ends.
  auto s = co_await connection_->accept_stream(deadline_after(timeout));
  if (!s) co_return std::unexpected(from_quic(texts::kInboundStream, s.error()));
  stream_.emplace(std::move(*s));
  co_return &*stream_;
}

awaitable<std::expected<void, TransportError>> Libp2pSession::write_framed(
    std::span<const std::uint8_t> body, Duration timeout) {
  // Checked before anything is written, so an oversized body leaves the stream usable for the next
  // frame. It also keeps the cast to 32 bits below from losing part of the length.
  if (body.size() > kMaxFrameBody)
    co_return std::unexpected(TransportError::make<TransportError::Kind::FrameTooLarge>());
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  // Most significant byte first, as recv_frame reads it: a body of 300 bytes gets the prefix 0, 0,
  // 1, 44, since 1 * 256 + 44 = 300.
  frame.push_back(static_cast<std::uint8_t>(len >> 24));
  frame.push_back(static_cast<std::uint8_t>(len >> 16));
  frame.push_back(static_cast<std::uint8_t>(len >> 8));
  frame.push_back(static_cast<std::uint8_t>(len));
  frame.insert(frame.end(), body.begin(), body.end());
  auto stream = co_await stream_pin(timeout);
  if (!stream) co_return std::unexpected(stream.error());
  // Prefix and body go out in one write. Its deadline is computed afresh, so time spent waiting
  // for an inbound stream above does not shorten it.
  auto w = co_await (*stream)->write_all(frame, deadline_after(timeout));
  if (!w) {
    // Reads go through from_quic and report invalid data in a context; a failed write is reported
    // as an Other i/o error in the lower layer's own words, and only its time-out is singled out.
    if (w.error().kind() == QuicErrorKind::TimedOut)
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    co_return std::unexpected(TransportError::make<TransportError::Kind::Io>(
        IoError::make<IoError::Kind::Other>(w.error().detail())));
  }
  co_return std::expected<void, TransportError>{};
}

awaitable<std::expected<void, TransportError>> Libp2pSession::send(const WireMessage& message,
                                                                   Duration timeout) {
  std::string body;
  body.reserve(128);
  if (auto r = message.serialize(body); !r) {
    co_return std::unexpected(invalid_data(texts::kFrameEncode, r.error().to_string()));
  }
  co_return co_await write_framed(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), timeout);
}

std::optional<std::string> Libp2pSession::remote_address() const {
  // Only an inbound session holds the connection whose remote endpoint is read here; a dialed or
  // relayed one yields nullopt.
  if (kind_ != Kind::Inbound || !connection_) return std::nullopt;
  return connection_->remote_endpoint().address().to_string();
}

void Libp2pSession::set_liveness(std::optional<platform::quic::Liveness> liveness) {
  // The setting goes to the stream once there is one, and to the connection only while an inbound
  // session is still waiting for its stream.
  if (stream_) {
    stream_->set_liveness(liveness);
  } else if (connection_) {
    connection_->set_liveness(liveness);
  }
}

awaitable<std::expected<void, TransportError>> Libp2pSession::fill_frame_bytes(Duration timeout,
                                                                               std::size_t target) {
  // The target is a total that includes bytes already buffered. Nothing is consumed, so a
  // following recv_frame finds these bytes in place.
  co_return co_await fill_until(deadline_after(timeout), target);
}

// One deadline for the whole fill: a peer that trickles its bytes gets no fresh wait per read.
awaitable<std::expected<void, TransportError>> Libp2pSession::fill_until(
    Clock::time_point deadline, std::size_t target) {
  // Returns without touching the stream when enough is buffered. A read may also bring more than
  // the target; the surplus stays in the buffer as the start of the next frame.
  while (read_buffer_.size() < target) {
    const auto now = Clock::now();
    if (now >= deadline)
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    auto stream = co_await stream_pin(std::chrono::duration_cast<Duration>(deadline - now));
    if (!stream) co_return std::unexpected(stream.error());
    std::array<std::uint8_t, kReadChunk> chunk{};
    auto n = co_await (*stream)->read_some(chunk, deadline);
    if (!n) co_return std::unexpected(from_quic(texts::kStreamRead, n.error()));
    // Zero bytes mean the peer has ended its side. With an empty buffer that is an orderly close
    // between frames; with, say, 2 of the 4 prefix bytes buffered, a frame was cut short and the
    // data is invalid.
    if (*n == 0) {
      if (!read_buffer_.empty()) {
        co_return std::unexpected(invalid_data(texts::kStreamRead, texts::kEndedMidFrame));
      }
      co_return std::unexpected(TransportError::make<TransportError::Kind::SessionClosed>());
    }
    read_buffer_.insert(read_buffer_.end(), chunk.begin(),
                        chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return std::expected<void, TransportError>{};
}

awaitable<std::expected<PeerFrame, TransportError>> Libp2pSession::recv_frame(Duration timeout) {
  // The prefix and the body share the deadline.
  const auto deadline = deadline_after(timeout);
  // A time-out here or in the body leaves the bytes read so far in the buffer. Nothing is erased
  // until a frame is complete, so the next call resumes the same frame.
  if (auto r = co_await fill_until(deadline, 4); !r) co_return std::unexpected(r.error());
  const std::uint32_t len = (std::uint32_t{read_buffer_[0]} << 24) |
                            (std::uint32_t{read_buffer_[1]} << 16) |
                            (std::uint32_t{read_buffer_[2]} << 8) | std::uint32_t{read_buffer_[3]};
  // The length is tested before the body is read, so a peer cannot make the buffer grow to
  // whatever it announces. The prefix stays in the buffer and later calls fail the same way, since
  // without a valid length the start of the next frame is unknown.
  if (len == 0 || len > kMaxFrameBody) {
    co_return std::unexpected(invalid_data(texts::kFrameRejected, texts::kLengthOutOfRange));
  }
  if (auto r = co_await fill_until(deadline, std::size_t{len} + 4); !r) {
    co_return std::unexpected(r.error());
  }
  std::vector<std::uint8_t> body(read_buffer_.begin() + 4, read_buffer_.begin() + 4 + len);
  // Erased before decoding, so a frame that turns out to be neither kind is used up and the next
  // call starts at the frame after it.
  read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + 4 + len);
  // recv and recv_json charge this size against their pending limits. It describes the latest
  // frame only, so they use it before reading another one.
  last_body_ = len;
  // The typed reading is tried first and plain JSON is the fallback; the error returned at the end
  // is therefore the JSON parser's.
  if (auto m = WireMessage::read(body)) co_return PeerFrame(std::move(*m));
  auto v = platform::json::parse(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (v) co_return PeerFrame(std::move(*v));
  co_return std::unexpected(invalid_data(texts::kFrameDecode, v.error().to_string()));
}

namespace {

const message::Control* as_ping(const WireMessage& m) {
  const auto* c = std::get_if<message::Control>(&m.body);
  // The result points into `m`, so it lasts only as long as the message does. Any other message,
  // other control kinds included, gives null.
  return c && c->kind == message::texts::kPing ? c : nullptr;
}

}  // namespace

awaitable<std::expected<WireMessage, TransportError>> Libp2pSession::recv(Duration timeout) {
  const auto start = Clock::now();
  for (;;) {
    // Messages that recv_json set aside arrived earlier than anything still on the stream, so they
    // are handed out first, oldest at the front. This happens before the clock is checked and
    // works even with a timeout of zero.
    if (!pending_messages_.empty()) {
      auto kept = std::move(pending_messages_.front());
      pending_messages_.pop_front();
      pending_message_bytes_ -= kept.second;
      co_return std::move(kept.first);
    }
    const auto elapsed = Clock::now() - start;
    if (elapsed >= timeout)
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    const Duration remaining = timeout - std::chrono::duration_cast<Duration>(elapsed);
    auto frame = co_await recv_frame(remaining);
    if (!frame) co_return std::unexpected(frame.error());
    if (auto* m = std::get_if<WireMessage>(&*frame)) {
      // A ping is answered here and never reaches the caller. The pong carries the ping's nonce,
      // which is how measure_rtt on the other end recognises its answer.
      if (const auto* ping = as_ping(*m)) {
        const WireMessage pong{message::Control::pong(ping->nonce)};
        auto sent = co_await send(pong, remaining);
        if (!sent) co_return std::unexpected(sent.error());
        continue;
      }
      co_return std::move(*m);
    }
    // Both limits are checked before the value is kept. If the byte limit were 100 with 60
    // pending, a body of 40 would be kept and one of 41 refused. A refused frame has already left
    // the read buffer, so it is not delivered later.
    if (pending_json_.size() >= bound_.values || pending_json_bytes_ + last_body_ > bound_.bytes) {
      co_return std::unexpected(invalid_data(texts::kFrameRejected, texts::kTooManyJsonPending));
    }
    // The body size is stored beside the value so that recv_json can subtract exactly what was
    // added here.
    pending_json_.emplace_back(std::move(std::get<boost::json::value>(*frame)), last_body_);
    pending_json_bytes_ += last_body_;
  }
}

awaitable<std::expected<boost::json::value, TransportError>> Libp2pSession::recv_json(
    Duration timeout) {
  const auto start = Clock::now();
  for (;;) {
    // The mirror of recv: JSON set aside by an earlier recv comes first, and typed messages met on
    // the way are queued for recv.
    if (!pending_json_.empty()) {
      auto kept = std::move(pending_json_.front());
      pending_json_.pop_front();
      pending_json_bytes_ -= kept.second;
      co_return std::move(kept.first);
    }
    const auto elapsed = Clock::now() - start;
    if (elapsed >= timeout)
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    const Duration remaining = timeout - std::chrono::duration_cast<Duration>(elapsed);
    auto frame = co_await recv_frame(remaining);
    if (!frame) co_return std::unexpected(frame.error());
    if (auto* v = std::get_if<boost::json::value>(&*frame)) co_return std::move(*v);
    auto& m = std::get<WireMessage>(*frame);
    // Pings are answered even while only JSON is wanted. Queued instead, they would wait for the
    // next recv and spoil the peer's round-trip figures.
    if (const auto* ping = as_ping(m)) {
      const WireMessage pong{message::Control::pong(ping->nonce)};
      auto sent = co_await send(pong, remaining);
      if (!sent) co_return std::unexpected(sent.error());
      continue;
    }
    if (pending_messages_.size() >= bound_.values ||
        pending_message_bytes_ + last_body_ > bound_.bytes) {
      co_return std::unexpected(
          invalid_data(texts::kFrameRejected, texts::kTooManyMessagesPending));
    }
    pending_messages_.emplace_back(std::move(m), last_body_);
    pending_message_bytes_ += last_body_;
  }
}

awaitable<std::expected<PeerFrame, TransportError>> Libp2pSession::recv_any(Duration timeout) {
  // Typed messages are handed out before JSON values. Each queue keeps its own arrival order, but
  // the order between the two queues is not recorded.
  if (!pending_messages_.empty()) {
    auto kept = std::move(pending_messages_.front());
    pending_messages_.pop_front();
    pending_message_bytes_ -= kept.second;
    co_return PeerFrame(std::move(kept.first));
  }
  if (!pending_json_.empty()) {
    auto kept = std::move(pending_json_.front());
    pending_json_.pop_front();
    pending_json_bytes_ -= kept.second;
    co_return PeerFrame(std::move(kept.first));
  }
  const auto start = Clock::now();
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= timeout)
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    const Duration remaining = timeout - std::chrono::duration_cast<Duration>(elapsed);
    auto frame = co_await recv_frame(remaining);
    if (!frame) co_return std::unexpected(frame.error());
    // Either kind suits the caller, so nothing is set aside in this loop; only pings are filtered
    // out.
    if (const auto* m = std::get_if<WireMessage>(&*frame)) {
      if (const auto* ping = as_ping(*m)) {
        const WireMessage pong{message::Control::pong(ping->nonce)};
        auto sent = co_await send(pong, remaining);
        if (!sent) co_return std::unexpected(sent.error());
        continue;
      }
    }
    co_return std::move(*frame);
  }
}

awaitable<void> Libp2pSession::close_graceful(Duration timeout) {
  constexpr Duration kPin = std::chrono::milliseconds(500);
  // An inbound session may have no stream yet, and the short kPin wait keeps closing from hanging
  // on a peer that never opens one. finish ends only the sending side, so reading goes on below.
  if (auto s = co_await stream_pin(kPin)) (void)(*s)->finish();
  const auto deadline = deadline_after(timeout);
  std::array<std::uint8_t, 256> sink{};
  // Reads and discards until the peer ends its side, the stream fails or the deadline passes.
  // Dropping the session right after finish could cut off data still on its way to the peer.
  while (Clock::now() < deadline) {
    auto s = co_await stream_pin(kPin);
    if (!s) break;
    auto n = co_await (*s)->read_some(sink, deadline);
    if (!n || *n == 0) break;
  }
}

awaitable<std::expected<Stats, TransportError>> Libp2pSession::measure_rtt(std::size_t rounds,
                                                                           Duration timeout) {
  std::vector<std::chrono::nanoseconds> samples;
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto ping = message::Control::ping();
    const auto start = Clock::now();
    const WireMessage ping_message{ping};
    if (auto s = co_await send(ping_message, timeout); !s) {
      co_return std::unexpected(s.error());
    }
    // Waits for the pong with this ping's nonce, so a late answer to an earlier ping is not
    // counted. Other typed messages received here are dropped, while JSON is set aside by recv;
    // run this when no typed messages are expected. Each recv gets the full timeout again.
    for (;;) {
      auto m = co_await recv(timeout);
      if (!m) co_return std::unexpected(m.error());
      const auto* c = std::get_if<message::Control>(&m->body);
      if (c && c->kind == message::texts::kPong && c->nonce == ping.nonce) break;
    }
    samples.push_back(
        std::max(std::chrono::nanoseconds(0),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)));
  }
  co_return Stats::from_durations(samples);
}

// ---------------------------------------------------------------------------------------------
// Transport

struct Libp2pTransport::State {
  State(platform::crypto::Ed25519SigningKey k, asio::any_io_executor ex, std::string id,
        RelayTicketSource source)
      : key(std::move(k)),
        executor(std::move(ex)),
        peer_id(std::move(id)),
        ticket_source(std::move(source)) {}
  platform::crypto::Ed25519SigningKey key;
  asio::any_io_executor executor;
  std::string peer_id;
  mutable std::mutex ticket_source_lock;  // the relay ticket source lock
  RelayTicketSource ticket_source;
};

RelayTicketSource no_ticket_source() {
  // A callable that yields no ticket stands in for "no source", so users of the default can call
  // it without testing for null. The one instance is shared.
  static const RelayTicketSource none =
      std::make_shared<const std::function<std::optional<std::string>()>>(
          [] { return std::optional<std::string>(); });
  return none;
}

std::expected<Libp2pTransport, TransportError> Libp2pTransport::create(
    const platform::crypto::Ed25519SigningKey& key, asio::any_io_executor executor) {
  // Rebuilt from the secret, so the pair is exactly the installation's.
  auto pair = platform::crypto::Ed25519SigningKey::from_seed(key.seed());
  auto id = to_peer_id(pair.public_key());
  auto state =
      std::make_shared<State>(pair, std::move(executor), std::move(id), no_ticket_source());
  return Libp2pTransport(std::move(state));
}

std::expected<Libp2pTransport, TransportError> Libp2pTransport::create(
    const platform::crypto::Ed25519SigningKey& key) {
  return create(key, platform::async::Runtime::shared().executor());
}

const std::string& Libp2pTransport::peer_id() const {
  return state_->peer_id;
}

RelayTicketSource Libp2pTransport::relay_tickets() const {
  // The caller gets its own shared pointer, taken under the lock. A source replaced a moment later
  // stays alive for whoever is already using it.
  std::lock_guard lock(state_->ticket_source_lock);
  return state_->ticket_source;
}

void Libp2pTransport::set_relay_ticket_source(RelayTicketSource source) {
  std::lock_guard lock(state_->ticket_source_lock);
  state_->ticket_source = std::move(source);
}

// Shared between the listener, the driver and the handshake tasks, each holding its own reference,
// so a task that is still winding down after the listener is gone has valid state to use.
struct Libp2pListener::Events {
  explicit Events(asio::any_io_executor ex)
      : channel(ex, kDriverChannelCapacity), slots(ex, kDriverChannelCapacity) {}
  EventChannel channel;
  // One token per incoming connection taken from the endpoint and not yet handed out by
  // accept: the driver takes no more than the channel holds, so the endpoint's own pending
  // limit bounds the rest.
  SlotChannel slots;
  platform::async::JoinHandle<void> driver;
  // Handshake tasks and the driver run on different strands, and accept runs wherever its caller
  // does, so `failure` is read and written only under this lock.
  std::mutex failure_lock;
  std::optional<TransportError> failure;  // why the driver ended, if it failed
};

Libp2pListener::~Libp2pListener() {
  // Empty once ownership has passed to another listener; the driver then has to keep running for
  // the new owner.
  if (!events_) return;
  // Ends the driver at once, whatever it waits on; it drops the endpoint and its handshakes.
  events_->channel.close();
  if (events_->driver.valid()) events_->driver.abort();
}

namespace {

// One incoming connection's handshake; its outcome joins the events in the order handshakes end.
awaitable<void> run_handshake(platform::quic::Incoming incoming,
                              std::shared_ptr<Libp2pListener::Events> events) {
  // No deadline is given here; the 5 s handshake time-out in quic_settings limits the wait. A
  // failed handshake is sent on as an event too, so accept can report it and free its slot.
  auto conn = co_await incoming.handshake(Clock::time_point::max());
  DriverEvent event{std::move(conn), {}};
  auto [ec] = co_await events->channel.async_send(boost::system::error_code{}, std::move(event),
                                                  asio::as_tuple(asio::use_awaitable));
  (void)ec;  // closed: the listener is gone and so is the connection
}

awaitable<void> run_driver(platform::quic::Endpoint endpoint,
                           std::shared_ptr<Libp2pListener::Events> events,
                           std::vector<std::string> addresses, asio::any_io_executor executor) {
  // Events are built as named values: g++ 12 mishandles temporaries inside co_await.
  for (auto& a : addresses) {
    // Addresses go into the channel before any connection is taken, so the first event listen_with
    // sees is an address.
    DriverEvent event{std::nullopt, std::move(a)};
    auto [ec] = co_await events->channel.async_send(boost::system::error_code{}, std::move(event),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  // Handshakes still running when the driver ends are abandoned with it. One that fails other
  // than by being aborted ends the listener with its failure, as a failed endpoint does.
  platform::async::TaskSet handshakes(
      [events](std::string_view, const platform::async::JoinError& error) {
        {
          std::lock_guard lock(events->failure_lock);
          // Only the first failure is kept, since later ones may be mere consequences of it.
          if (!events->failure) events->failure = invalid_data(texts::kListen, error.detail());
        }
        events->channel.close();
      });
  for (;;) {
    // The slot is taken before the connection. When accept falls behind and the slots run out, the
    // driver stops here and leaves new connections in the endpoint instead of starting more
    // handshakes.
    auto [slot_ec] = co_await events->slots.async_send(boost::system::error_code{},
                                                       asio::as_tuple(asio::use_awaitable));
    if (slot_ec) co_return;
    auto incoming = co_await endpoint.next_incoming(Clock::time_point::max());
    if (!incoming) {
      {
        std::lock_guard lock(events->failure_lock);
        events->failure = invalid_data(texts::kListen, incoming.error().detail());
      }
      // The failure is stored before the channel closes. accept wakes on the close and reads it at
      // once; in the other order it could find nothing and report a plain SessionClosed.
      events->channel.close();
      co_return;
    }
    // Each handshake runs on a strand of its own, so a slow peer holds up neither the driver nor
    // the other handshakes.
    handshakes.adopt(texts::kTaskHandshake,
                     platform::async::spawn_on(asio::make_strand(executor),
                                               run_handshake(std::move(*incoming), events)));
  }
}

// The driver's task: a failure other than being aborted is kept for `accept` to report, and
// rethrown so the task's join reports it too.
awaitable<void> drive(platform::quic::Endpoint endpoint,
                      std::shared_ptr<Libp2pListener::Events> events,
                      std::vector<std::string> addresses, asio::any_io_executor executor) {
  try {
    co_await run_driver(std::move(endpoint), events, std::move(addresses), std::move(executor));
  } catch (const boost::system::system_error& e) {
    // Being aborted is the normal end when the listener is destroyed, so it is not recorded as a
    // failure; the channel is closed either way.
    if (e.code() != asio::error::operation_aborted) {
      std::lock_guard lock(events->failure_lock);
      events->failure = invalid_data(texts::kListen, e.what());
    }
    events->channel.close();
    throw;
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(events->failure_lock);
      events->failure = invalid_data(texts::kListen, e.what());
    }
    events->channel.close();
    throw;
  }
}

// The next event, or the timer's end. nullopt: timed out; error_code set: channel closed.
awaitable<std::optional<std::tuple<boost::system::error_code, DriverEvent>>> next_event(
    EventChannel& channel, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple turns errors into ordinary results. The || operator waits for the first branch that
  // succeeds, so without it a closed channel would count as a failed branch and the wait would
  // last until the timer ended.
  auto r = co_await (channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace

awaitable<std::expected<Libp2pListener, TransportError>> Libp2pTransport::listen_with(
    std::string_view bind, bool allow_non_loopback) {
  auto local = parse_socket_address(bind);
  if (!local)
    co_return std::unexpected(invalid_data(texts::kInvalidBindAddress, texts::kSocketAddrSyntax));
  const auto ip = local->address();
  const bool loopback =
      ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip.to_v6() == asio::ip::address_v6::loopback();
  if (!loopback && !allow_non_loopback)
    co_return std::unexpected(TransportError::make<TransportError::Kind::NonLoopbackBind>());
  if (auto m = multiaddr::parse(quic_multiaddr(ip, local->port())); !m) {
    co_return std::unexpected(invalid_data(texts::kMultiaddr, m.error().to_string()));
  }

  auto cert = platform::quic::Libp2pCertificate::generate(state_->key);
  if (!cert) co_return std::unexpected(invalid_data(texts::kListen, cert.error().detail()));
  auto endpoint =
      platform::quic::Endpoint::bind(state_->executor, *local, *cert, true, quic_settings());
  if (!endpoint) co_return std::unexpected(invalid_data(texts::kListen, endpoint.error().detail()));
  // Read back from the endpoint because a bind to port 0 gets its real port only now; the
  // addresses below must carry that one.
  const auto bound = endpoint->local_endpoint();

  std::vector<std::string> addresses;
  // A wildcard address is nothing a peer can dial, so it is replaced by the addresses of the
  // interfaces that are up. If none are found, the bound address is used, which guarantees at
  // least one entry for the wait below.
  if (ip.is_unspecified()) {
    for (const auto& a : interface_addresses(ip.is_v6())) {
      addresses.push_back(quic_multiaddr(a, bound.port()));
    }
  }
  if (addresses.empty()) addresses.push_back(quic_multiaddr(bound.address(), bound.port()));

  auto events = std::make_shared<Libp2pListener::Events>(state_->executor);
  // The listener (made below) owns the driver; until then a failed listen ends it here.
  Libp2pListener listener(events, {});
  events->driver = platform::async::spawn_on(
      asio::make_strand(state_->executor),
      drive(std::move(*endpoint), events, std::move(addresses), state_->executor));

  constexpr auto kFirstAddressWait = std::chrono::seconds(10);
  for (;;) {
    auto ev = co_await next_event(events->channel, Clock::now() + kFirstAddressWait);
    if (!ev) co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    auto& [ec, event] = *ev;
    if (ec) co_return std::unexpected(TransportError::make<TransportError::Kind::SessionClosed>());
    if (event.handshake) {
      (void)events->slots.try_receive([](boost::system::error_code) {});
      continue;  // abandoned: dropping it closes the connection
    }
    // Only the first address is kept. With several interfaces the others stay in the channel, and
    // accept skips them.
    listener.listen_addr_ = std::move(event.new_address);
    co_return std::move(listener);
  }
}

awaitable<std::expected<Libp2pSession, TransportError>> Libp2pListener::accept(Duration timeout) {
  // Fixed once for the whole loop, so skipped address events do not lengthen the caller's wait.
  const auto deadline = deadline_after(timeout);
  for (;;) {
    auto ev = co_await next_event(events_->channel, deadline);
    if (!ev) co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    auto& [ec, event] = *ev;
    // The channel is closed: report why the driver ended if it left a reason, otherwise a plain
    // SessionClosed.
    if (ec) {
      std::lock_guard lock(events_->failure_lock);
      co_return std::unexpected(
          events_->failure.value_or(TransportError::make<TransportError::Kind::SessionClosed>()));
    }
    // Address events took no slot, so they are passed over before the slot is given back below.
    // Releasing one for them would let the driver start more handshakes than intended.
    if (!event.handshake) continue;
    (void)events_->slots.try_receive([](boost::system::error_code) {});
    auto& conn = *event.handshake;
    // A failed handshake is returned as this call's error, but the channel stays open and the
    // caller can accept again.
    if (!conn) co_return std::unexpected(from_quic(texts::kAccept, conn.error()));
    auto remote = to_peer_id(conn->peer_key());
    co_return Libp2pSession::inbound(std::move(*conn), std::move(remote));
  }
}

awaitable<std::expected<Libp2pSession, TransportError>> Libp2pTransport::dial(
    std::string_view address, std::string_view expected_peer_id, Duration timeout) {
  auto addr = multiaddr::parse(address);
  if (!addr)
    co_return std::unexpected(invalid_data(texts::kInvalidDialMultiaddr, addr.error().to_string()));
  // /ip4|ip6/<ip>/udp/<port>/quic-v1, optionally followed by /p2p/<id>.
  const auto& c = addr->components;
  const bool shape = (c.size() == 3 || (c.size() == 4 && c[3].protocol == "p2p")) &&
                     (c[0].protocol == "ip4" || c[0].protocol == "ip6") && c[1].protocol == "udp" &&
                     c[2].protocol == "quic-v1";
  if (!shape) {
    co_return std::unexpected(
        invalid_data(texts::kDial, fmt::format(texts::kUnsupportedDialAddress, address)));
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(c[0].value, ec);
  if (ec) co_return std::unexpected(invalid_data(texts::kDial, ec.message()));
  const asio::ip::udp::endpoint remote(ip, static_cast<std::uint16_t>(std::stoul(c[1].value)));

  auto cert = platform::quic::Libp2pCertificate::generate(state_->key);
  if (!cert) co_return std::unexpected(invalid_data(texts::kDial, cert.error().detail()));
  // Port 0 lets the system pick the local port, and the family has to match the remote address for
  // the socket to reach it.
  const asio::ip::udp::endpoint local(ip.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  auto endpoint =
      platform::quic::Endpoint::bind(state_->executor, local, *cert, false, quic_settings());
  if (!endpoint) co_return std::unexpected(invalid_data(texts::kDial, endpoint.error().detail()));

  auto conn = co_await endpoint->connect(remote, deadline_after(timeout));
  if (!conn) co_return std::unexpected(from_quic(texts::kDial, conn.error()));
  // The id derived from the key of the connected peer is compared with expected_peer_id. That
  // argument decides, not the /p2p part of the address, whose value is not read here. On a
  // mismatch no stream is opened and the connection is closed.
  if (!same_peer_id(to_peer_id(conn->peer_key()), expected_peer_id)) {
    conn->close();
    co_return std::unexpected(
        TransportError::make<TransportError::Kind::Handshake>(std::string(texts::kPeerIdMismatch)));
  }
  // The deadline is computed again, so connecting and opening the stream may each take up to the
  // full timeout.
  auto stream = co_await conn->open_stream(deadline_after(timeout));
  if (!stream) co_return std::unexpected(from_quic(texts::kStreamOpen, stream.error()));
  co_return Libp2pSession::dialed(std::move(*stream), std::string(expected_peer_id));
}

awaitable<std::expected<relay_client::RelayReservation, TransportError>>
Libp2pTransport::reserve_relay(std::string_view relay_addr, Duration dial_timeout) {
  auto addr = multiaddr::parse(relay_addr);
  if (!addr) {
    co_return std::unexpected(invalid_data(relay_texts::kInvalidRelayAddr, addr.error().to_string()));
  }
  // The ticket source is fetched now, so a source set later applies to the next reservation and
  // not to this one.
  co_return co_await relay_client::reserve(state_->key, *addr, relay_tickets(), dial_timeout,
                                           state_->executor);
}

// ---------------------------------------------------------------------------------------------
// Candidates

std::expected<Candidate, TransportError> classify_candidate(std::string_view text) {
  auto addr = multiaddr::parse(text);
  if (!addr)
    return std::unexpected(invalid_data(texts::kInvalidCandidate, addr.error().to_string()));
  auto components = addr->components;
  std::optional<std::string> target;
  const auto n = components.size();
  if (n >= 2 && components[n - 1].protocol == "p2p" &&
      components[n - 2].protocol == "p2p-circuit") {
    target = components[n - 1].value;
    components.pop_back();
  }
  if (components.back().protocol == "p2p-circuit") {
    // The relay's own id must stand right before p2p-circuit. The size is tested first, because
    // with one component size() - 2 would wrap around to a huge index.
    if (components.size() < 2 || components[components.size() - 2].protocol != "p2p") {
      return std::unexpected(invalid_data(texts::kInvalidCircuit, texts::kCircuitNeedsRelay));
    }
    components.pop_back();
    // With p2p-circuit removed, the rest is the relay's address, ending in /p2p/R in the example
    // above. The target stays empty if the text ended at p2p-circuit.
    return Candidate{Candidate::Circuit{multiaddr::Multiaddr{components}.to_string(), target}};
  }
  // A direct candidate keeps its text exactly as given, including a /p2p id at its end.
  return Candidate{Candidate::Direct{std::string(text)}};
}

void record_failed_attempt(std::vector<DialAttempt>& attempts, std::string_view candidate,
                           std::string_view path, const TransportError& error) {
  // The error is stored as display text, so its kind can no longer be queried from the attempt.
  // Entries keep the order in which the failures were recorded.
  attempts.push_back(DialAttempt{std::string(candidate), std::string(path), error.to_string()});
}

}  // namespace corvane_transport::libp2p_backend
