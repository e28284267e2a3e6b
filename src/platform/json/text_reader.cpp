/*
 * Reads JSON text straight from a string view, either into a boost::json value or piece by piece
 * through typed reads and callbacks. The methods share one cursor, pos_, and one count of
 * remaining nesting levels, depth_. A typed read skips whitespace, looks at the next byte, and
 * hands over to the string, number or word parser, which moves the cursor past what it accepts.
 * Failures come back as errors carrying a position, so the cursor has to stand on the byte to
 * blame when an error is built. Containers take a level before their bracket is consumed and give
 * it back after a successful close.
 */
#include "platform/json/text_reader.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/codec/utf8.hpp"
#include "platform/json/texts.hpp"

namespace platform::json {
namespace {

// These four bytes are the whole of JSON whitespace; form feed, vertical tab and Unicode spaces
// are refused like other stray bytes.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Stands for itself inside a string: printable ASCII other than the quote and backslash.
bool plain_ascii(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Returns -1 for a byte that is not a hex digit, which lets the caller tell it from the valid
// digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Linear search giving the first match. The index is more than a lookup result: record reading
// uses it as the bit number in FieldSet and in optional_fields, so the order of the names matters.
std::optional<std::size_t> field_index(std::span<const std::string_view> fields,
                                       std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == key) return i;
  return std::nullopt;
}

}  // namespace

// Rescans the text from its start, so the cost grows with the offset; the methods here call it
// while building an error, which keeps normal reading free of line counting.
Position TextReader::position_at(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  // Columns count bytes, starting at 1. In "ab\ncd" offset 3 gives line_start 3 and column 1. At
  // the end of the text there is no byte to point at, so the column stays on the last one: "[1" at
  // offset 2 gives column 2.
  p.column = offset - line_start + (offset < text_.size() ? 1 : 0);
  return p;
}

// Stamps the message with the cursor's current place. Move pos_ to the offending byte before
// calling, as parse_number does when it goes back to the start of a number.
Error TextReader::error_here(Error::Kind kind, std::string message) const {
  return at_position(message_error(kind, std::move(message)), position_at(pos_));
}

// Adds a position just where none is attached yet. An error rising through nested records and
// sequences passes here repeatedly, and the innermost, most exact position has to survive.
Error TextReader::place(Error e) const {
  if (e.cause<Position>()) return e;
  return at_position(e, position_at(pos_));
}

// Consumes the whitespace but not the byte it returns, so calling it twice in a row is harmless.
// Callers rely on pos_ then standing on that byte, or at the end of the text when the result is
// empty.
std::optional<char> TextReader::peek_nonws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// To be called after the top-level value: trailing whitespace is accepted, while a further byte
// such as the second 1 in "1 1" is an error.
Result<void> TextReader::finish() {
  if (peek_nonws())
    return std::unexpected(
        error_here(Error::Kind::syntax, std::string(texts::kTrailingCharacters)));
  return {};
}

// depth_ holds the levels left, and the last one cannot be used: starting from 3, two nested
// containers pass and the third fails. Pair a successful call with leave() once the container has
// closed.
Result<void> TextReader::enter() {
  if (--depth_ == 0) {
    // A refused level is handed back, so the count still matches the containers that were really
    // entered.
    ++depth_;
    return std::unexpected(error_here(Error::Kind::limit, std::string(texts::kRecursionLimit)));
  }
  return {};
}

// Stops at the first byte that differs, so "nulx" is reported at the x and "nu" as end of text.
// What follows the word is not checked: in "nullx" the x is left for whoever reads next.
Result<void> TextReader::parse_ident(std::string_view word) {
  // The first byte has been seen by the caller but not consumed.
  for (char want : word) {
    if (pos_ >= text_.size())
      return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
    if (text_[pos_] != want)
      return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kExpectedIdent)));
    ++pos_;
  }
  return {};
}

// Expects pos_ on the opening quote and leaves it after the closing one. Without escapes the
// result is a view into the input and nothing is copied; with escapes it is a view into scratch.
// Callers must therefore be done with the result before they reuse or destroy scratch.
Result<std::string_view> TextReader::parse_string(std::string& scratch) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  scratch.clear();
  for (;;) {
    if (pos_ >= text_.size())
      return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofString)));
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
    // fail the control character test below.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view out =
          escaped ? std::string_view(scratch) : text_.substr(start, pos_ - start);
      ++pos_;
      return out;
    }
    if (c < 0x20)
      return std::unexpected(
          error_here(Error::Kind::syntax, std::string(texts::kControlCharacter)));
    if (c == '\\') {
      // The first escape ends the zero-copy path. What was read so far moves to scratch, and from
      // here on each piece is appended too. For ab\ncd that is "ab", then a line feed, then "cd".
      if (!escaped) {
        scratch.assign(text_.substr(start, pos_ - start));
        escaped = true;
      }
      ++pos_;
      if (pos_ >= text_.size())
        return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofString)));
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          scratch.push_back('"');
          break;
        case '\\':
          scratch.push_back('\\');
          break;
        case '/':
          scratch.push_back('/');
          break;
        case 'b':
          scratch.push_back('\b');
          break;
        case 'f':
          scratch.push_back('\f');
          break;
        case 'n':
          scratch.push_back('\n');
          break;
        case 'r':
          scratch.push_back('\r');
          break;
        case 't':
          scratch.push_back('\t');
          break;
        case 'u': {
          // Reads exactly four hex digits, so the value cannot exceed 0xFFFF. The cursor moves
          // digit by digit, which puts an error on the bad digit itself.
          auto hex4 = [&]() -> Result<char32_t> {
            char32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              if (pos_ >= text_.size())
                return std::unexpected(
                    error_here(Error::Kind::eof, std::string(texts::kEofString)));
              const int h = hex_value(text_[pos_]);
              if (h < 0)
                return std::unexpected(
                    error_here(Error::Kind::syntax, std::string(texts::kInvalidEscape)));
              v = (v << 4) | static_cast<char32_t>(h);
              ++pos_;
            }
            return v;
          };
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          char32_t cp = *first;
          // A low surrogate has meaning only after a high one, so meeting it first is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(
                error_here(Error::Kind::syntax, std::string(texts::kLoneSurrogate)));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ >= text_.size())
                return std::unexpected(
                    error_here(Error::Kind::eof, std::string(texts::kEofString)));
              return std::unexpected(
                  error_here(Error::Kind::syntax, std::string(texts::kLoneSurrogate)));
            }
            pos_ += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF)
              return std::unexpected(
                  error_here(Error::Kind::syntax, std::string(texts::kLoneSurrogate)));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          codec::utf8::append_code_point(scratch, cp);
          break;
        }
        default:
          // The escape letter was already consumed; stepping back puts the error on it.
          --pos_;
          return std::unexpected(
              error_here(Error::Kind::syntax, std::string(texts::kInvalidEscape)));
      }
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII is taken whole (prompts are long).
      std::size_t end = pos_ + 1;
      while (end < text_.size() && plain_ascii(text_[end])) ++end;
      // Without an escape so far there is nothing to copy, since the final view spans the run.
      if (escaped) scratch.append(text_.data() + pos_, end - pos_);
      pos_ = end;
      continue;
    }
    // Multi-byte sequences are checked whole, because a malformed one must fail here and not end
    // up in the result. The cursor still stands on the sequence's first byte when the error is
    // made.
    const auto seq = codec::utf8::step(text_, pos_);
    const std::size_t n = seq.length;
    if (!seq.valid)
      return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kInvalidUnicode)));
    if (escaped) scratch.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// Checks the JSON number grammar and records where the parts lie, without computing a value. The
// caller must have seen '-' or a digit at pos_. On success pos_ is just past the number; the byte
// that follows is not judged, so the x in "12x" is left to the next read.
Result<TextReader::NumberText> TextReader::scan_number() {
  NumberText n;
  n.start = pos_;
  n.negative = text_[pos_] == '-';
  if (n.negative) ++pos_;
  auto bad = [&](std::string_view msg, Error::Kind kind = Error::Kind::syntax) {
    return std::unexpected(error_here(kind, std::string(msg)));
  };
  if (pos_ >= text_.size()) return bad(texts::kEofValue, Error::Kind::eof);
  if (!is_digit(text_[pos_])) return bad(texts::kInvalidNumber);
  n.int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the 1.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return bad(texts::kInvalidNumber);
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  n.int_end = pos_;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    n.is_float = true;
    ++pos_;
    // A fraction needs at least one digit. "1." at the end of the text counts as end of input,
    // while "1.x" is a syntax error.
    if (pos_ >= text_.size()) return bad(texts::kEofValue, Error::Kind::eof);
    if (!is_digit(text_[pos_])) return bad(texts::kInvalidNumber);
    n.frac_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    n.frac_end = pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= text_.size()) return bad(texts::kEofValue, Error::Kind::eof);
    if (!is_digit(text_[pos_])) return bad(texts::kInvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      // Further digits are consumed but ignored once exp reaches 100000000, so it stays at or
      // below 999999999 however long the exponent is. Such a value is far outside the range of a
      // double either way.
      if (n.exp < 100000000) n.exp = n.exp * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) n.exp = -n.exp;
  }
  return n;
}

// Picks the narrowest fitting kind: u64 for whole numbers from zero up, i64 for negative ones, f64
// for the rest. A whole number too large for 64 bits falls through to the double conversion, so
// 18446744073709551616 becomes an f64.
Result<TextReader::Number> TextReader::parse_number() {
  auto scanned = scan_number();
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  const auto [start, negative, is_float, int_start, int_end, frac_start, frac_end, exp] = *scanned;
  auto bad = [&](std::string_view msg) {
    return std::unexpected(error_here(Error::Kind::syntax, std::string(msg)));
  };
  const std::string_view digits = text_.substr(int_start, int_end - int_start);
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)p;
    if (ec == std::errc{}) {
      // The whole number -0 is the integer 0; negatives beyond the signed range are floats.
      if (!negative || magnitude == 0) return Number{Number::Kind::u64, magnitude};
      // The negative range reaches one further than the positive one, hence the + 1. Subtracting
      // from 0 in unsigned arithmetic wraps without overflow: magnitude 9223372036854775808 gives
      // the smallest int64, while one more becomes a double.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        const auto v = static_cast<std::int64_t>(0 - magnitude);
        return Number{Number::Kind::i64, 0, v};
      }
    }
  }
  // Unlike digits, this token includes the sign, so from_chars returns a negative value by itself
  // and "-0.0" keeps its sign.
  const std::string_view token = text_.substr(start, pos_ - start);
  double value = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)p;
  // from_chars reports too large and too small alike and leaves value untouched, so the two have
  // to be told apart from the text.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow (an error) and underflow (zero) by the first significant digit.
    long long magnitude_exp;
    if (digits != "0") {
      // The power of ten of the leading digit: 1e400 gives 1 - 1 + 400 = 400, an overflow, and
      // 1e-400 gives -400, which becomes zero.
      magnitude_exp = static_cast<long long>(digits.size()) - 1 + exp;
    } else {
      const std::string_view frac = text_.substr(frac_start, frac_end - frac_start);
      const auto nz = frac.find_first_not_of('0');
      if (nz == std::string_view::npos) {
        magnitude_exp = -1;
      } else {
        // With a zero integer part the first nonzero fraction digit counts: 0.001e-400 has nz 2,
        // so -2 - 1 - 400 = -403.
        magnitude_exp = -static_cast<long long>(nz) - 1 + exp;
      }
    }
    if (magnitude_exp > 0) {
      // The scan has moved past the number; the error should name its first byte.
      pos_ = start;
      return bad(texts::kNumberOutOfRange);
    }
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{}) {
    pos_ = start;
    return bad(texts::kInvalidNumber);
  }
  return Number{Number::Kind::f64, 0, 0, value};
}

// Tells what was found in place of an expected type. Scalars are read completely and consumed,
// while for '[' and '{' the bracket alone settles the answer and pos_ stays on it. A malformed
// scalar yields its own syntax error instead of a description.
Result<Unexpected> TextReader::describe_value(std::string& scratch) {
  const auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
  switch (*c) {
    case 'n':
      if (auto r = parse_ident("null"); !r) return std::unexpected(r.error());
      return Unexpected::null();
    case 't':
      if (auto r = parse_ident("true"); !r) return std::unexpected(r.error());
      return Unexpected::boolean(true);
    case 'f':
      if (auto r = parse_ident("false"); !r) return std::unexpected(r.error());
      return Unexpected::boolean(false);
    case '"': {
      auto s = parse_string(scratch);
      if (!s) return std::unexpected(s.error());
      // An unescaped string is a view of the input, so it is copied to give both cases the same
      // storage. The pointer test avoids assigning scratch from a view of itself.
      if (s->data() != scratch.data()) scratch.assign(*s);
      return Unexpected::string(scratch);
    }
    case '[':
      return Unexpected::sequence();
    case '{':
      return Unexpected::map();
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::Kind::u64:
            return Unexpected::unsigned_int(n->u);
          case Number::Kind::i64:
            return Unexpected::signed_int(n->i);
          case Number::Kind::f64:
            return Unexpected::floating(n->f);
        }
      }
      return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kExpectedValue)));
  }
}

// Call it with pos_ on the unwanted value. The start is saved first because describe_value moves
// the cursor. If the value is itself malformed or the text has ended, that error wins over the
// type mismatch.
Error TextReader::invalid_type_here(std::string_view expected) {
  std::string scratch;
  const std::size_t at = pos_;
  auto found = describe_value(scratch);
  if (!found) return found.error();
  return at_position(json::invalid_type(*found, expected), position_at(at));
}

Result<std::string> TextReader::read_string() {
  const auto c = peek_nonws();
  // An empty optional differs from '"' as well, so the end of the text also goes this way and
  // comes back as an end-of-input error.
  if (c != '"') return std::unexpected(invalid_type_here(texts::kExpectedString));
  std::string scratch;
  auto s = parse_string(scratch);
  if (!s) return std::unexpected(s.error());
  // Equal pointers mean that escapes were decoded into scratch, which can then be returned as it
  // is. Otherwise the view points into the input and is copied.
  if (s->data() == scratch.data()) return scratch;
  return std::string(*s);
}

// One letter decides the path: "tru" fails as a broken word, whereas 1 or "x" is reported as a
// value of the wrong type.
Result<bool> TextReader::read_bool() {
  const auto c = peek_nonws();
  if (c == 't') {
    if (auto r = parse_ident("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (c == 'f') {
    if (auto r = parse_ident("false"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(invalid_type_here(texts::kExpectedBoolean));
}

// On success the kind is u64 or i64, which the callers rely on. The number's start goes to at,
// because pos_ is past the number by the time a caller checks the range.
Result<TextReader::Number> TextReader::read_integer(std::string_view expected, std::size_t& at) {
  const auto c = peek_nonws();
  if (!c || !(*c == '-' || is_digit(*c))) return std::unexpected(invalid_type_here(expected));
  at = pos_;
  auto n = parse_number();
  if (!n) return n;
  // The notation counts and not just the value: 1.0 and 1e2 are floats and refused, as are whole
  // numbers beyond 64 bits.
  if (n->kind == Number::Kind::f64)
    return std::unexpected(
        at_position(json::invalid_type(Unexpected::floating(n->f), expected), position_at(at)));
  return n;
}

Result<std::uint64_t> TextReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  std::size_t where = 0;
  auto n = read_integer(expected, where);
  if (!n) return std::unexpected(n.error());
  // parse_number turns -0 into the unsigned 0, so the i64 kind means a value below zero and needs
  // no further test.
  if (n->kind == Number::Kind::i64)
    return std::unexpected(
        at_position(invalid_value(Unexpected::signed_int(n->i), expected), position_at(where)));
  if (n->u > max)
    return std::unexpected(
        at_position(invalid_value(Unexpected::unsigned_int(n->u), expected), position_at(where)));
  return n->u;
}

Result<std::int64_t> TextReader::read_signed(std::int64_t min, std::int64_t max,
                                             std::string_view expected) {
  std::size_t where = 0;
  auto n = read_integer(expected, where);
  if (!n) return std::unexpected(n.error());
  if (n->kind == Number::Kind::u64) {
    // The sign of max is tested before the cast, since -1 as unsigned would be the largest uint64
    // and let everything through. Comparing as unsigned also keeps values above the int64 range
    // from wrapping.
    if (max < 0 || n->u > static_cast<std::uint64_t>(max))
      return std::unexpected(
          at_position(invalid_value(Unexpected::unsigned_int(n->u), expected), position_at(where)));
    return static_cast<std::int64_t>(n->u);
  }
  if (n->i < min || n->i > max)
    return std::unexpected(
        at_position(invalid_value(Unexpected::signed_int(n->i), expected), position_at(where)));
  return n->i;
}

// Whole numbers are accepted as well as floats; those beyond 2^53 in size may be rounded in the
// conversion.
Result<double> TextReader::read_double() {
  const auto c = peek_nonws();
  if (!c || !(*c == '-' || is_digit(*c)))
    return std::unexpected(invalid_type_here(texts::kExpectedF64));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::u64:
      return static_cast<double>(n->u);
    case Number::Kind::i64:
      return static_cast<double>(n->i);
    case Number::Kind::f64:
      return n->f;
  }
  return n->f;
}

// Three outcomes: true when null was consumed, false when another value or the end of the text
// follows, and an error for a broken word starting with n. After false only whitespace is gone, so
// the caller can read the value itself.
Result<bool> TextReader::read_null() {
  if (peek_nonws() != 'n') return false;
  if (auto r = parse_ident("null"); !r) return std::unexpected(r.error());
  return true;
}

Result<void> TextReader::expect_colon() {
  const auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofObject)));
  if (*c != ':')
    return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kExpectedColon)));
  ++pos_;
  return {};
}

// Accepts "name" or {"name": null} and returns the index in names. An unknown name is reported
// with the cursor just past its closing quote.
Result<std::size_t> TextReader::read_variant(std::span<const std::string_view> names) {
  std::string scratch;
  auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
  auto match = [&](std::string_view s) -> Result<std::size_t> {
    if (auto i = field_index(names, s)) return *i;
    return std::unexpected(place(unknown_variant(s, names)));
  };
  if (*c == '"') {
    auto s = parse_string(scratch);
    if (!s) return std::unexpected(s.error());
    return match(*s);
  }
  if (*c != '{')
    return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kExpectedValue)));
  // {"name": null}, the map form of a variant without data.
  if (auto r = enter(); !r) return std::unexpected(r.error());
  ++pos_;
  c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofObject)));
  if (*c != '"')
    return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kKeyMustBeString)));
  auto s = parse_string(scratch);
  if (!s) return std::unexpected(s.error());
  // Matched before the colon is looked at, so an unknown name is reported ahead of faults in what
  // follows it.
  auto index = match(*s);
  if (!index) return index;
  if (auto r = expect_colon(); !r) return std::unexpected(r.error());
  auto is_null = read_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (!*is_null) return std::unexpected(invalid_type_here(texts::kExpectedUnitVariant));
  c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofObject)));
  // Exactly one member is allowed, so a comma fails here too.
  if (*c != '}')
    return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kExpectedValue)));
  ++pos_;
  leave();
  return index;
}

// Moves past one value of whatever kind, checking its syntax but building nothing. The outer loop
// handles the start of a value, the inner one what may follow it. For {"a":[1,2]} open grows to
// '{' and '[', the comma leads back to the outer loop for 2, and then ']' and '}' empty it again.
Result<void> TextReader::skip_value() {
  std::vector<char> open;  // '[' or '{' per level: scanning never recurses
  std::string scratch;
  auto fail = [&](Error::Kind kind, std::string_view msg) {
    return std::unexpected(error_here(kind, std::string(msg)));
  };
  const bool bounded = skip_depth_ == SkipDepth::bounded;
  // Under SkipDepth::bounded each container takes a level as a value that is read would.
  auto open_level = [&]() -> Result<void> { return bounded ? enter() : Result<void>{}; };
  auto close_level = [&] {
    if (bounded) leave();
  };
  for (;;) {
    // A value starts here.
    auto c = peek_nonws();
    // Also reached after a comma in an array when the text ends there, which is why that branch
    // has no end test of its own.
    if (!c) return fail(Error::Kind::eof, texts::kEofValue);
    bool opened = false;
    switch (*c) {
      case 'n':
        if (auto r = parse_ident("null"); !r) return r;
        break;
      case 't':
        if (auto r = parse_ident("true"); !r) return r;
        break;
      case 'f':
        if (auto r = parse_ident("false"); !r) return r;
        break;
      case '"':
        if (auto r = parse_string(scratch); !r) return std::unexpected(r.error());
        break;
      case '[':
        if (auto r = open_level(); !r) return r;
        ++pos_;
        c = peek_nonws();
        if (!c) return fail(Error::Kind::eof, texts::kEofList);
        if (*c == ']') {
          ++pos_;
          close_level();
        } else {
          open.push_back('[');
          // The first element comes next, so the end-of-value handling has to be passed over.
          opened = true;
        }
        break;
      case '{':
        if (auto r = open_level(); !r) return r;
        ++pos_;
        c = peek_nonws();
        if (!c) return fail(Error::Kind::eof, texts::kEofObject);
        if (*c == '}') {
          ++pos_;
          close_level();
        } else if (*c == '"') {
          // The first key and its colon are taken here, because the outer loop expects to stand
          // before a value. Later keys are taken after their comma.
          if (auto r = parse_string(scratch); !r) return std::unexpected(r.error());
          if (auto r = expect_colon(); !r) return r;
          open.push_back('{');
          opened = true;
        } else {
          return fail(Error::Kind::syntax, texts::kKeyMustBeString);
        }
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          // Just the grammar is checked: a skipped 1e999 passes, although parse_number would
          // refuse it as out of range.
          if (auto r = scan_number(); !r) return std::unexpected(r.error());
          break;
        }
        return fail(Error::Kind::syntax, texts::kExpectedValue);
    }
    if (opened) continue;
    // A value has ended: close containers until one wants another value.
    for (;;) {
      // Tested before peeking, so whitespace after the skipped value stays unread.
      if (open.empty()) return {};
      c = peek_nonws();
      if (open.back() == '[') {
        if (!c) return fail(Error::Kind::eof, texts::kEofList);
        if (*c == ']') {
          ++pos_;
          open.pop_back();
          close_level();
          // The closed container was itself a value of the one around it, so the same check runs
          // again one level up.
          continue;
        }
        if (*c != ',') return fail(Error::Kind::syntax, texts::kExpectedCommaBracket);
        ++pos_;
        c = peek_nonws();
        if (c == ']') return fail(Error::Kind::syntax, texts::kTrailingComma);
        break;
      }
      if (!c) return fail(Error::Kind::eof, texts::kEofObject);
      if (*c == '}') {
        ++pos_;
        open.pop_back();
        close_level();
        continue;
      }
      if (*c != ',') return fail(Error::Kind::syntax, texts::kExpectedCommaBrace);
      ++pos_;
      c = peek_nonws();
      if (!c) return fail(Error::Kind::eof, texts::kEofValue);
      if (*c == '}') return fail(Error::Kind::syntax, texts::kTrailingComma);
      if (*c != '"') return fail(Error::Kind::syntax, texts::kKeyMustBeString);
      if (auto r = parse_string(scratch); !r) return std::unexpected(r.error());
      if (auto r = expect_colon(); !r) return r;
      break;
    }
  }
}

Result<boost::json::value> TextReader::read_value() {
  const auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
  return read_value_inner();
}

// Calls itself for nested values; the depth limit is what bounds the call stack. Arrays take their
// level inside read_sequence, while objects take it here because read_members leaves the count
// alone.
Result<boost::json::value> TextReader::read_value_inner() {
  std::string scratch;
  const auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
  switch (*c) {
    case 'n':
      if (auto r = parse_ident("null"); !r) return std::unexpected(r.error());
      return boost::json::value(nullptr);
    case 't':
      if (auto r = parse_ident("true"); !r) return std::unexpected(r.error());
      return boost::json::value(true);
    case 'f':
      if (auto r = parse_ident("false"); !r) return std::unexpected(r.error());
      return boost::json::value(false);
    case '"': {
      auto s = parse_string(scratch);
      if (!s) return std::unexpected(s.error());
      return boost::json::value(boost::json::string(*s));
    }
    case '[': {
      boost::json::array arr;
      auto r = read_sequence([&]() -> Result<void> {
        auto v = read_value_inner();
        if (!v) return std::unexpected(v.error());
        arr.push_back(std::move(*v));
        return {};
      });
      if (!r) return std::unexpected(r.error());
      return boost::json::value(std::move(arr));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      boost::json::object obj;
      auto r = read_members([&](std::string_view key) -> Result<void> {
        std::string k(key);
        if (auto colon = expect_colon(); !colon) return colon;
        auto v = read_value_inner();
        if (!v) return std::unexpected(v.error());
        obj[k] = std::move(*v);  // a repeated key keeps its last value
        return {};
      });
      if (!r) return std::unexpected(r.error());
      leave();
      return boost::json::value(std::move(obj));
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::Kind::u64:
            // Values that fit are stored as int64, so the uint64 kind appears only above
            // 9223372036854775807.
            if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
              return boost::json::value(static_cast<std::int64_t>(n->u));
            return boost::json::value(n->u);
          case Number::Kind::i64:
            return boost::json::value(n->i);
          case Number::Kind::f64:
            return boost::json::value(n->f);
        }
      }
      return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kExpectedValue)));
  }
}

// Reads a record from an object, by key, or from an array, by position. read_field gets the
// field's index with the cursor before its value and must consume that value. The returned set
// tells the caller which fields were present, so it can fill in the others.
Result<FieldSet> TextReader::read_record(const RecordShape& shape,
                                         FunctionRef<Result<void>(std::size_t)> read_field) {
  const auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
  if (*c != '{' && *c != '[') return std::unexpected(invalid_type_here(shape.type_text));
  if (auto r = enter(); !r) return std::unexpected(r.error());
  ++pos_;
  FieldSet seen;
  // c is a copy taken before the cursor moved, so it still holds the opening bracket.
  Result<void> r = *c == '{' ? read_record_object(shape, read_field, seen)
                             : read_record_array(shape, read_field, seen);
  if (!r) return std::unexpected(r.error());
  leave();
  return seen;
}

// Starts after the opening brace and consumes the closing one. on_member is called with pos_ just
// past the key and must take the colon and the value; leaving the colon to it lets a key be
// refused first. The key may live in scratch, so it holds until the callback returns.
Result<void> TextReader::read_members(FunctionRef<Result<void>(std::string_view)> on_member) {
  std::string scratch;
  for (bool first = true;; first = false) {
    auto c = peek_nonws();
    if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofObject)));
    if (*c == '}') {
      ++pos_;
      return {};
    }
    // No comma is wanted before the first member; after one, a closing brace is an error, so
    // {"a":1,} is refused.
    if (!first) {
      if (*c != ',')
        return std::unexpected(
            error_here(Error::Kind::syntax, std::string(texts::kExpectedCommaBrace)));
      ++pos_;
      c = peek_nonws();
      if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofValue)));
      if (*c == '}')
        return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kTrailingComma)));
    }
    if (*c != '"')
      return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kKeyMustBeString)));
    auto key = parse_string(scratch);
    if (!key) return std::unexpected(key.error());
    if (auto r = on_member(*key); !r) return r;
  }
}

Result<void> TextReader::read_record_object(const RecordShape& shape,
                                            FunctionRef<Result<void>(std::size_t)> read_field,
                                            FieldSet& seen) {
  auto members = read_members([&](std::string_view key) -> Result<void> {
    const auto index = field_index(shape.fields, key);
    if (index) {
      // A repeated key is refused before its value is looked at.
      if (seen.test(*index)) return std::unexpected(place(duplicate_field(key)));
      if (auto r = expect_colon(); !r) return r;
      // An error from read_field that has no position yet gets the current one; one that has a
      // position keeps it.
      if (auto r = read_field(*index); !r) return std::unexpected(place(r.error()));
      seen.set(*index);
      return {};
    }
    if (shape.deny_unknown_fields) return std::unexpected(place(unknown_field(key, shape.fields)));
    if (auto r = expect_colon(); !r) return r;
    return skip_value();
  });
  if (!members) return members;
  // Runs once the object has closed and reports the first missing field in declared order. Bit i
  // of optional_fields excuses field i: with mask 4, (4 >> 2) & 1 is 1, so the third may be
  // absent. A shape must not have more fields than the mask has bits.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen.test(i) && !((shape.optional_fields >> i) & 1U))
      return std::unexpected(place(missing_field(shape.fields[i])));
  }
  return {};
}

// Elements fill the fields in declared order. min_array_elements decides how early the array may
// end, and without it all fields are needed; optional_fields is not consulted here. With three
// fields and a minimum of 2, [1,2] leaves the third unset in seen, and [1] fails with length 1.
Result<void> TextReader::read_record_array(const RecordShape& shape,
                                           FunctionRef<Result<void>(std::size_t)> read_field,
                                           FieldSet& seen) {
  const std::size_t n = shape.fields.size();
  const std::size_t min = shape.min_array_elements.value_or(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = peek_nonws();
    if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofList)));
    if (*c == ']') {
      if (i < min) return std::unexpected(place(invalid_length(i, shape.short_array_text)));
      ++pos_;
      return {};
    }
    if (i > 0) {
      if (*c != ',')
        return std::unexpected(
            error_here(Error::Kind::syntax, std::string(texts::kExpectedCommaBracket)));
      ++pos_;
      c = peek_nonws();
      if (c == ']')
        return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kTrailingComma)));
    }
    if (auto r = read_field(i); !r) return std::unexpected(place(r.error()));
    seen.set(i);
  }
  // The loop ends with the last field read but the bracket still open.
  return end_array();
}

// Closes an array that may hold no more elements. With two fields, [1,2,3] is refused at the 3 as
// trailing characters, while [1,2,] is named a trailing comma.
Result<void> TextReader::end_array() {
  const auto c = peek_nonws();
  if (!c) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofList)));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    if (peek_nonws() == ']')
      return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kTrailingComma)));
  }
  return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kTrailingCharacters)));
}

// Expects the cursor at or before '[' and takes its own nesting level, so callers must not call
// enter() for it. read_element must consume one whole value; commas and the closing bracket are
// handled here.
Result<void> TextReader::read_sequence(FunctionRef<Result<void>()> read_element) {
  const auto c = peek_nonws();
  if (c != '[') return std::unexpected(invalid_type_here(texts::kExpectedSequence));
  if (auto r = enter(); !r) return r;
  ++pos_;
  for (bool first = true;; first = false) {
    auto d = peek_nonws();
    if (!d) return std::unexpected(error_here(Error::Kind::eof, std::string(texts::kEofList)));
    if (*d == ']') {
      ++pos_;
      break;
    }
    if (!first) {
      if (*d != ',')
        return std::unexpected(
            error_here(Error::Kind::syntax, std::string(texts::kExpectedCommaBracket)));
      ++pos_;
      if (peek_nonws() == ']')
        return std::unexpected(error_here(Error::Kind::syntax, std::string(texts::kTrailingComma)));
    }
    if (auto r = read_element(); !r) return std::unexpected(place(r.error()));
  }
  leave();
  return {};
}

// The size is checked before a byte is read, and a text of exactly max_bytes passes. finish() then
// refuses anything but whitespace after the value, so "{} x" is an error and not an empty object.
Result<boost::json::value> parse(std::string_view text, const ParseLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(message_error(
        Error::Kind::limit, fmt::format(texts::kTextTooLong, text.size(), limits.max_bytes)));
  TextReader reader(text, limits.max_depth);
  auto v = reader.read_value();
  if (!v) return v;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return v;
}

}  // namespace platform::json
