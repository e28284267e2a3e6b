#pragma once
// One fmt formatter for every type that displays itself through a `to_string()` member, so an error
// type needs no formatter of its own:
//
//   struct LeaseError { ... std::string to_string() const; };
//   fmt::format("lease refused: {}", error);  // uses error.to_string()

#include <fmt/core.h>

#include <concepts>
#include <string_view>

namespace platform::format {

template <class T>
concept DisplaysItself = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string_view>;
};

namespace detail {
// Writes `text` under the parsed specs; out of line so that headers need only <fmt/core.h>.
fmt::format_context::iterator write(const fmt::formatter<std::string_view>& specs,
                                    std::string_view text, fmt::format_context& ctx);
}  // namespace detail

}  // namespace platform::format

template <platform::format::DisplaysItself T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return platform::format::detail::write(*this, value.to_string(), ctx);
  }
};
