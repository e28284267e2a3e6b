#pragma once
// Text multiaddrs: the protocols peers exchange here, each value checked as it is read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_transport/texts.hpp"
#include "platform/error/error.hpp"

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

// Why a text is no multiaddr: the protocol name (the detail) and the value as given, where they
// matter.
struct MultiaddrErrorSpec {
  enum class Kind : std::uint8_t { Malformed, UnknownProtocol, MissingValue, InvalidValue };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Malformed, texts::kInvalidMultiaddr},
      {Kind::UnknownProtocol, texts::kUnknownProtocol},
      {Kind::MissingValue, texts::kMissingValue},
      {Kind::InvalidValue, texts::kInvalidValue},
  };
  static constexpr Kind detail_kinds[] = {Kind::UnknownProtocol, Kind::MissingValue,
                                          Kind::InvalidValue};
};
using MultiaddrError = platform::error::Error<MultiaddrErrorSpec>;

// "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3..." -> components, or why not.
std::expected<Multiaddr, MultiaddrError> parse(std::string_view text);

// Why bytes are no peer id multihash: a size or a hash code this node does not read (the
// detail), shown in debug form: "InvalidSize(3)".
struct PeerIdErrorSpec {
  enum class Kind : std::uint8_t { InvalidSize, UnsupportedCode };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidSize, texts::kPeerIdInvalidSize},
      {Kind::UnsupportedCode, texts::kPeerIdUnsupportedCode},
  };
  static constexpr Kind detail_kinds[] = {Kind::InvalidSize, Kind::UnsupportedCode};
  using Detail = std::size_t;
};
using PeerIdError = platform::error::Error<PeerIdErrorSpec>;

// A peer id's multihash bytes as base58btc text, or why they are none.
std::expected<std::string, PeerIdError> peer_id_from_bytes(std::span<const std::uint8_t> bytes);
// The multihash bytes of a peer id text; none when it is not one.
std::optional<std::vector<std::uint8_t>> peer_id_bytes(std::string_view text);

}  // namespace corvane_transport::multiaddr
