#pragma once
// Circuit relay v2 on the node's side: a reservation on a relay (with the hub's admission
// ticket, renewed before it runs out) through which peers reach this node, and circuit dials
// through a relay to a peer that holds such a reservation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_transport/error.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/relay_wire.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/quic/endpoint.hpp"

namespace corvane_transport::relay_client {

using boost::asio::awaitable;
using error::TransportError;
using libp2p_backend::Duration;
using libp2p_backend::Libp2pSession;
using libp2p_backend::RelayTicketSource;
using relay_wire::Bytes;
using relay_wire::CircuitLimits;
using relay_wire::Deadline;
using relay_wire::HandshakeBuf;
using relay_wire::ReservationTerms;

inline constexpr std::size_t kInboundCapacity = 16;
inline constexpr Duration kReserveWait = std::chrono::seconds(15);
inline constexpr Duration kStopHandshakeLimit = std::chrono::seconds(10);
// A finished STOP handshake waits this long for room in the inbound channel, then its session
// is dropped: a holder that stops accepting cannot pin circuits forever.
inline constexpr Duration kStopHandoffLimit = std::chrono::seconds(30);
// STOP handshakes (handshaking or waiting to hand over) one reservation runs at once; streams
// beyond it are dropped as they arrive.
inline constexpr std::size_t kMaxStopTasks = 64;

struct ReserveOptions {
  Duration handoff_limit = kStopHandoffLimit;
};

class RelayReservation;

// The relay-side steps of reserving: relay leg, admission, RESERVE, then the renewal task.
awaitable<std::expected<RelayReservation, TransportError>> reserve(
    const platform::crypto::Ed25519SigningKey& key, const multiaddr::Multiaddr& relay,
    RelayTicketSource tickets, Duration dial_timeout, boost::asio::any_io_executor executor,
    ReserveOptions options = {});

// One live reservation. Dropping it aborts the renewal task and closes the relay connection.
class RelayReservation {
 public:
  RelayReservation(RelayReservation&&) noexcept;
  RelayReservation& operator=(RelayReservation&&) noexcept;
  ~RelayReservation();

  // The relay's address in canonical text form.
  const std::string& relay() const { return relay_; }
  const std::string& local_peer() const { return local_peer_; }
  // "{relay}/p2p-circuit/p2p/{local peer}": where peers reach this node.
  std::string circuit_address() const;

  // False once the renewal task ended (relay gone, renewal refused); never true again.
  bool alive() const;
  ReservationTerms terms() const;
  CircuitLimits limits() const;

  // The next relayed session within `wait`; none at once when the reservation is not alive,
  // none when the wait passes or no more can come. One caller at a time.
  awaitable<std::optional<Libp2pSession>> accept(Duration wait);

  struct Shared;

  // Accepts this reservation's relayed sessions apart from the reservation itself, so that a
  // holder can wait for sessions without keeping the reservation locked away. It keeps the
  // reservation running while it is held; let it go when the reservation is replaced.
  class Acceptor {
   public:
    // The next relayed session; none at once when the reservation is not alive, none when no
    // more can come. One caller at a time, together with the reservation's own accept.
    awaitable<std::optional<Libp2pSession>> accept();

   private:
    friend class RelayReservation;
    explicit Acceptor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };
  Acceptor acceptor() const { return Acceptor(shared_); }

 private:
  friend awaitable<std::expected<RelayReservation, TransportError>> reserve(
      const platform::crypto::Ed25519SigningKey&, const multiaddr::Multiaddr&, RelayTicketSource,
      Duration, boost::asio::any_io_executor, ReserveOptions);
  RelayReservation() = default;

  std::string relay_;
  std::shared_ptr<Shared> shared_;
  std::string local_peer_;
};

// A circuit to `target` through the relay: the hop stream after the relay's STATUS and the
// bytes read past it. Make it a session with `Libp2pSession::relayed(stream, target, leftover)`.
struct CircuitStream {
  platform::quic::Stream stream;
  Bytes leftover;
};

awaitable<std::expected<CircuitStream, TransportError>> dial_circuit(
    Deadline deadline, const platform::crypto::Ed25519SigningKey& key, std::string_view relay,
    std::string_view target_peer_id, RelayTicketSource tickets,
    boost::asio::any_io_executor executor);
// On the process-wide shared run time.
awaitable<std::expected<CircuitStream, TransportError>> dial_circuit(
    Deadline deadline, const platform::crypto::Ed25519SigningKey& key, std::string_view relay,
    std::string_view target_peer_id, RelayTicketSource tickets);

// ---- the steps, shared by reserving and dialing

TransportError relay_err(std::string_view context, std::string_view detail);
std::uint64_t unix_now();
std::expected<std::string, TransportError> peer_id_suffix(const multiaddr::Multiaddr& addr);

awaitable<std::expected<platform::quic::Connection, TransportError>> dial_relay_leg(
    const platform::crypto::Ed25519SigningKey& key, const multiaddr::Multiaddr& relay,
    Deadline deadline, boost::asio::any_io_executor executor);
awaitable<std::expected<platform::quic::Stream, TransportError>> open_outbound_stream(
    platform::quic::Connection& connection, Deadline deadline);

// The dialer's side: header and proposal in one write. nullopt when agreed, else the reply.
awaitable<std::expected<std::optional<Bytes>, TransportError>> mss_dial(HandshakeBuf& buf,
                                                                        Deadline deadline,
                                                                        std::string_view protocol);
// The listener's side for exactly one protocol.
awaitable<std::expected<void, TransportError>> mss_listen(HandshakeBuf& buf, Deadline deadline,
                                                          std::string_view protocol);

awaitable<std::expected<std::pair<ReservationTerms, CircuitLimits>, TransportError>>
reserve_on_connection(platform::quic::Connection& connection, Deadline deadline);

// The admission deadline (unix seconds) of the ticket presented, 0 when unreadable; none when
// no ticket was presented.
awaitable<std::expected<std::optional<std::int64_t>, TransportError>> admission_pre_flight(
    platform::quic::Connection& connection, Deadline deadline, const RelayTicketSource& tickets);

Bytes encode_admission_present(std::span<const std::uint8_t> ticket);
std::expected<std::int32_t, TransportError> decode_admission_status(
    std::span<const std::uint8_t> message);
std::optional<std::int64_t> ticket_deadline_unix(std::string_view ticket);

// The node's side of one STOP stream the relay opened: the relayed session it leads to.
awaitable<std::expected<Libp2pSession, TransportError>> accept_stop(platform::quic::Stream stream,
                                                                    Deadline deadline);

// Seconds the renewal task sleeps with `left` seconds of reservation remaining.
std::uint64_t renewal_sleep_secs(std::uint64_t left);

}  // namespace corvane_transport::relay_client
