// base58btc encoding and decoding of byte strings.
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

// As above, but InvalidLength as soon as the bytes would exceed `max_bytes`. The work of a
// decode grows with the input length times the output length: readers of outside text whose
// bytes have a known size use this one, so a huge text costs no more than a short one.
std::expected<std::vector<std::uint8_t>, CodecError> base58_decode(std::string_view text,
                                                                   std::size_t max_bytes);

}  // namespace platform::codec
