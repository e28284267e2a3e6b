// The one error type of the codecs in this directory.
#pragma once

#include <cstddef>
#include <string>

#include "platform/format/to_string.hpp"

namespace platform::codec {

// Why a text could not be decoded or parsed. One type serves every codec here so
// that callers wrap a single error kind into their own messages.
struct CodecError {
  enum class Kind {
    OddLength,         // hex: an odd number of digits
    InvalidByte,       // a byte outside the alphabet (or a stray character) at `position`
    InvalidLength,     // base64: a length no encoding produces; base58: more bytes than allowed
    InvalidPadding,    // base64: padding missing, misplaced or not allowed
    NonCanonicalBits,  // base64: the last symbol carries bits that the encoder leaves zero
    TooShort,          // rfc3339: the text ends before the date-time does
    OutOfRange,        // rfc3339: a field outside its range (month 13, hour 24, ...)
    Malformed,         // rfc3339: a character that does not belong where it stands
    TrailingInput,     // rfc3339: text after a complete date-time
  };

  Kind kind;
  std::size_t position = 0;  // byte offset into the input, where it means something

  std::string to_string() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

inline std::string to_string(const CodecError& error) { return error.to_string(); }

}  // namespace platform::codec
