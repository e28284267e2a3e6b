/*
 * Converts between bytes and hexadecimal text. Decoding takes two passes: the first checks the
 * characters and then the length, so the second can join digit pairs without handling a failure.
 */
#include "platform/codec/hex.hpp"

namespace platform::codec {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half is written first, so 0xa0 becomes "a0".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text) {
  // Characters are checked before the length so that "zz1" reports the stray byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) {
      return std::unexpected(CodecError::make<CodecError::Kind::InvalidByte>(i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(CodecError::make<CodecError::Kind::OddLength>());
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Both digits were checked above, so no -1 reaches the shift; "a0" gives 10 << 4 | 0 = 160.
    out[i] =
        static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
  return out;
}

}  // namespace platform::codec
