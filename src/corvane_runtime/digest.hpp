// SHA-256 as 64 lowercase hex digits, the form pins and commitments compare as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane_runtime::digest {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane_runtime::digest
