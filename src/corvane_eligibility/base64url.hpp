#pragma once
// Base64url decoding for the wire records, with the decoder descriptions their error texts
// quote ("Invalid symbol 46, offset 3." and the like).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_eligibility/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_eligibility::detail {

// Why a base64url text does not decode: the symbol (as a byte value) and offset, or the length,
// at fault.
struct Base64urlErrorSpec {
  enum class Kind : std::uint8_t {
    InvalidSymbol,
    InvalidLastSymbol,  // the last symbol carries bits the encoder leaves zero
    InvalidLength,
    InvalidPadding,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidSymbol, texts::kB64InvalidSymbol},
      {Kind::InvalidLastSymbol, texts::kB64InvalidLastSymbol},
      {Kind::InvalidLength, texts::kB64InvalidLength},
      {Kind::InvalidPadding, texts::kB64InvalidPadding},
  };
};
using Base64urlError = platform::error::Error<Base64urlErrorSpec>;

// Strict base64url without padding.
std::expected<std::vector<std::uint8_t>, Base64urlError> decode_base64url_nopad(
    std::string_view text);

// Unpadded first, then correctly padded; on failure the padded decoder's fault.
std::expected<std::vector<std::uint8_t>, Base64urlError> decode_base64url_either(
    std::string_view text);

}  // namespace corvane_eligibility::detail
