/*
 * Turns preset words into enum values and back by using a value as its index in kPresetWords
 * ("deep" is 2), so both orders must agree.
 */
#include "corvane_desktop/common/preset.hpp"

#include "corvane_desktop/common/texts.hpp"

namespace corvane_desktop::common::preset {

std::optional<ExecutionPreset> from_str(std::string_view w) {
  for (std::size_t i = 0; i < texts::kPresetWords.size(); ++i) {
    if (texts::kPresetWords[i] == w) return static_cast<ExecutionPreset>(i);
  }
  return std::nullopt;
}

std::string_view word(ExecutionPreset preset) {
  return texts::kPresetWords[static_cast<std::size_t>(preset)];
}

}  // namespace corvane_desktop::common::preset
