/*
 * Reads one DER element at a time as views into the caller's bytes, and writes elements by
 * appending tag, length and content to a vector.
 */
#include "platform/quic/der.hpp"

namespace platform::quic::der {

std::optional<Element> read(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags never occur here
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // A count of 0 is the indefinite form; the size check keeps the loop below inside the input.
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  // The earlier checks ensure the header fits, so the subtraction cannot wrap. A failed read
  // leaves the caller's span unmoved.
  if (in.size() - header < length) return std::nullopt;
  Element e{tag, in.subspan(header, length), in.first(header + length)};
  in = in.subspan(header + length);
  return e;
}

void append_length(std::vector<std::uint8_t>& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t bytes[4];
  int n = 0;
  for (std::size_t v = length; v != 0; v >>= 8) bytes[n++] = static_cast<std::uint8_t>(v & 0xff);
  // A length of 300 becomes 0x82 0x01 0x2c, high byte first.
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

void append(std::vector<std::uint8_t>& out, std::uint8_t tag,
            std::span<const std::uint8_t> content) {
  out.push_back(tag);
  append_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace platform::quic::der
