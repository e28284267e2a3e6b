// Base64 in its standard and URL-safe forms, with a strict decoder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/error.hpp"

namespace platform::codec {

enum class Base64Form {
  Standard,      // "+" and "/", padded with "="
  UrlSafe,       // "-" and "_", padded with "="
  UrlSafeNoPad,  // "-" and "_", no padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);

// Strict: only the form's own alphabet, its padding exactly as the encoder writes it, no
// white space, and the unused low bits of the last symbol zero. Every text accepted here
// is the one text `base64_encode` gives for the result.
std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text,
                                                                   Base64Form form);

// The offset of the first byte that is neither in the form's alphabet nor "=", for callers that
// name a stray byte ahead of any length or padding fault; none when there is no such byte.
std::optional<std::size_t> base64_find_stray_byte(std::string_view text, Base64Form form);

}  // namespace platform::codec
