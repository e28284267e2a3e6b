#pragma once
// The key and signature code's display texts.

#include <string_view>

namespace platform::crypto::texts {

inline constexpr std::string_view kKeyLength = "Ed25519 public key must be 32 bytes";
inline constexpr std::string_view kKeyNotOnCurve = "Ed25519 public key is not a point on the curve";
inline constexpr std::string_view kKeyRefused = "Ed25519 public key was refused";

}  // namespace platform::crypto::texts
