/*
 * Applies fmt's string formatter, with its parsed width, alignment and precision, and returns the
 * advanced output iterator.
 */
#include "platform/format/to_string.hpp"

#include <fmt/format.h>

namespace platform::format::detail {

fmt::format_context::iterator write(const fmt::formatter<std::string_view>& specs,
                                    std::string_view text, fmt::format_context& ctx) {
  return specs.format(text, ctx);
}

}  // namespace platform::format::detail
