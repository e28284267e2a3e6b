#pragma once
// The node's QUIC presence: transport identity, listener, direct dials, candidate addresses and
// the framed peer sessions that run over one bidirectional stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_transport/error.hpp"
#include "corvane_transport/message.hpp"
#include "corvane_transport/transport.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/quic/endpoint.hpp"

namespace corvane_transport::relay_client {
class RelayReservation;
}

namespace corvane_transport::libp2p_backend {

using boost::asio::awaitable;
using error::TransportError;
using message::WireMessage;
using transport::Stats;
using Duration = std::chrono::nanoseconds;

inline constexpr std::size_t kMaxFrameBody = 262144;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kDriverChannelCapacity = 16;
// Values kept for the other kind of receive; a peer that floods one kind while only the
// other is read is cut off here instead of growing memory. An owner that reads only one kind
// sets a tighter bound (`bound_pending`).
inline constexpr std::size_t kMaxPending = 1024;
inline constexpr std::size_t kMaxPendingBytes = kMaxPending * kMaxFrameBody;

// How many values, and how many body bytes in all, each pending queue may hold.
struct PendingBound {
  std::size_t values = kMaxPending;
  std::size_t bytes = kMaxPendingBytes;
};

// The QUIC settings every connection of the node uses.
platform::quic::Settings quic_settings();

using PeerFrame = std::variant<WireMessage, boost::json::value>;

class Libp2pSession {
 public:
  enum class Kind { Dialed, Inbound, Relayed };

  static Libp2pSession dialed(platform::quic::Stream stream, std::string remote);
  static Libp2pSession inbound(platform::quic::Connection connection, std::string remote);
  static Libp2pSession relayed(platform::quic::Stream stream, std::string remote,
                               std::vector<std::uint8_t> leftover);

  Libp2pSession(Libp2pSession&&) noexcept = default;
  Libp2pSession& operator=(Libp2pSession&&) noexcept = default;

  Kind kind() const { return kind_; }
  const std::string& remote() const { return remote_; }
  // Whether `remote` is a key the far end proved. A relayed session's remote is only what the
  // relay named, so nothing may be granted on it as on an authenticated peer.
  bool authenticated() const { return kind_ != Kind::Relayed; }
  // The IP address an inbound session's connection comes from; none for the other kinds (a
  // relayed session comes from its relay, a dialed one goes where we dialed).
  std::optional<std::string> remote_address() const;

  // Bounds the queue of values `recv` keeps for `recv_json`, and the other way round; a frame
  // over it fails the receive as a flood.
  void bound_pending(PendingBound bound) { bound_ = bound; }
  // Watches the peer while something is owed (see platform::quic::Liveness); none goes back
  // to the ordinary keep-alive. A relayed session watches its relay connection.
  void set_liveness(std::optional<platform::quic::Liveness> liveness);

  awaitable<std::expected<void, TransportError>> send(const WireMessage& message, Duration timeout);
  awaitable<std::expected<void, TransportError>> write_framed(std::span<const std::uint8_t> body,
                                                              Duration timeout);
  awaitable<std::expected<WireMessage, TransportError>> recv(Duration timeout);
  awaitable<std::expected<boost::json::value, TransportError>> recv_json(Duration timeout);
  // The next frame of either kind: a typed one queued by recv_json first, then a free JSON one
  // queued by recv, then whichever the peer sends next. Pings are answered inside.
  awaitable<std::expected<PeerFrame, TransportError>> recv_any(Duration timeout);
  awaitable<std::expected<PeerFrame, TransportError>> recv_frame(Duration timeout);
  // Reads until the buffer holds `target` bytes; the time-out bounds the whole fill.
  awaitable<std::expected<void, TransportError>> fill_frame_bytes(Duration timeout,
                                                                  std::size_t target);
  awaitable<std::expected<platform::quic::Stream*, TransportError>> stream_pin(Duration timeout);
  // Finishes our direction and drains the peer's for at most `timeout`; never fails.
  awaitable<void> close_graceful(Duration timeout);
  awaitable<std::expected<Stats, TransportError>> measure_rtt(std::size_t rounds, Duration timeout);

 private:
  Libp2pSession(Kind kind, std::string remote) : kind_(kind), remote_(std::move(remote)) {}
  awaitable<std::expected<void, TransportError>> fill_until(platform::quic::Clock::time_point deadline,
                                                            std::size_t target);

  Kind kind_;
  std::optional<platform::quic::Connection> connection_;  // inbound sessions
  std::optional<platform::quic::Stream> stream_;
  // Each kept value with the body length it came in.
  std::deque<std::pair<WireMessage, std::size_t>> pending_messages_;
  std::deque<std::pair<boost::json::value, std::size_t>> pending_json_;
  std::size_t pending_message_bytes_ = 0;
  std::size_t pending_json_bytes_ = 0;
  std::size_t last_body_ = 0;  // body length of the frame recv_frame returned last
  PendingBound bound_;
  std::vector<std::uint8_t> read_buffer_;
  std::string remote_;
};

// A shared, thread-safe callable giving the current relay admission ticket, if any.
using RelayTicketSource = std::shared_ptr<const std::function<std::optional<std::string>()>>;
RelayTicketSource no_ticket_source();

class Libp2pListener;

// The addresses a listener bound to an unspecified address serves: those of the host's
// interfaces that are up, of one family (IPv6 when `v6`), loopback first.
std::vector<boost::asio::ip::address> interface_addresses(bool v6);

class Libp2pTransport {
 public:
  // Keeps the node's key pair; connections run on `executor` (the shared run time).
  static std::expected<Libp2pTransport, TransportError> create(
      const platform::crypto::Ed25519SigningKey& key, boost::asio::any_io_executor executor);
  // On the process-wide shared run time.
  static std::expected<Libp2pTransport, TransportError> create(
      const platform::crypto::Ed25519SigningKey& key);

  const std::string& peer_id() const;
  RelayTicketSource relay_tickets() const;
  void set_relay_ticket_source(RelayTicketSource source);

  awaitable<std::expected<Libp2pListener, TransportError>> listen_with(std::string_view bind,
                                                                       bool allow_non_loopback);
  awaitable<std::expected<Libp2pSession, TransportError>> dial(std::string_view address,
                                                               std::string_view expected_peer_id,
                                                               Duration timeout);
  // A reservation on the relay at `relay_addr` (ending in /p2p/<relay id>) with the current
  // ticket source; include corvane_transport/relay_client.hpp to use it.
  awaitable<std::expected<relay_client::RelayReservation, TransportError>> reserve_relay(
      std::string_view relay_addr, Duration dial_timeout);

  struct State;

 private:
  explicit Libp2pTransport(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

struct DriverEvent {
  // Set: an incoming connection whose handshake ended, established or refused.
  std::optional<std::expected<platform::quic::Connection, platform::quic::QuicError>> handshake;
  std::string new_address;  // otherwise: a listen address
};

class Libp2pListener {
 public:
  Libp2pListener(Libp2pListener&&) noexcept = default;
  Libp2pListener& operator=(Libp2pListener&&) noexcept = default;
  ~Libp2pListener();

  const std::string& listen_addr() const { return listen_addr_; }
  awaitable<std::expected<Libp2pSession, TransportError>> accept(Duration timeout);

  struct Events;

 private:
  friend class Libp2pTransport;
  Libp2pListener(std::shared_ptr<Events> events, std::string addr)
      : events_(std::move(events)), listen_addr_(std::move(addr)) {}
  std::shared_ptr<Events> events_;
  std::string listen_addr_;
};

struct Candidate {
  struct Direct {
    std::string address;
  };
  struct Circuit {
    std::string relay;  // ends with the relay's /p2p/ component
    std::optional<std::string> target;
  };
  std::variant<Direct, Circuit> value;
};

std::expected<Candidate, TransportError> classify_candidate(std::string_view text);

// One failed dial candidate.
struct DialAttempt {
  std::string candidate;
  std::string path;  // "unparsed", "direct" or "relay"
  std::string error;
  friend bool operator==(const DialAttempt&, const DialAttempt&) = default;
};

// Appends the failed attempt; the error stays the dial's last error with the caller.
void record_failed_attempt(std::vector<DialAttempt>& attempts, std::string_view candidate,
                           std::string_view path, const TransportError& error);

}  // namespace corvane_transport::libp2p_backend
