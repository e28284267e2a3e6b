/*
 * Builds a one-question DNS query and reads addresses out of a reply, working directly on the wire
 * bytes. The parser steps over the questions to reach the answers, getting past names in both
 * sections without decoding them. A failed bounds check discards the whole reply, including
 * addresses already collected.
 */
#include "corvane_dns/message.hpp"

namespace corvane_dns {
namespace {

// Does no bounds check: the caller must know that `at + 1` lies inside the message.
std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The position after the name that starts at `pos`, or nothing when it runs out of bounds.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t pos) {
  std::optional<std::size_t> end;  // fixed at the first pointer
  int pointers = 0;
  while (pos < m.size()) {
    const std::uint8_t b = m[pos];
    // The low six bits and the next byte form an offset from the start of the message, so C0 0C
    // jumps to 12. The name's own bytes stop after its first pointer, wherever that leads.
    if (b >= 0xC0) {
      if (pos + 1 >= m.size()) return std::nullopt;
      if (++pointers > kMaxPointers) return std::nullopt;
      if (!end) end = pos + 2;
      pos = static_cast<std::size_t>(b & 0x3F) * 256 + m[pos + 1];
      continue;
    }
    if (b == 0) return end ? *end : pos + 1;
    pos += 1 + b;
    if (pos > m.size()) return std::nullopt;
  }
  // The message ended inside the name: it ends there, and whatever follows fails its bounds.
  return end ? *end : pos;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_query(std::string_view name, std::uint16_t qtype) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::uint8_t> out = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // One length byte more than the dots, a root byte, then four for type and class: "a" takes 7.
  out.reserve(out.size() + name.size() + 6);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0x00);
  put16(out, qtype);
  put16(out, kClassIn);
  return out;
}

std::optional<IpAddresses> parse_answers(std::span<const std::uint8_t> m) {
  if (m.size() < 12 || (m[3] & 0x0F) != 0) return std::nullopt;
  const std::uint16_t questions = be16(m, 4);
  const std::uint16_t answers = be16(m, 6);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto after = skip_name(m, pos);
    if (!after) return std::nullopt;
    pos = *after + 4;  // type and class, not required to be inside the message
  }
  IpAddresses out;
  for (std::uint16_t i = 0; i < answers; ++i) {
    auto after = skip_name(m, pos);
    if (!after) return std::nullopt;
    pos = *after;
    // A large question count can push `pos` past the end, so that is tested first; the unsigned
    // subtraction would otherwise wrap to a huge remainder.
    if (pos > m.size() || m.size() - pos < 10) return std::nullopt;
    const std::uint16_t type = be16(m, pos);
    const std::uint16_t length = be16(m, pos + 8);
    pos += 10;
    if (m.size() - pos < length) return std::nullopt;
    const auto data = m.subspan(pos, length);
    // Other record types, such as the alias before an address, and data of the wrong length are
    // stepped over without failing the reply.
    if (type == kTypeA && length == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(data.begin(), data.end(), b.begin());
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (type == kTypeAaaa && length == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(data.begin(), data.end(), b.begin());
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
    pos += length;
  }
  return out;
}

std::vector<boost::asio::ip::tcp::endpoint> sockets(const IpAddresses& addresses) {
  std::vector<boost::asio::ip::tcp::endpoint> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(a, 0);
  return out;
}

}  // namespace corvane_dns
