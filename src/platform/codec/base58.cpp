/*
 * Converts between bytes and base-58 text by long multiplication on a little-endian digit array.
 * Leading zeros are counted apart, because a number cannot carry them; the rest is folded in one
 * symbol at a time and written out in reverse. Decoding without a limit is the bounded decode with
 * the largest possible one.
 */
#include "platform/codec/base58.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace platform::codec {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps a character to its digit; -1 marks those outside the alphabet.
constexpr std::array<std::int8_t, 256> kTable = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t zeros = static_cast<std::size_t>(
      std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }) -
      bytes.begin());
  // Little-endian base-58 digits of the number, grown as bytes are folded in.
  std::vector<std::uint8_t> digits;
  // A byte needs log 256 / log 58, about 1.366 digits, so 138/100 is enough to avoid regrowth.
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    // Multiplies the number so far by 256 and adds the byte. For 0x61 (97) the array is empty, so
    // the loop below pushes 39, then 1; reversed, that reads "2g".
    for (auto& d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::expected<std::vector<std::uint8_t>, CodecError> base58_decode(std::string_view text) {
  return base58_decode(text, std::numeric_limits<std::size_t>::max());
}

std::expected<std::vector<std::uint8_t>, CodecError> base58_decode(std::string_view text,
                                                                   std::size_t max_bytes) {
  const auto too_long = std::unexpected(CodecError::make<CodecError::Kind::InvalidLength>());
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') {
    if (++ones > max_bytes) return too_long;
  }
  // Little-endian bytes of the number.
  std::vector<std::uint8_t> bytes;
  // A symbol holds about 0.7322 bytes, hence 733/1000. The limit also caps the reservation, and
  // ones <= max_bytes here, so the subtraction cannot wrap.
  bytes.reserve(std::min((text.size() - ones) * 733 / 1000 + 1, max_bytes - ones));
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int value = kTable[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::unexpected(CodecError::make<CodecError::Kind::InvalidByte>(i));
    std::uint32_t carry = static_cast<std::uint32_t>(value);
    for (auto& b : bytes) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      // Checked before the push, so a result of exactly max_bytes still passes.
      if (ones + bytes.size() == max_bytes) return too_long;
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace platform::codec
