#pragma once
// Text multiaddrs: the protocols peers exchange here, each value checked as it is read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_transport::multiaddr {

struct Component {
  std::string protocol;  // "ip4", "udp", "quic-v1", "p2p", "p2p-circuit", ...
  std::string value;     // empty for protocols without a value
  friend bool operator==(const Component&, const Component&) = default;
};

struct Multiaddr {
  std::vector<Component> components;
  std::string to_string() const;
};

// "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3..." -> components; the error text says why not.
std::expected<Multiaddr, std::string> parse(std::string_view text);

// A peer id's multihash bytes as base58btc text; the error names the fault in debug form.
std::expected<std::string, std::string> peer_id_from_bytes(std::span<const std::uint8_t> bytes);
// The multihash bytes of a peer id text; none when it is not one.
std::optional<std::vector<std::uint8_t>> peer_id_bytes(std::string_view text);

}  // namespace corvane_transport::multiaddr
