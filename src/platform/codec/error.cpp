#include "platform/codec/error.hpp"

namespace platform::codec {

std::string to_string(const CodecError& error) {
  switch (error.kind) {
    case CodecError::Kind::OddLength:
      return "odd number of digits";
    case CodecError::Kind::InvalidByte:
      return fmt::format("invalid character at offset {}", error.position);
    case CodecError::Kind::InvalidLength:
      return "invalid input length";
    case CodecError::Kind::InvalidPadding:
      return fmt::format("invalid padding at offset {}", error.position);
    case CodecError::Kind::NonCanonicalBits:
      return fmt::format("invalid last symbol at offset {}", error.position);
    case CodecError::Kind::TooShort:
      return "premature end of input";
    case CodecError::Kind::OutOfRange:
      return "input is out of range";
    case CodecError::Kind::Malformed:
      return fmt::format("input contains invalid characters at offset {}", error.position);
    case CodecError::Kind::TrailingInput:
      return "trailing input";
  }
  return "invalid input";
}

}  // namespace platform::codec
