// The one error type of the codecs in this directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/codec/texts.hpp"
#include "platform/error/error.hpp"

namespace platform::codec {

// Why a text could not be decoded or parsed. One type serves every codec here so that callers
// wrap a single error kind into their own messages. The detail is the byte offset into the
// input, for the kinds whose text names one.
struct CodecErrorSpec {
  enum class Kind : std::uint8_t {
    OddLength,         // hex: an odd number of digits
    InvalidByte,       // a byte outside the alphabet (or a stray character) at the offset
    InvalidLength,     // base64: a length no encoding produces; base58: more bytes than allowed
    InvalidPadding,    // base64: padding missing, misplaced or not allowed
    NonCanonicalBits,  // base64: the last symbol carries bits that the encoder leaves zero
    TooShort,          // rfc3339: the text ends before the date-time does
    OutOfRange,        // rfc3339: a field outside its range (month 13, hour 24, ...)
    Malformed,         // rfc3339: a character that does not belong where it stands
    TrailingInput,     // rfc3339: text after a complete date-time
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::OddLength, texts::kOddLength},
      {Kind::InvalidByte, texts::kInvalidByte},
      {Kind::InvalidLength, texts::kInvalidLength},
      {Kind::InvalidPadding, texts::kInvalidPadding},
      {Kind::NonCanonicalBits, texts::kNonCanonicalBits},
      {Kind::TooShort, texts::kTooShort},
      {Kind::OutOfRange, texts::kOutOfRange},
      {Kind::Malformed, texts::kMalformed},
      {Kind::TrailingInput, texts::kTrailingInput},
  };
  static constexpr Kind detail_kinds[] = {Kind::InvalidByte, Kind::InvalidPadding,
                                          Kind::NonCanonicalBits, Kind::Malformed};
  using Detail = std::size_t;
};
using CodecError = platform::error::Error<CodecErrorSpec>;

}  // namespace platform::codec
