// The crypto layer's error: which check refused a key or input.
#pragma once

#include <cstdint>
#include <string>

#include "platform/format/to_string.hpp"

namespace platform::crypto {

// A refused public key; the kind names the check it failed.
class CryptoError {
 public:
  enum class Kind : std::uint8_t { KeyLength, KeyNotOnCurve, KeyRefused };

  static CryptoError key_length() { return CryptoError(Kind::KeyLength); }
  static CryptoError key_not_on_curve() { return CryptoError(Kind::KeyNotOnCurve); }
  // The library turned the key down for a reason of its own.
  static CryptoError key_refused() { return CryptoError(Kind::KeyRefused); }

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

inline std::string to_string(const CryptoError& error) {
  return error.to_string();
}

}  // namespace platform::crypto
