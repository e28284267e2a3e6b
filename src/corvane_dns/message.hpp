#pragma once
// DNS wire messages for DNS-over-HTTPS: one question out, the A and AAAA answers back.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane_dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr int kMaxPointers = 16;

using IpAddresses = std::vector<boost::asio::ip::address>;

// A query with id 0, recursion desired and no EDNS record; nothing when a label of the name
// (trailing dots removed) is empty or longer than 63 bytes.
std::optional<std::vector<std::uint8_t>> encode_query(std::string_view name, std::uint16_t qtype);

// The A and AAAA addresses of the answer section, in answer order; nothing when the message is
// too short, has a non-zero response code or runs past its end.
std::optional<IpAddresses> parse_answers(std::span<const std::uint8_t> message);

// Each address with port 0, in order.
std::vector<boost::asio::ip::tcp::endpoint> sockets(const IpAddresses& addresses);

}  // namespace corvane_dns
