// The libp2p TLS identity of a QUIC endpoint: a self-signed certificate for a fresh ephemeral
// key that carries the node's Ed25519 host key, and the check of a peer's certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/ed25519.hpp"
#include "platform/quic/error.hpp"

namespace platform::quic {

inline constexpr std::string_view kLibp2pExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kLibp2pAlpn = "libp2p";
inline constexpr std::string_view kLibp2pSignaturePrefix = "libp2p-tls-handshake:";

// Forms of the certificate other than the standard one, made only to test that peers refuse
// them (or, for NonCritical, accept them).
enum class CertificateVariant {
  Standard,
  MissingExtension,
  NonCritical,            // the libp2p extension not marked critical
  BitStringFields,        // SignedKey fields as BIT STRINGs instead of OCTET STRINGs
  BadExtensionSignature,  // signature over something other than the certificate's own key
  UnknownCriticalExtension,
  Expired,
};

class Libp2pCertificate {
 public:
  // A fresh ECDSA P-256 key, empty subject and issuer, a random positive 20-byte serial,
  // valid 1975-01-01 to 4096-01-01, one critical libp2p extension, self-signed with SHA-256.
  static std::expected<Libp2pCertificate, QuicError> generate(
      const platform::crypto::Ed25519SigningKey& host,
      CertificateVariant variant = CertificateVariant::Standard);

  std::span<const std::uint8_t> der() const;

  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  explicit Libp2pCertificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Checks one peer certificate (DER) by the libp2p rules: well-formed X.509, inside its validity
// window at `now`, a valid self-signature, exactly one libp2p extension whose SignedKey holds an
// Ed25519 host key and that key's signature over the prefix and the certificate's
// SubjectPublicKeyInfo, and no other critical extension this code does not understand. The
// self-signature's hash is at least 256 bits long (no MD5, no SHA-1).
// Returns the authenticated Ed25519 host key, or the reason for refusal (a Tls error).
std::expected<platform::crypto::Ed25519PublicKey, QuicError> verify_libp2p_certificate(
    std::span<const std::uint8_t> der,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace platform::quic
