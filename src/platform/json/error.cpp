/*
 * Builds the JSON errors and their wording. The helpers for record faults fill a template, pass it
 * to message_error with the data kind and leave the position out. A caller that knows where
 * reading stopped adds it through at_position. Unexpected::to_string and one_of supply the "what
 * was found" and "what was accepted" halves of these messages.
 */
#include "platform/json/error.hpp"

#include "platform/json/number.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/texts.hpp"

namespace platform::json {

Error message_error(Error::Kind kind, std::string message) {
  return Error::make(kind, std::move(message));
}

// Works from the detail, which is the message without a position, so placing an error again
// replaces the old position instead of appending a second one. The detail is then set back to the
// bare message, and the position is kept as the cause.
Error at_position(const Error& error, Position at) {
  return Error::make(error.kind(),
                     fmt::format(texts::kAtPosition, error.detail(), at.line, at.column))
      .with_detail(error.detail())
      .with_cause(at);
}

std::string Unexpected::to_string() const {
  switch (tag) {
    case Tag::null:
      return std::string(texts::kNull);
    case Tag::boolean:
      return fmt::format(texts::kBoolean, b ? texts::kTrue : texts::kFalse);
    case Tag::unsigned_int:
      return fmt::format(texts::kInteger, u);
    case Tag::signed_int:
      return fmt::format(texts::kInteger, i);
    case Tag::floating:
      // format_double keeps the fraction of whole numbers, so 3.0 shows as "3.0" and can be told
      // from the integer 3.
      return fmt::format(texts::kFloating, format_double(f));
    case Tag::string:
      return fmt::format(texts::kString, debug_quote(text));
    case Tag::sequence:
      return std::string(texts::kSequence);
    case Tag::map:
      return std::string(texts::kMap);
    case Tag::unit_variant:
      return std::string(texts::kUnitVariant);
    case Tag::other:
      return std::string(text);
  }
  // Reached just when the tag holds a value outside the enumeration.
  return {};
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return std::string(texts::kNothing);
    case 1:
      return fmt::format(texts::kOneName, names[0]);
    case 2:
      return fmt::format(texts::kTwoNames, names[0], names[1]);
    default: {
      std::string out(texts::kOneOf);
      for (std::size_t k = 0; k < names.size(); ++k) {
        // The separator goes before each name except the first, so none trails at the end.
        if (k) out += texts::kNameSeparator;
        out += fmt::format(texts::kOneName, names[k]);
      }
      return out;
    }
  }
}

Error missing_field(std::string_view field) {
  return message_error(Error::Kind::data, fmt::format(texts::kMissingField, field));
}

Error duplicate_field(std::string_view field) {
  return message_error(Error::Kind::data, fmt::format(texts::kDuplicateField, field));
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // With no accepted names there is nothing to list, so a separate template is used rather than
  // one_of's text for an empty list.
  if (expected.empty())
    return message_error(Error::Kind::data, fmt::format(texts::kUnknownFieldNoFields, field));
  return message_error(Error::Kind::data,
                       fmt::format(texts::kUnknownField, field, one_of(expected)));
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty())
    return message_error(Error::Kind::data, fmt::format(texts::kUnknownVariantNoVariants, variant));
  return message_error(Error::Kind::data,
                       fmt::format(texts::kUnknownVariant, variant, one_of(expected)));
}

// For a value of the wrong JSON type, such as a string where a number is expected. A value of the
// right type but outside the accepted range, such as -1 for a u32, goes through invalid_value.
Error invalid_type(const Unexpected& found, std::string_view expected) {
  return message_error(Error::Kind::data,
                       fmt::format(texts::kInvalidType, found.to_string(), expected));
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
  return message_error(Error::Kind::data,
                       fmt::format(texts::kInvalidValue, found.to_string(), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return message_error(Error::Kind::data, fmt::format(texts::kInvalidLength, length, expected));
}

Error custom(std::string message) {
  return message_error(Error::Kind::data, std::move(message));
}

}  // namespace platform::json
