/*
 * Makes the key pair from a seed and encodes a public key in two base58 forms: a one-way id from
 * its SHA-256, and a peer id that holds the key itself behind six fixed bytes. Only the second can
 * be read back, so both directions share kPeerIdPrefix.
 */
#include "corvane_identity/installation.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "platform/codec/base58.hpp"
#include "platform/codec/random.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane_identity::installation {
namespace {

constexpr std::array<std::uint8_t, 6> kPeerIdPrefix = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};

}  // namespace

InstallationIdentity InstallationIdentity::generate() {
  auto seed = platform::codec::random_array<32>();
  InstallationIdentity identity = from_seed(seed);
  // The key keeps its own copy of the seed; this wipes the local one with a call the compiler does
  // not drop.
  OPENSSL_cleanse(seed.data(), seed.size());
  return identity;
}

InstallationIdentity InstallationIdentity::from_seed(std::span<const std::uint8_t, 32> seed) {
  return InstallationIdentity(platform::crypto::Ed25519SigningKey::from_seed(seed));
}

std::string installation_id_for(std::span<const std::uint8_t> public_key) {
  return platform::codec::base58_encode(platform::crypto::sha256(public_key));
}

std::string peer_id_for(std::span<const std::uint8_t> public_key) {
  std::vector<std::uint8_t> bytes(kPeerIdPrefix.begin(), kPeerIdPrefix.end());
  bytes.insert(bytes.end(), public_key.begin(), public_key.end());
  return platform::codec::base58_encode(bytes);
}

std::optional<std::array<std::uint8_t, 32>> public_key_from_peer_id(std::string_view peer_id) {
  // The limit of 38 bytes spares decoding oversized text in full; the size check below also
  // refuses shorter results.
  const auto bytes = platform::codec::base58_decode(peer_id, kPeerIdPrefix.size() + 32);
  if (!bytes || bytes->size() != kPeerIdPrefix.size() + 32 ||
      !std::equal(kPeerIdPrefix.begin(), kPeerIdPrefix.end(), bytes->begin())) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> key;
  std::copy(bytes->begin() + kPeerIdPrefix.size(), bytes->end(), key.begin());
  return key;
}

}  // namespace corvane_identity::installation
