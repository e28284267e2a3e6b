#pragma once
// Reader and writer errors in the familiar serde_json wording.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/texts.hpp"

namespace platform::json {

struct Position {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // byte column of the stop point, counted from 1 (0 before any byte)
  friend bool operator==(const Position&, const Position&) = default;
};

// Every kind displays its message, worded where the fault is found (texts.hpp), then
// " at line L column C" when the text reader knows where; the detail is the message alone and
// the position is kept as the cause.
struct ErrorSpec {
  enum class Kind : std::uint8_t {
    syntax,         // malformed JSON text
    eof,            // text ended early
    data,           // well-formed JSON of the wrong shape for the record
    limit,          // size or depth limit
    float_refused,  // writer asked to refuse every floating-point number
    non_finite,     // writer met NaN or an infinity
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::syntax, texts::kMessage},        {Kind::eof, texts::kMessage},
      {Kind::data, texts::kMessage},          {Kind::limit, texts::kMessage},
      {Kind::float_refused, texts::kMessage}, {Kind::non_finite, texts::kMessage},
  };
  static constexpr Kind detail_kinds[] = {Kind::syntax, Kind::eof,           Kind::data,
                                          Kind::limit,  Kind::float_refused, Kind::non_finite};
  using Causes = platform::error::Causes<Position>;
};
using Error = platform::error::Error<ErrorSpec>;

// An error without a position: the record readers make these, the text reader places them.
Error message_error(Error::Kind kind, std::string message);
// The same error at `at`.
Error at_position(const Error& error, Position at);

template <class T>
using Result = std::expected<T, Error>;

// How a JSON value is named in "invalid type" and "invalid value" messages.
struct Unexpected {
  enum class Tag : std::uint8_t {
    null,
    boolean,
    unsigned_int,
    signed_int,
    floating,
    string,
    sequence,
    map,
    unit_variant,
    other
  };
  Tag tag = Tag::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text{};  // the string's content, or the description for `other`

  static Unexpected null() { return make(Tag::null); }
  static Unexpected boolean(bool v) {
    auto x = make(Tag::boolean);
    x.b = v;
    return x;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    auto x = make(Tag::unsigned_int);
    x.u = v;
    return x;
  }
  static Unexpected signed_int(std::int64_t v) {
    auto x = make(Tag::signed_int);
    x.i = v;
    return x;
  }
  static Unexpected floating(double v) {
    auto x = make(Tag::floating);
    x.f = v;
    return x;
  }
  static Unexpected string(std::string_view s) {
    auto x = make(Tag::string);
    x.text = s;
    return x;
  }
  static Unexpected sequence() { return make(Tag::sequence); }
  static Unexpected map() { return make(Tag::map); }
  static Unexpected unit_variant() { return make(Tag::unit_variant); }
  static Unexpected other(std::string_view what) {
    auto x = make(Tag::other);
    x.text = what;
    return x;
  }

  std::string to_string() const;

 private:
  static Unexpected make(Tag t) {
    Unexpected x;
    x.tag = t;
    return x;
  }
};

// Lists accepted names the way serde does: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The data errors every record reader reports (no position; the text reader adds one).
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error invalid_type(const Unexpected& found, std::string_view expected);
Error invalid_value(const Unexpected& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
// A record's own rule, worded by its owner; carried as a data error without position.
Error custom(std::string message);

}  // namespace platform::json
