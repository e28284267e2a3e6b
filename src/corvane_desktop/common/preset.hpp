#pragma once
// The execution preset a chat turn runs under; its word is what config.json and the page use.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_desktop::common::preset {

enum class ExecutionPreset : std::uint8_t { fast = 0, balanced = 1, deep = 2, verified = 3, maximum = 4 };

// Exactly one of the five words, compared byte for byte.
std::optional<ExecutionPreset> from_str(std::string_view word);
std::string_view word(ExecutionPreset preset);

}  // namespace corvane_desktop::common::preset
