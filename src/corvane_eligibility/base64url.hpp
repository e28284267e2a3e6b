#pragma once
// Base64url decoding for the wire records, with the decoder descriptions their error texts
// quote ("Invalid symbol 46, offset 3." and the like).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_eligibility::detail {

// Strict base64url without padding; on failure the decoder's description.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64url_nopad(std::string_view text);

// Unpadded first, then correctly padded; on failure the description from the padded decoder.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64url_either(
    std::string_view text);

}  // namespace corvane_eligibility::detail
