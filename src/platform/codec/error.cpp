/*
 * Turns a codec error into its message. Kinds that concern a place in the input are formatted with
 * the byte offset, the others return a fixed text.
 */
#include "platform/codec/error.hpp"

#include "platform/codec/texts.hpp"

namespace platform::codec {

std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::OddLength:
      return std::string(texts::kOddLength);
    case Kind::InvalidByte:
      return fmt::format(texts::kInvalidByte, position);
    case Kind::InvalidLength:
      return std::string(texts::kInvalidLength);
    case Kind::InvalidPadding:
      return fmt::format(texts::kInvalidPadding, position);
    case Kind::NonCanonicalBits:
      return fmt::format(texts::kNonCanonicalBits, position);
    case Kind::TooShort:
      return std::string(texts::kTooShort);
    case Kind::OutOfRange:
      return std::string(texts::kOutOfRange);
    case Kind::Malformed:
      return fmt::format(texts::kMalformed, position);
    case Kind::TrailingInput:
      return std::string(texts::kTrailingInput);
  }
  // Reached only when the kind holds none of the listed values. Without a default label, compilers
  // can warn about an enumerator that has no case.
  return std::string(texts::kInvalidInput);
}

}  // namespace platform::codec
