/*
 * Builds the refusal for a command that finds no desktop state, naming the command in wrapper and
 * detail.
 */
#include "corvane_desktop/common/error.hpp"

#include <fmt/core.h>

namespace corvane_desktop::common {

CommandError state_missing(std::string_view command) {
  return CommandError::make<CommandError::Kind::StateMissing>(
      texts::kStateKey, command, fmt::format(texts::kStateMissing, command));
}

}  // namespace corvane_desktop::common
