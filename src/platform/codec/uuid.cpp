/*
 * Stamps the fixed version and variant bits over 16 bytes, then cuts their 32 hex digits into
 * dashed groups of 8-4-4-4-12.
 */
#include "platform/codec/uuid.hpp"

#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"

namespace platform::codec {

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10 and the low six stay: 0xff turns into 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(bytes);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string uuid_v4() {
  return uuid_v4_from_bytes(random_array<16>());
}

}  // namespace platform::codec
