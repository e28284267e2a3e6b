#pragma once
// Token ids enter every hash of the protocol as 4 bytes little-endian, in order.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "platform/crypto/digest.hpp"

namespace corvane_session::detail {

inline void hash_tokens_le(platform::crypto::Sha256& hash, std::span<const std::uint32_t> tokens) {
  if constexpr (std::endian::native == std::endian::little) {
    // The ids already sit in memory in the wire order.
    hash.update(
        std::span(reinterpret_cast<const std::uint8_t*>(tokens.data()), tokens.size_bytes()));
  } else {
    std::array<std::uint8_t, 1024> chunk;
    std::size_t used = 0;
    for (const std::uint32_t t : tokens) {
      chunk[used++] = static_cast<std::uint8_t>(t);
      chunk[used++] = static_cast<std::uint8_t>(t >> 8);
      chunk[used++] = static_cast<std::uint8_t>(t >> 16);
      chunk[used++] = static_cast<std::uint8_t>(t >> 24);
      if (used == chunk.size()) {
        hash.update(std::span<const std::uint8_t>(chunk.data(), used));
        used = 0;
      }
    }
    hash.update(std::span<const std::uint8_t>(chunk.data(), used));
  }
}

}  // namespace corvane_session::detail
