/*
 * Holds fixed texts in two groups: the first three fill the table of CryptoErrorSpec, and the key
 * code passes its texts from the second to platform::codec::fatal.
 */
#pragma once
// The key and signature code's display texts.

#include <string_view>

namespace platform::crypto::texts {

// This text and the next are compared word for word in the key tests. None of the three has a
// replacement field, so CryptoError::make takes no arguments for them.
inline constexpr std::string_view kKeyLength = "Ed25519 public key must be 32 bytes";
inline constexpr std::string_view kKeyNotOnCurve = "Ed25519 public key is not a point on the curve";
inline constexpr std::string_view kKeyRefused = "Ed25519 public key was refused";

// Faults with no error result (the library refusing what cannot fail).
inline constexpr std::string_view kDigestUnavailable = "digest unavailable";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kDigestInitFailed = "digest init failed";
inline constexpr std::string_view kDigestUpdateFailed = "digest update failed";
inline constexpr std::string_view kDigestFinalFailed = "digest final failed";
inline constexpr std::string_view kBigNumberFailed = "big-number arithmetic failed";
inline constexpr std::string_view kSigningFailed = "Ed25519 signing failed";
inline constexpr std::string_view kKeyFromSeedFailed = "Ed25519 key from seed failed";
inline constexpr std::string_view kPublicKeyDerivationFailed = "Ed25519 public key derivation failed";

}  // namespace platform::crypto::texts
