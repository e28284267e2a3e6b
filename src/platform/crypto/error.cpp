/*
 * Turns the kind of a refused key into its display text; KeyRefused leaves the switch and takes
 * the final return.
 */
#include "platform/crypto/error.hpp"

#include "platform/crypto/texts.hpp"

namespace platform::crypto {

std::string CryptoError::to_string() const {
  switch (kind_) {
    case Kind::KeyLength:
      return std::string(texts::kKeyLength);
    case Kind::KeyNotOnCurve:
      return std::string(texts::kKeyNotOnCurve);
    case Kind::KeyRefused:
      break;
  }
  return std::string(texts::kKeyRefused);
}

}  // namespace platform::crypto
