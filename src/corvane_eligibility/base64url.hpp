#pragma once
// Base64url decoding for the wire records, with the decoder descriptions their error texts
// quote ("Invalid symbol 46, offset 3." and the like).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format/to_string.hpp"

namespace corvane_eligibility::detail {

// Why a base64url text does not decode: the symbol and offset, or the length, at fault.
class Base64urlError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSymbol,
    InvalidLastSymbol,
    InvalidLength,
    InvalidPadding
  };

  static Base64urlError invalid_symbol(unsigned byte, std::size_t offset) {
    return {Kind::InvalidSymbol, byte, offset};
  }
  // The last symbol carries bits the encoder leaves zero.
  static Base64urlError invalid_last_symbol(unsigned byte, std::size_t offset) {
    return {Kind::InvalidLastSymbol, byte, offset};
  }
  static Base64urlError invalid_length(std::size_t length) {
    return {Kind::InvalidLength, 0, length};
  }
  static Base64urlError invalid_padding() { return {Kind::InvalidPadding, 0, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The symbol at fault, as a byte value.
  unsigned byte() const noexcept { return byte_; }
  // The symbol's offset, or the text's length for InvalidLength.
  std::size_t offset() const noexcept { return offset_; }

  std::string to_string() const;
  friend bool operator==(const Base64urlError&, const Base64urlError&) = default;

 private:
  Base64urlError(Kind kind, unsigned byte, std::size_t offset)
      : kind_(kind), byte_(byte), offset_(offset) {}
  Kind kind_;
  unsigned byte_;
  std::size_t offset_;
};

// Strict base64url without padding.
std::expected<std::vector<std::uint8_t>, Base64urlError> decode_base64url_nopad(
    std::string_view text);

// Unpadded first, then correctly padded; on failure the padded decoder's fault.
std::expected<std::vector<std::uint8_t>, Base64urlError> decode_base64url_either(
    std::string_view text);

}  // namespace corvane_eligibility::detail
