#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/error.hpp"

namespace platform::codec {

// base58btc: the Bitcoin alphabet, the bytes read as one big-endian number, one "1" per
// leading zero byte, no checksum.
std::string base58_encode(std::span<const std::uint8_t> bytes);

std::expected<std::vector<std::uint8_t>, CodecError> base58_decode(std::string_view text);

}  // namespace platform::codec
