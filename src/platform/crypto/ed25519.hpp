// Ed25519 signing and verifying keys on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/crypto/error.hpp"

namespace platform::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// An Ed25519 key pair made from its 32-byte secret seed. Immutable; copies share the
// underlying key and any thread may sign with it at any time.
class Ed25519SigningKey {
 public:
  static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  Ed25519SigningKey(const Ed25519SigningKey&) = default;
  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;
  ~Ed25519SigningKey();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  const Ed25519Seed& seed() const { return seed_; }

  // Deterministic signature over the message itself (no pre-hash). Cannot fail.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  struct Key;
  Ed25519SigningKey() = default;

  std::shared_ptr<const Key> key_;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
};

// A public key that decodes to a point of the curve.
class Ed25519VerifyingKey {
 public:
  // Refuses anything but 32 bytes that decompress to a curve point.
  static std::expected<Ed25519VerifyingKey, CryptoError> from_bytes(
      std::span<const std::uint8_t> bytes);

  const Ed25519PublicKey& bytes() const { return bytes_; }

  // The plain RFC 8032 check [S]B = R + [k]A, compared on the encoding of R: S must be
  // below the group order, but small-order keys and R values are not refused. A signature
  // of any length but 64 bytes is simply invalid.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  struct Key;
  Ed25519VerifyingKey() = default;

  std::shared_ptr<const Key> key_;
  Ed25519PublicKey bytes_{};
};

}  // namespace platform::crypto
