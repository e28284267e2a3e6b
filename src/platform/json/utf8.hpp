#pragma once
// Internal UTF-8 helpers shared by the reader and the quoting helper.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json::detail {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

void append_utf8(std::string& out, char32_t cp);

}  // namespace platform::json::detail
