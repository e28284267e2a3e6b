// The installation's identity: its Ed25519 key from a stored seed, and the installation id and
// peer id derived from the public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/ed25519.hpp"

namespace corvane_identity::installation {

// The installation's Ed25519 key pair. Only the seed is ever stored; the same seed always
// gives the same key, installation id and peer id. Immutable, cheap to copy (copies share
// the key) and usable from any thread.
class InstallationIdentity {
 public:
  // A fresh seed from the operating system's random source; stops the process if that fails.
  static InstallationIdentity generate();
  static InstallationIdentity from_seed(std::span<const std::uint8_t, 32> seed);

  const std::array<std::uint8_t, 32>& public_key() const { return key_.public_key(); }
  // For writing the seed file only.
  const std::array<std::uint8_t, 32>& seed_bytes() const { return key_.seed(); }
  // RFC 8032 signature over the message bytes themselves.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    return key_.sign(message);
  }

 private:
  explicit InstallationIdentity(platform::crypto::Ed25519SigningKey key) : key_(std::move(key)) {}

  platform::crypto::Ed25519SigningKey key_;
};

// base58btc of SHA-256 of the public key bytes; at most 44 characters.
std::string installation_id_for(std::span<const std::uint8_t> public_key);

// base58btc of the libp2p peer id bytes: identity multihash (00 24) of the protobuf public
// key message {type: Ed25519 (08 01), data: 32 bytes (12 20 ...)}. 52 characters.
std::string peer_id_for(std::span<const std::uint8_t> public_key);

// The Ed25519 key inside a peer id, when the text is exactly the form `peer_id_for` writes.
std::optional<std::array<std::uint8_t, 32>> public_key_from_peer_id(std::string_view peer_id);

}  // namespace corvane_identity::installation
