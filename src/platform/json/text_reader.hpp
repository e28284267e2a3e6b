#pragma once
// Strict one-pass reader over JSON text, in the manner of serde_json's deserializer: records
// are filled straight from the text, repeated keys are seen (a parsed tree would keep only the
// last one), and every error carries the line and column at which reading stopped.

#include <bitset>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/json/error.hpp"

namespace platform::json {

inline constexpr std::size_t kDefaultMaxDepth = 128;

// Non-owning reference to a callable, so record readers take lambdas without allocating.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// How a record shows itself to the reader. Field indexes are positions in `fields`.
struct RecordShape {
  std::string_view type_text;         // "struct Usage": expected text of a wrong-kind value
  std::string_view short_array_text;  // "struct Usage with 4 elements"
  std::span<const std::string_view> fields;
  // Object form: bit i set when field i may be left out.
  std::uint64_t optional_fields = 0;
  // Array form: how many leading elements must be there (fields.size() when unset).
  std::optional<std::size_t> min_array_elements;
  // Object form: refuse keys outside `fields` ("unknown field") instead of passing over them.
  bool deny_unknown_fields = false;
};

// Which fields a record read met (object form: keys seen; array form: elements present).
using FieldSet = std::bitset<64>;

// Whether values passed over (unknown members) count against the depth limit. Frame readers pass
// them over at any depth; a document whose whole nesting is limited bounds them too.
enum class SkipDepth { unbounded, bounded };

class TextReader {
 public:
  explicit TextReader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth,
                      SkipDepth skip_depth = SkipDepth::unbounded)
      : text_(text), depth_(max_depth), skip_depth_(skip_depth) {}

  // ---- position and errors
  std::size_t offset() const { return pos_; }
  Position position_at(std::size_t offset) const;
  // An error placed at the next unread byte.
  Error error_here(Error::Kind kind, std::string message) const;
  // Gives an error from a record rule the current position, unless it already has one.
  Error place(Error e) const;

  // ---- whitespace and structure
  // Skips space, tab, line feed and carriage return; returns the next byte, not consumed.
  std::optional<char> peek_nonws();
  void advance() { ++pos_; }
  // Only whitespace may remain: else "trailing characters".
  Result<void> finish();

  // ---- values (the reader stands before the value; whitespace is skipped first)
  // A JSON string with escapes decoded. Any other kind: invalid type, expected "a string".
  Result<std::string> read_string();
  // A boolean. Any other kind: invalid type, expected "a boolean".
  Result<bool> read_bool();
  // An integer without fraction or exponent in [0, max]. Out of range (negative included):
  // invalid value; a fraction, an exponent or any other kind: invalid type. `expected` names the
  // target type ("u32").
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // An integer in [min, max] under the same rules.
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Any JSON number as a double (expected text "f64").
  Result<double> read_double();
  // Consumes a literal null and answers true; answers false (nothing consumed) for any other
  // value. Used for members where null counts as absent.
  Result<bool> read_null();
  // A string naming one of `names`: its index. Unknown: "unknown variant".
  Result<std::size_t> read_variant(std::span<const std::string_view> names);
  // Passes over one well-formed value; nesting is counted on the heap, and against the depth
  // limit only under SkipDepth::bounded.
  Result<void> skip_value();
  // One value as a tree (depth-limited). A repeated key keeps its last value.
  Result<boost::json::value> read_value();

  // ---- records
  // Reads a record in object form ({"field": value, ...}, any order, unknown keys passed over
  // unless denied) or array form ([value, ...] in field order). `read_field(i)` is called with
  // the reader standing before field i's value and must consume exactly that value.
  // Errors: wrong kind ("invalid type: ..., expected struct X"), "duplicate field", "missing
  // field" (first absent required field in field order), "invalid length" (short array),
  // "trailing characters" (long array), the syntax errors and "recursion limit exceeded".
  Result<FieldSet> read_record(const RecordShape& shape,
                               FunctionRef<Result<void>(std::size_t)> read_field);
  // An array of elements, each read by `read_element()`. Wrong kind: expected "a sequence".
  Result<void> read_sequence(FunctionRef<Result<void>()> read_element);

  // ---- lower level, for readers with their own top-level grammar
  // The reader stands on an opening quote: the decoded string, a view into the text when it
  // holds no escape, else into `scratch`.
  Result<std::string_view> parse_string(std::string& scratch);
  // Describes the value at the reader for a type error, consuming it ("null", "integer `5`",
  // "sequence", ...); syntax errors inside it win.
  Result<Unexpected> describe_value(std::string& scratch);
  // Builds "invalid type: <value here>, expected <expected>", placed at the value.
  Error invalid_type_here(std::string_view expected);
  // After a consumed '{' (and enter()): the members up to and including '}', each decoded key
  // handed to `on_member`, which must take the colon (expect_colon) and the value. For maps with
  // free keys; a repeated key is the caller's to judge.
  Result<void> read_members(FunctionRef<Result<void>(std::string_view)> on_member);
  // Skips whitespace and takes a colon: "expected `:`", or "EOF while parsing an object".
  Result<void> expect_colon();
  Result<void> enter();  // takes one nesting level ("recursion limit exceeded" when spent)
  void leave() { ++depth_; }

 private:
  struct Number {
    enum class Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // Where a number's parts lie in the text, once its syntax has been checked.
  struct NumberText {
    std::size_t start = 0;
    bool negative = false;
    bool is_float = false;
    std::size_t int_start = 0, int_end = 0;
    std::size_t frac_start = 0, frac_end = 0;
    long long exp = 0;
  };
  // Checks a number's syntax only; a value skipped unread needs no more.
  Result<NumberText> scan_number();
  Result<Number> parse_number();
  // An integer token (a fraction or an exponent is a type error); `where` gets its position.
  // `at` receives the number's offset; its line and column are worked out only for an error.
  Result<Number> read_integer(std::string_view expected, std::size_t& at);
  Result<void> parse_ident(std::string_view rest);
  Result<void> read_record_object(const RecordShape& shape,
                                  FunctionRef<Result<void>(std::size_t)> read_field,
                                  FieldSet& seen);
  Result<void> read_record_array(const RecordShape& shape,
                                 FunctionRef<Result<void>(std::size_t)> read_field, FieldSet& seen);
  Result<void> end_array();
  Result<boost::json::value> read_value_inner();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_;
  SkipDepth skip_depth_;
};

struct ParseLimits {
  std::size_t max_depth = kDefaultMaxDepth;
  std::size_t max_bytes = std::size_t{64} << 20;
};

// Parses one JSON text (only whitespace around it) into a tree, under the limits. Text errors
// carry their position; a text over max_bytes is refused before it is read.
Result<boost::json::value> parse(std::string_view text, const ParseLimits& limits = {});

}  // namespace platform::json
