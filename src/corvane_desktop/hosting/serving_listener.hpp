#pragma once
// The QUIC serving listener of a hosting session and the list of addresses the node advertises:
// the listener's address first and, while a relay reservation is alive, the circuit address.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/watch.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::hosting {

// The addresses peers are told to reach this node on, in advertising order.
using AdvertisedSender = platform::async::WatchSender<std::vector<std::string>>;
using AdvertisedReceiver = platform::async::WatchReceiver<std::vector<std::string>>;

// The outcome of opening the serving listener.
struct ListenerBind {
  // The listener is up; whoever holds the value owns the listener.
  struct Bound {
    std::string addr;  // the advertised listener address
    corvane_transport::libp2p_backend::Libp2pListener listener;
  };
  // Swarm pairing is off; no socket was opened.
  struct PairingOff {};
  // The listener could not be started.
  struct Failed {
    std::string error;
  };
  std::variant<Bound, PairingOff, Failed> value;
};

// Opens the listener on every IPv4 interface at a free UDP port for the installation's identity
// (loaded from `data_dir` on first use) and works out its advertised address. Every outcome is
// a ListenerBind. `probe_target` is the public IPv4 "ip:port" whose route picks the outbound
// address; no packet is sent to it.
boost::asio::awaitable<ListenerBind> bind_serving_listener(
    std::filesystem::path data_dir, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    bool allow_swarm_pairing, common::IdentityCache& identity = common::identity_cache(),
    std::string probe_target = {});

// Publishes [listener_addr] or [listener_addr, circuit_addr]; a list equal to the current one
// is not published and wakes no reader.
void set_advertised_addrs(AdvertisedSender& advertised, const std::string& listener_addr,
                          const std::optional<std::string>& circuit_addr);

// The local IPv4 address a UDP socket connected to `target` ("ip:port") would send from, as
// text; "0.0.0.0" when the socket cannot be opened or connected, or there is no route.
std::string outbound_ipv4(std::string_view target);

// `listen_addr` with every "/0.0.0.0/" component replaced by the outbound IP.
std::string advertised_listener_addr(std::string_view listen_addr, std::string_view ip);

// The IPv4 address peers on other machines should dial, from this machine's interface addresses
// (any order, any family): the outbound probe's address when it found one, else the first IPv4
// interface address that is neither loopback nor unspecified; none on a loopback-only machine.
std::optional<std::string> reachable_ipv4(std::span<const boost::asio::ip::address> interfaces,
                                          std::string_view outbound_ip);

// The advertised form of the address the listener reported for its wildcard bind: the wildcard
// filled with the outbound IP, and a loopback address (which no other machine can dial) replaced
// by the reachable address when the machine has one. Any other reported address stays as it is.
std::string advertised_address(std::string_view reported, std::string_view outbound_ip,
                               std::span<const boost::asio::ip::address> interfaces);

}  // namespace corvane_desktop::hosting
