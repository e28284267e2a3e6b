#pragma once
// Unicode white space, for trimming settings and splitting log values. A malformed byte is never
// white space, so trimming keeps it.

#include <string_view>

namespace corvane_telemetry::white_space {

// Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text) noexcept;

}  // namespace corvane_telemetry::white_space
