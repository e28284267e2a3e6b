/*
 * Chains the platform's SHA-256 and its hex encoder, so a byte span and a text of equal content
 * give the same digest.
 */
#include "corvane_runtime/digest.hpp"

#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane_runtime::digest {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

}  // namespace corvane_runtime::digest
