// The crypto layer's error: a refused key or input with its display text.
#pragma once

#include <string>

#include "platform/format/to_string.hpp"

namespace platform::crypto {

// A refused key or input; `message` is the text shown to callers.
struct CryptoError {
  std::string message;

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

inline const std::string& to_string(const CryptoError& error) { return error.to_string(); }

}  // namespace platform::crypto
