// QUIC v1 endpoints over UDP with libp2p TLS, driven by an Asio io_context.
//
// One endpoint owns one UDP socket and any number of connections; all QUIC state of an endpoint
// sits behind one mutex and its socket and timers run on one strand, so callers may use
// connections and streams from any thread of the io_context. Waits take an absolute deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/crypto/ed25519.hpp"
#include "platform/quic/error.hpp"
#include "platform/quic/libp2p_tls.hpp"

namespace platform::quic {

using Clock = std::chrono::steady_clock;
using boost::asio::awaitable;
using boost::asio::ip::udp;

struct Settings {
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds idle_timeout = std::chrono::milliseconds(10000);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(5);
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t stream_window = 10'000'000;
  std::uint64_t connection_window = 15'000'000;
  // Path MTU discovery probes up to this UDP payload size (the library's own upper bound).
  std::size_t max_udp_payload = 1452;
  bool path_mtu_discovery = true;
  // Bytes a stream holds that the peer has not acknowledged yet; writes wait beyond this.
  std::size_t stream_send_buffer = 1 << 20;
  // Connections of one endpoint, all states together; Initials beyond it are dropped.
  std::size_t max_connections = 1024;
  // Incoming connections not yet taken by next_incoming; Initials beyond it are dropped, so
  // the peer retransmits and effectively waits.
  std::size_t max_pending_incoming = 64;
  // Address validation of listeners. Once this many incoming handshakes are under way, an
  // Initial without a valid Retry token gets a Retry instead of connection state (0: always).
  std::size_t retry_from_pending = 8;
  // Handshakes under way from one address (an IPv4 address, an IPv6 /64): those not validated
  // by a Retry token, beyond which its Initials get a Retry, and all, beyond which they are
  // dropped.
  std::size_t max_unvalidated_per_address = 4;
  std::size_t max_pending_per_address = 8;
  // An incoming handshake whose peer sent nothing under the handshake keys this long after its
  // first Initial is given up; the handshake time-out above still bounds the rest.
  std::chrono::nanoseconds handshake_progress_timeout = std::chrono::seconds(2);
  // How long a Retry token stays valid.
  std::chrono::nanoseconds retry_token_lifetime = std::chrono::seconds(5);
  // Peer-opened streams of one connection not yet taken by accept_stream; more are reset.
  std::size_t max_pending_streams = 256;
  // How long a released connection may keep sending its buffered stream data before closing.
  std::chrono::nanoseconds linger = std::chrono::seconds(3);
};

// A watch on a connection's peer: PINGs at `keep_alive`, and the connection fails once the peer
// has acknowledged nothing for `silence` while something waited for its acknowledgement. For
// noticing a dead peer in seconds where the idle time-out would take tens of them.
struct Liveness {
  std::chrono::nanoseconds keep_alive;
  std::chrono::nanoseconds silence;
};

struct ConnHandle;
struct StreamHandle;
struct EndpointHolder;

class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamHandle> h) : h_(std::move(h)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  // Dropping a stream finishes its sending direction (after the buffered bytes) and stops
  // reading.
  ~Stream();

  std::int64_t id() const;
  // Up to out.size() bytes; 0 once the peer finished its direction and every byte was read.
  awaitable<std::expected<std::size_t, QuicError>> read_some(std::span<std::uint8_t> out,
                                                             Clock::time_point deadline);
  // Returns once every byte is queued; waits while the stream's send buffer is full.
  awaitable<std::expected<void, QuicError>> write_all(std::span<const std::uint8_t> data,
                                                      Clock::time_point deadline);
  // Ends the sending direction after the bytes already written.
  std::expected<void, QuicError> finish();
  // Watches the stream's connection (see Liveness); none goes back to the endpoint's settings.
  void set_liveness(std::optional<Liveness> liveness);

 private:
  std::shared_ptr<StreamHandle> h_;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnHandle> h) : h_(std::move(h)) {}

  // The Ed25519 host key the peer's libp2p certificate authenticated.
  const platform::crypto::Ed25519PublicKey& peer_key() const;
  udp::endpoint remote_endpoint() const;
  awaitable<std::expected<Stream, QuicError>> open_stream(Clock::time_point deadline);
  awaitable<std::expected<Stream, QuicError>> accept_stream(Clock::time_point deadline);
  // Closes at once (application error 0), discarding unsent data.
  void close();
  // The smoothed round-trip time the QUIC layer measured.
  std::chrono::nanoseconds smoothed_rtt() const;
  // Watches the peer (see Liveness); none goes back to the endpoint's settings.
  void set_liveness(std::optional<Liveness> liveness);

 private:
  std::shared_ptr<ConnHandle> h_;
};

// An incoming connection whose handshake runs in the background. Dropping it abandons the
// connection.
class Incoming {
 public:
  explicit Incoming(std::shared_ptr<ConnHandle> h) : h_(std::move(h)) {}
  awaitable<std::expected<Connection, QuicError>> handshake(Clock::time_point deadline);

 private:
  std::shared_ptr<ConnHandle> h_;
};

// What a listener's address validation is doing, for tests and benches.
struct AcceptStats {
  std::size_t pending_handshakes = 0;  // incoming handshakes under way now
  std::size_t peak_pending_handshakes = 0;
  std::size_t peak_pending_from_one_address = 0;
  std::size_t peak_unvalidated_from_one_address = 0;
  std::uint64_t retries_sent = 0;
  std::uint64_t validated_handshakes = 0;  // started from an Initial with a valid Retry token
  std::uint64_t tokens_refused = 0;
  std::uint64_t given_up_without_progress = 0;
};

class Endpoint {
 public:
  // Binds a UDP socket. `accept_incoming` makes it a listener; a dialing endpoint ignores
  // connection attempts.
  static std::expected<Endpoint, QuicError> bind(boost::asio::any_io_executor executor,
                                                 const udp::endpoint& local,
                                                 Libp2pCertificate certificate,
                                                 bool accept_incoming, Settings settings = {});

  udp::endpoint local_endpoint() const;
  // The next connection attempt (listeners only).
  awaitable<std::expected<Incoming, QuicError>> next_incoming(Clock::time_point deadline);
  // Dials and waits until the handshake is confirmed (both certificates accepted).
  awaitable<std::expected<Connection, QuicError>> connect(const udp::endpoint& remote,
                                                          Clock::time_point deadline);
  AcceptStats accept_stats() const;

 private:
  explicit Endpoint(std::shared_ptr<EndpointHolder> h) : h_(std::move(h)) {}
  std::shared_ptr<EndpointHolder> h_;
};

}  // namespace platform::quic
