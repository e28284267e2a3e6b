/*
 * Reads slash-separated addresses into protocol and value pairs, prints them back, and converts
 * peer ids between raw multihash bytes and base58 text. Parsing splits the text, looks each name
 * up in a fixed protocol table and lets the table entry decide whether the next part is consumed
 * as a value. Values are stored in the form check_value returns, so IP addresses and ports are
 * normalised. Peer ids go through one multihash check in both directions.
 */
#include "corvane_transport/multiaddr.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <array>
#include <charconv>
#include <optional>

#include "corvane_transport/texts.hpp"
#include "platform/codec/base58.hpp"

namespace corvane_transport::multiaddr {

namespace {

// The kind of value that follows a protocol name. None means that the next part of the text is
// already another protocol name.
enum class Value { None, Ip4, Ip6, Port, Name, PeerId };

struct Protocol {
  std::string_view name;
  Value value;
};

// The declared size must match the number of entries: a spare one would have an empty name and
// would accept the empty part in "//".
constexpr std::array<Protocol, 13> kProtocols{{
    {"ip4", Value::Ip4},
    {"ip6", Value::Ip6},
    {"dns", Value::Name},
    {"dns4", Value::Name},
    {"dns6", Value::Name},
    {"dnsaddr", Value::Name},
    {"tcp", Value::Port},
    {"udp", Value::Port},
    {"quic", Value::None},
    {"quic-v1", Value::None},
    {"p2p", Value::PeerId},
    {"p2p-circuit", Value::None},
    {"webtransport", Value::None},
}};

// A multihash: identity (0x00) or sha2-256 (0x12), one-byte length, then that many bytes.
std::optional<PeerIdError> multihash_fault(std::span<const std::uint8_t> bytes) {
  // Both header bytes must exist before they are read. This error carries the whole input size,
  // whereas the later InvalidSize carries the length byte.
  if (bytes.size() < 2) return PeerIdError::make<PeerIdError::Kind::InvalidSize>(bytes.size());
  const auto code = bytes[0];
  const auto len = bytes[1];
  if (code != 0x00 && code != 0x12)
    return PeerIdError::make<PeerIdError::Kind::UnsupportedCode>(std::size_t{code});
  // The length byte must account for exactly the bytes that follow it. A sha2-256 id is 34 bytes,
  // 2 + 32; an identity id with length byte 36 must be 38 bytes.
  if ((code == 0x12 && len != 32) || bytes.size() != static_cast<std::size_t>(len) + 2) {
    return PeerIdError::make<PeerIdError::Kind::InvalidSize>(std::size_t{len});
  }
  return std::nullopt;
}

bool valid_peer_id(std::string_view text) {
  // The longest multihash read here: code, length and 255 bytes of digest.
  auto bytes = platform::codec::base58_decode(text, 2 + 255);
  return bytes && !multihash_fault(*bytes);
}

// Returns the text to store, or nullopt if the value does not fit its kind. An empty string is a
// success and belongs to None.
std::optional<std::string> check_value(Value kind, std::string_view v) {
  switch (kind) {
    case Value::Ip4: {
      in_addr a;
      if (inet_pton(AF_INET, std::string(v).c_str(), &a) == 1) {
        char out[INET_ADDRSTRLEN];
        return std::string(inet_ntop(AF_INET, &a, out, sizeof out));
      }
      return std::nullopt;
    }
    // Printing the parsed address again gives one spelling per address: "0:0:0:0:0:0:0:1" is
    // stored as "::1".
    case Value::Ip6: {
      in6_addr a;
      if (inet_pton(AF_INET6, std::string(v).c_str(), &a) == 1) {
        char out[INET6_ADDRSTRLEN];
        return std::string(inet_ntop(AF_INET6, &a, out, sizeof out));
      }
      return std::nullopt;
    }
    case Value::Port: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // The whole part must be digits, so "80x" fails on the end pointer and 70000 on the range
      // test. Going through the number also drops leading zeros: "04001" becomes "4001".
      if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || port > 65535) {
        return std::nullopt;
      }
      return std::to_string(port);
    }
    case Value::Name:
      return v.empty() ? std::nullopt : std::optional<std::string>(v);
    case Value::PeerId:
      return valid_peer_id(v) ? std::optional<std::string>(v) : std::nullopt;
    case Value::None:
      return std::string();
  }
  return std::nullopt;
}

}  // namespace

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components) {
    out += '/';
    out += c.protocol;
    if (!c.value.empty()) {
      out += '/';
      out += c.value;
    }
  }
  return out;
}

std::expected<Multiaddr, MultiaddrError> parse(std::string_view text) {
  if (text.empty() || text.front() != '/')
    return std::unexpected(MultiaddrError::make<MultiaddrError::Kind::Malformed>());
  std::vector<std::string_view> parts;
  std::size_t at = 1;
  // The test is <= so that a final slash still produces an empty part. "/tcp/80" gives "tcp" and
  // "80", with at ending at 8; "/tcp/80/" gives a third, empty part at position 8, which is
  // removed below.
  while (at <= text.size()) {
    const auto slash = text.find('/', at);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // A trailing "/" leaves one empty part, which is allowed.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  Multiaddr out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto name = parts[i];
    const Protocol* p = nullptr;
    for (const auto& candidate : kProtocols) {
      if (candidate.name == name) p = &candidate;
    }
    if (!p)
      return std::unexpected(MultiaddrError::make<MultiaddrError::Kind::UnknownProtocol>(name));
    if (p->value == Value::None) {
      out.components.push_back({std::string(name), {}});
      continue;
    }
    if (i + 1 >= parts.size())
      return std::unexpected(MultiaddrError::make<MultiaddrError::Kind::MissingValue>(name));
    // Advancing i here consumes the value, so the loop does not look it up as a protocol name.
    const auto raw = parts[++i];
    auto value = check_value(p->value, raw);
    if (!value)
      return std::unexpected(MultiaddrError::make<MultiaddrError::Kind::InvalidValue>(name, raw));
    out.components.push_back({std::string(name), std::move(*value)});
  }
  // The text "/" gets this far: its single empty part was removed and the loop had nothing to
  // read.
  if (out.components.empty())
    return std::unexpected(MultiaddrError::make<MultiaddrError::Kind::Malformed>());
  return out;
}

std::expected<std::string, PeerIdError> peer_id_from_bytes(std::span<const std::uint8_t> bytes) {
  if (auto fault = multihash_fault(bytes)) return std::unexpected(*fault);
  return platform::codec::base58_encode(bytes);
}

std::optional<std::vector<std::uint8_t>> peer_id_bytes(std::string_view text) {
  auto bytes = platform::codec::base58_decode(text, 2 + 255);
  if (!bytes || multihash_fault(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace corvane_transport::multiaddr
