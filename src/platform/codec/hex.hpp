// Hexadecimal text of byte strings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/error.hpp"

namespace platform::codec {

// Two lowercase hexadecimal digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Two digits per byte, either case; an odd length or any other character is refused.
std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text);

}  // namespace platform::codec
