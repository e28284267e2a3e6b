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

}  // namespace platform::format

template <platform::format::DisplaysItself T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};
