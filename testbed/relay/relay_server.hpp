#pragma once
// The testbed relay: a circuit relay v2 server on the project's own QUIC layer. It checks the
// hub's relay admission tickets on "/cvp/relay-ticket/1", grants reservations (RESERVE) with an
// expiry and its address, connects a dialer to a reserved peer (HOP CONNECT, then STOP on that
// peer's connection) and pipes the bytes both ways with back-pressure. Limits and failure
// modes are chosen by the options.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::relay {

struct RelayFaults {
  std::optional<std::uint32_t> refuse_tickets;       // admission answered with this code
  bool no_ticket_protocol = false;                   // "na" to the ticket protocol
  bool malformed_status = false;                     // admission and hop STATUS without a code
  std::optional<std::uint32_t> refuse_reservations;  // RESERVE answered with this code
  bool expired_reservation = false;                  // reservations that expire as granted
  std::optional<std::uint64_t> drop_after;           // circuits cut after this many bytes
  bool stall = false;                                // streams taken and never answered
  bool wrong_key = false;  // the address names another peer id than the TLS key proves

  // The flag form, one at a time: "refuse-tickets=CODE", "no-ticket-protocol",
  // "malformed-status", "refuse-reservations=CODE", "expired-reservation", "drop-after=N",
  // "stall", "wrong-key".
  std::expected<void, std::string> apply_flag(std::string_view flag);
};

struct RelayOptions {
  std::uint16_t port = 0;               // UDP on 127.0.0.1; 0: any free port
  std::array<std::uint8_t, 32> seed{};  // the relay's key; all zero: a fresh random one
  // The hub key tickets must be signed with (32 bytes); absent: every ticket is refused.
  std::optional<std::array<std::uint8_t, 32>> hub_key;
  // RESERVE only from a connection whose ticket was admitted and has not lapsed.
  bool require_ticket = false;
  std::chrono::seconds reservation_ttl{3600};
  std::size_t max_reservations = 128;  // beyond: resource_limit_exceeded
  std::size_t max_circuits = 256;      // open at once; beyond: resource_limit_exceeded
  // Announced as the circuits' data limit and enforced in each direction; 0: none.
  std::uint64_t max_circuit_bytes = 0;
  RelayFaults faults;
};

struct RelayCounts {
  std::uint64_t tickets_presented = 0;
  std::uint64_t tickets_admitted = 0;
  std::uint64_t reservations_granted = 0;  // renewals included
  std::uint64_t reservations_refused = 0;
  std::uint64_t circuits_opened = 0;
  std::uint64_t circuits_open = 0;
  std::uint64_t reservations_active = 0;
};

class RelayServer {
 public:
  static std::expected<std::unique_ptr<RelayServer>, std::string> start(
      boost::asio::any_io_executor executor, RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // "/ip4/127.0.0.1/udp/PORT/quic-v1/p2p/ID": what nodes reserve on and dial through.
  std::string multiaddr() const;
  std::string peer_id() const;
  std::uint16_t port() const;
  RelayCounts counts() const;
  // Closes every connection at once and stops listening.
  void stop();

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A multiaddr in its byte form (ip4, ip6, udp, quic-v1, p2p).
std::expected<std::vector<std::uint8_t>, std::string> multiaddr_bytes(std::string_view text);

}  // namespace testbed::relay
