// The crypto layer's error: a refused key or input with its display text.
#pragma once

#include <fmt/format.h>

#include <string>

namespace platform::crypto {

// A refused key or input; `message` is the text shown to callers.
struct CryptoError {
  std::string message;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

inline const std::string& to_string(const CryptoError& error) {
  return error.message;
}

}  // namespace platform::crypto

template <>
struct fmt::formatter<platform::crypto::CryptoError> : fmt::formatter<std::string> {
  auto format(const platform::crypto::CryptoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
