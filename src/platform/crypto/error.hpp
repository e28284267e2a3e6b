// The crypto layer's error: which check refused a key or input.
#pragma once

#include <cstdint>

#include "platform/crypto/texts.hpp"
#include "platform/error/error.hpp"

namespace platform::crypto {

// A refused public key; the kind names the check it failed.
struct CryptoErrorSpec {
  enum class Kind : std::uint8_t {
    KeyLength,
    KeyNotOnCurve,
    KeyRefused,  // the library turned the key down for a reason of its own
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::KeyLength, texts::kKeyLength},
      {Kind::KeyNotOnCurve, texts::kKeyNotOnCurve},
      {Kind::KeyRefused, texts::kKeyRefused},
  };
};
using CryptoError = platform::error::Error<CryptoErrorSpec>;

}  // namespace platform::crypto
