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

// Why a text is no multiaddr: the protocol name and the value as given, where they matter.
class MultiaddrError {
 public:
  enum class Kind : std::uint8_t { Malformed, UnknownProtocol, MissingValue, InvalidValue };

  static MultiaddrError malformed() { return {Kind::Malformed, {}, {}}; }
  static MultiaddrError unknown_protocol(std::string_view name) {
    return {Kind::UnknownProtocol, std::string(name), {}};
  }
  static MultiaddrError missing_value(std::string_view name) {
    return {Kind::MissingValue, std::string(name), {}};
  }
  static MultiaddrError invalid_value(std::string_view name, std::string_view value) {
    return {Kind::InvalidValue, std::string(name), std::string(value)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& protocol() const noexcept { return protocol_; }
  const std::string& value() const noexcept { return value_; }
  std::string to_string() const;
  friend bool operator==(const MultiaddrError&, const MultiaddrError&) = default;

 private:
  MultiaddrError(Kind kind, std::string protocol, std::string value)
      : kind_(kind), protocol_(std::move(protocol)), value_(std::move(value)) {}
  Kind kind_;
  std::string protocol_;
  std::string value_;
};

// "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3..." -> components, or why not.
std::expected<Multiaddr, MultiaddrError> parse(std::string_view text);

// Why bytes are no peer id multihash: a size or a hash code this node does not read.
class PeerIdError {
 public:
  enum class Kind : std::uint8_t { InvalidSize, UnsupportedCode };

  static PeerIdError invalid_size(std::size_t size) { return {Kind::InvalidSize, size}; }
  static PeerIdError unsupported_code(std::uint8_t code) { return {Kind::UnsupportedCode, code}; }

  Kind kind() const noexcept { return kind_; }
  // The size or code at fault.
  std::size_t value() const noexcept { return value_; }
  // The fault in debug form: "InvalidSize(3)".
  std::string to_string() const;
  friend bool operator==(const PeerIdError&, const PeerIdError&) = default;

 private:
  PeerIdError(Kind kind, std::size_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::size_t value_;
};

// A peer id's multihash bytes as base58btc text, or why they are none.
std::expected<std::string, PeerIdError> peer_id_from_bytes(std::span<const std::uint8_t> bytes);
// The multihash bytes of a peer id text; none when it is not one.
std::optional<std::vector<std::uint8_t>> peer_id_bytes(std::string_view text);

}  // namespace corvane_transport::multiaddr
