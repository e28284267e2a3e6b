/*
 * Holds the fixed wording of JSON errors as compile-time string views over literals, so a text can
 * be kept or passed on without copying or lifetime concerns. Some entries are complete messages,
 * while others are patterns whose {} slots are filled in order. Patterns nest: a description of
 * the value found and a text for what was expected go into a data error, which can then go into
 * the position pattern. Changing the number or order of slots therefore means changing the code
 * that fills them.
 */
#pragma once
// The JSON layer's display texts: the reader's syntax errors, the data errors' wording and the
// writer's refusals.

#include <string_view>

namespace platform::json::texts {

// ---- the text reader's syntax errors
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaBrace = "expected `,` or `}`";
inline constexpr std::string_view kExpectedCommaBracket = "expected `,` or `]`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
// Covers text left after the whole document and also surplus elements in a record's array form.
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// Takes the text's size first, then the limit. The check comes before reading, so there is no line
// or column to report.
inline constexpr std::string_view kTextTooLong =
    "JSON text of {} bytes exceeds the limit of {} bytes";

// ---- what a reader expected
inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedBoolean = "a boolean";
inline constexpr std::string_view kExpectedF64 = "f64";
inline constexpr std::string_view kExpectedUnitVariant = "unit variant";
inline constexpr std::string_view kExpectedSequence = "a sequence";
inline constexpr std::string_view kExpectedSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectedStringOrMap = "string or map";
inline constexpr std::string_view kExpectedFewerElements = "fewer elements in array";

// ---- what was found instead
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kTrue = "true";
inline constexpr std::string_view kFalse = "false";
inline constexpr std::string_view kBoolean = "boolean `{}`";
inline constexpr std::string_view kInteger = "integer `{}`";
inline constexpr std::string_view kFloating = "floating point `{}`";
// Has no backticks, unlike the number and boolean patterns, so any quotes must come with the
// argument.
inline constexpr std::string_view kString = "string {}";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kUnitVariant = "unit variant";

// ---- lists of names
inline constexpr std::string_view kNothing = "nothing";
inline constexpr std::string_view kOneName = "`{}`";
inline constexpr std::string_view kTwoNames = "`{}` or `{}`";
inline constexpr std::string_view kOneOf = "one of ";
inline constexpr std::string_view kNameSeparator = ", ";

// ---- every error kind: its message
inline constexpr std::string_view kMessage = "{}";

// ---- data errors
inline constexpr std::string_view kAtPosition = "{} at line {} column {}";
inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kUnknownFieldNoFields = "unknown field `{}`, there are no fields";
inline constexpr std::string_view kUnknownField = "unknown field `{}`, expected {}";
inline constexpr std::string_view kUnknownVariantNoVariants =
    "unknown variant `{}`, there are no variants";
inline constexpr std::string_view kUnknownVariant = "unknown variant `{}`, expected {}";
// For a wrong kind, as in "invalid type: integer `5`, expected a string"; a fraction where an
// integer is wanted also belongs here.
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
// For the right kind outside its range: -1 read as u32 gives "invalid value: integer `-1`,
// expected u32".
inline constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";
// The length stands bare: "invalid length 2, expected struct Usage with 4 elements".
inline constexpr std::string_view kInvalidLength = "invalid length {}, expected {}";

// ---- the writer's refusals
inline constexpr std::string_view kFloatRefused = "floating-point number refused by this writer";
// JSON's number grammar has no form for these values.
inline constexpr std::string_view kNonFinite = "a NaN or infinite number cannot be written as JSON";

}  // namespace platform::json::texts
