#pragma once
// Text multiaddrs: the protocols peers exchange here, each value checked as it is read.

#include <expected>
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

}  // namespace corvane_transport::multiaddr
