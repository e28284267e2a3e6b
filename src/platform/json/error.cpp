#include "platform/json/error.hpp"

#include "platform/json/number.hpp"
#include "platform/json/quote.hpp"

namespace platform::json {

std::string Error::to_string() const {
  if (!at_) return message_;
  return fmt::format("{} at line {} column {}", message_, at_->line, at_->column);
}

std::string Unexpected::to_string() const {
  switch (tag) {
    case Tag::null:
      return "null";
    case Tag::boolean:
      return fmt::format("boolean `{}`", b ? "true" : "false");
    case Tag::unsigned_int:
      return fmt::format("integer `{}`", u);
    case Tag::signed_int:
      return fmt::format("integer `{}`", i);
    case Tag::floating:
      return fmt::format("floating point `{}`", format_double(f));
    case Tag::string:
      return fmt::format("string {}", debug_quote(text));
    case Tag::sequence:
      return "sequence";
    case Tag::map:
      return "map";
    case Tag::unit_variant:
      return "unit variant";
    case Tag::other:
      return std::string(text);
  }
  return {};
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("`{}`", names[k]);
      }
      return out;
    }
  }
}

Error missing_field(std::string_view field) {
  return Error(Error::Kind::data, fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
  return Error(Error::Kind::data, fmt::format("duplicate field `{}`", field));
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty())
    return Error(Error::Kind::data, fmt::format("unknown field `{}`, there are no fields", field));
  return Error(Error::Kind::data,
               fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty())
    return Error(Error::Kind::data,
                 fmt::format("unknown variant `{}`, there are no variants", variant));
  return Error(Error::Kind::data,
               fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

Error invalid_type(const Unexpected& found, std::string_view expected) {
  return Error(Error::Kind::data,
               fmt::format("invalid type: {}, expected {}", found.to_string(), expected));
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
  return Error(Error::Kind::data,
               fmt::format("invalid value: {}, expected {}", found.to_string(), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(Error::Kind::data, fmt::format("invalid length {}, expected {}", length, expected));
}

Error custom(std::string message) {
  return Error(Error::Kind::data, std::move(message));
}

}  // namespace platform::json
