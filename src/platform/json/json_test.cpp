/*
 * Fixes the observable behaviour of the JSON code: number and string formatting, the writer, the
 * tree parser, and the record readers for text and for parsed values. Error wording and positions
 * are compared exactly, so a changed message text shows up here as a failure. Small, read_small
 * and small_error form one sample record reader that the text record tests share. The last test
 * mutates valid texts at random and compares parsing, skipping and Boost.JSON's own parser on the
 * same input.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/number.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/value_reader.hpp"
#include "platform/json/write.hpp"

namespace pj = platform::json;

namespace {

TEST(Number, ShortestRoundTripLayout) {
  struct Case {
    double x;
    const char* bare;
    const char* plus;
  };
  // Plain notation is used from 1e-5 up to below 1e16, and an exponent outside that range. Whole
  // numbers keep ".0", so they read back as floats. The "plus" column differs just where the
  // exponent is positive: 1e16 becomes "1e+16", while 1e-6 is the same in both. The 0.7f row shows
  // the digits a float takes on once widened to double.
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {1.0, "1.0", "1.0"},
      {100.0, "100.0", "100.0"},
      {123.25, "123.25", "123.25"},
      {0.5, "0.5", "0.5"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {-2.5, "-2.5", "-2.5"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "1e-6"},
      {2.5e-7, "2.5e-7", "2.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {1e300, "1e300", "1e+300"},
      {1.5e300, "1.5e300", "1.5e+300"},
      {120000.0, "120000.0", "120000.0"},
      {static_cast<double>(0.7f), "0.699999988079071", "0.699999988079071"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pj::format_double(c.x), c.bare) << c.bare;
    EXPECT_EQ(pj::format_double(c.x, pj::ExponentSign::plus), c.plus) << c.plus;
    // Reads back as the same double.
    EXPECT_EQ(std::strtod(pj::format_double(c.x).c_str(), nullptr), c.x) << c.bare;
  }
  std::string out;
  // append_double reports a non-finite number by returning false and leaves the output untouched,
  // so the caller can choose what to do. format_double has no such result and gives "null".
  EXPECT_FALSE(pj::append_double(out, std::nan("")));
  EXPECT_FALSE(pj::append_double(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(pj::format_double(-std::numeric_limits<double>::infinity()), "null");
}

TEST(Quote, RustDebugForm) {
  struct Case {
    std::string in, out;
  };
  // The NUL row passes its length, since a plain literal would end at the first NUL. The row with
  // "a" and "b" is split into two literals because the hex escape would otherwise take in the b as
  // another digit. The final row is invalid UTF-8, and its byte comes out as U+FFFD. Printable
  // non-ASCII text stays as it is, while invisible characters such as U+2028 are escaped.
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"a\xe2\x80\xa8"
       "b",
       "\"a\\u{2028}b\""},
      {"\xef\xbb\xbf", "\"\\u{feff}\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::debug_quote(c.in), c.out) << c.out;
}

TEST(Writer, StringEscapingAndKeyOrders) {
  std::string out;
  // The explicit length is the number of bytes in the literal. JSON form differs from the debug
  // form above: controls with a short escape use it, others become four hex digits, and '/', DEL
  // and UTF-8 bytes pass through unescaped.
  pj::append_string(out, std::string("q\"b\\n\n\x01/\x7f\xc3\xa9\b\f\r\t\x1f", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\u0001/\x7f\xc3\xa9\\b\\f\\r\\t\\u001f\"");

  boost::json::object o;
  o["b"] = 1;
  o["a"] = boost::json::array{true, nullptr, -3, 0.5};
  o["A"] = boost::json::object{{"z", "x"}, {"y", boost::json::array{}}};
  o["e"] = boost::json::object{};
  // The largest 64-bit unsigned value has to be written as an integer, since a double can't hold
  // it exactly.
  o["u"] = std::numeric_limits<std::uint64_t>::max();
  // By default the members come out in insertion order. The sorted form compares bytes, so "A"
  // comes before "a", and it also sorts the nested object, where "y" moves ahead of "z". Arrays
  // keep their order in both.
  const boost::json::value v(o);
  EXPECT_EQ(
      pj::to_text(v).value(),
      R"({"b":1,"a":[true,null,-3,0.5],"A":{"z":"x","y":[]},"e":{},"u":18446744073709551615})");
  EXPECT_EQ(
      pj::to_text(v, {.order = pj::KeyOrder::sorted}).value(),
      R"({"A":{"y":[],"z":"x"},"a":[true,null,-3,0.5],"b":1,"e":{},"u":18446744073709551615})");
  // Indented output puts a space after the colon and ends without a newline.
  EXPECT_EQ(pj::to_text(boost::json::object{{"b", boost::json::array{1, 2}}, {"a", 1}},
                        {.order = pj::KeyOrder::sorted, .indent = 2})
                .value(),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(Writer, FloatPolicies) {
  // The integer 1 is allowed and the nested 1.0 is not: refusal goes by the stored type, not by
  // whether the number is whole.
  const boost::json::value v = boost::json::array{1, boost::json::array{1.0}};
  std::string out;
  auto r = pj::write(v, out, {.floats = pj::FloatPolicy::refuse});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), pj::Error::Kind::float_refused);
  EXPECT_EQ(out, "[1,[");  // what was written before the fault stays

  // Without a policy, NaN fails with its own kind, separate from float_refused. Writing null in
  // its place has to be asked for.
  const boost::json::value nan = boost::json::array{std::nan("")};
  auto n = pj::to_text(nan);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), pj::Error::Kind::non_finite);
  EXPECT_EQ(pj::to_text(nan, {.floats = pj::FloatPolicy::write_non_finite_as_null}).value(),
            "[null]");
  EXPECT_EQ(pj::to_text(boost::json::value(1e16), {.exponent = pj::ExponentSign::plus}).value(),
            "1e+16");
}

// Success gives "ok", so accepted and refused texts can sit in the same table.
std::string parse_error(std::string_view text) {
  auto r = pj::parse(text);
  if (r) return "ok";
  return r.error().to_string();
}

TEST(Parse, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string text, error;
  };
  // Columns count bytes on the current line. At the end of the text the column is the number of
  // bytes read there, so "[1,2" gives 4 and an empty text gives 0. Otherwise it points at the byte
  // that can't be accepted, as with the 1 in {"a" 1} at column 6. A number out of range is placed
  // at its first byte. Overlong and surrogate UTF-8 sequences fail at their lead byte, and a byte
  // order mark isn't skipped. An exponent too small for a double, 1e-400, is accepted.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"\n\n  nul", "EOF while parsing a value at line 3 column 5"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"1e-400", "ok"},
      {" {\"a\": [1, {\"b\": null}], \"c\": \"\\ud83d\\ude00\"} ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Parse, ValuesLimitsAndRepeatedKeys) {
  auto v = pj::parse(R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":"\u00e9","a":3})");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& o = v->as_object();
  // Six members are written, but "a" appears twice and takes one place.
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(o.at("a").as_int64(), 3);  // last value wins in a tree
  EXPECT_EQ(o.at("b").as_int64(), -2);
  // 18446744073709551615 is 2^64 - 1, which doesn't fit a signed 64-bit integer and is kept as
  // unsigned.
  EXPECT_EQ(o.at("c").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.at("d").as_double(), 1.5);
  EXPECT_EQ(o.at("e").as_string(), "\xc3\xa9");
  // The whole number -0 is the integer 0; -0.0 stays a float.
  EXPECT_EQ(*pj::parse("-0"), *pj::parse("0"));
  EXPECT_EQ(pj::parse("-0")->as_int64(), 0);
  EXPECT_TRUE(pj::parse("-0.0")->is_double());
  EXPECT_TRUE(pj::parse("-0e0")->is_double());
  // One more than the largest unsigned value no longer fits an integer, so it becomes a double
  // instead of failing.
  EXPECT_TRUE(pj::parse("18446744073709551616")->is_double());

  // 127 levels are fine, the 128th is refused; the default is the same as serde_json's.
  EXPECT_TRUE(pj::parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // None of these brackets is closed, yet the limit is reported rather than the early end: reading
  // stops at the 128th level, however long the text is.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");

  // The text has 7 bytes, one more than allowed.
  auto big = pj::parse("[1,2,3]", {.max_bytes = 6});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), pj::Error::Kind::limit);
}

// A record shaped like a small peer message: request_id (text), count (u32), flag (bool),
// note (optional text, null counts as absent).
struct Small {
  std::string request_id;
  std::uint32_t count = 0;
  bool flag = false;
  std::optional<std::string> note;
};
// The order matters twice: read_small switches on these indexes, and the array form assigns its
// elements by the same positions.
constexpr std::string_view kSmallFields[] = {"request_id", "count", "flag", "note"};
// Bit 3 of the mask marks "note", the field at index 3, as optional. The minimum of 3 lets an
// array leave out that last element. The second text is the one used in invalid length messages.
const pj::RecordShape kSmall{"struct Small", "struct Small with 4 elements", kSmallFields,
                             /*optional_fields=*/0b1000, /*min_array_elements=*/3};

// Reads one Small and shows how the reader is driven: read_record handles the braces or brackets,
// the keys and the required fields, and calls back with the index of a known field. The callback
// then has to consume that field's value from the same reader. Errors are passed up unchanged, and
// s is returned once finish has also succeeded.
pj::Result<Small> read_small(std::string_view text, bool deny_unknown = false) {
  pj::TextReader r(text);
  Small s;
  // The shared shape is constant, so the unknown-field rule is set on a copy.
  pj::RecordShape shape = kSmall;
  shape.deny_unknown_fields = deny_unknown;
  auto seen = r.read_record(shape, [&](std::size_t i) -> pj::Result<void> {
    switch (i) {
      case 0: {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        s.request_id = *v;
        return {};
      }
      case 1: {
        // The upper bound is the largest 32-bit value, so the narrowing cast below can't lose
        // bits.
        auto v = r.read_unsigned(0xFFFFFFFFu, "u32");
        if (!v) return std::unexpected(v.error());
        s.count = static_cast<std::uint32_t>(*v);
        return {};
      }
      case 2: {
        auto v = r.read_bool();
        if (!v) return std::unexpected(v.error());
        s.flag = *v;
        return {};
      }
      default: {
        // There are three outcomes: an error, true when a null was consumed, and false when
        // something else is next. After false the value is still unread, so read_string can take
        // it.
        auto null = r.read_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        s.note = *v;
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Reading a record stops at its closing bracket. finish is what refuses text left after it, such
  // as the x in "{...} x".
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return s;
}

// Gives the message without its position, so the tables below needn't count columns.
std::string small_error(std::string_view text, bool deny_unknown = false) {
  auto r = read_small(text, deny_unknown);
  return r ? "ok" : r.error().detail();
}

TEST(TextRecord, ObjectAndArrayForms) {
  // The unknown "x" appears twice without an error, as the duplicate check applies to declared
  // fields. Members may come in any order.
  auto a = read_small(
      R"( { "count" : 7 , "x":{"deep":[[[{}]]]}, "flag":true, "request_id":"r1", "x":0 } )");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->request_id, "r1");
  EXPECT_EQ(a->count, 7u);
  EXPECT_TRUE(a->flag);
  EXPECT_FALSE(a->note);

  // 4294967295 is the largest u32, so this also tests the inclusive upper bound. The last element
  // fills the optional note.
  auto b = read_small(R"(["r2", 4294967295, false, "n"])");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->count, 4294967295u);
  EXPECT_EQ(b->note, "n");
  auto c = read_small(R"(["r2", 1, false])");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->note);
  // Keys compare after unescaping.
  EXPECT_EQ(small_error(R"({"request\u005fid":"r","count":1,"flag":true})"), "ok");
  // A skipped member is checked for syntax only: numbers beyond a double's range pass there.
  EXPECT_EQ(small_error(R"({"x":1e400,"request_id":"r","count":1,"flag":true,"y":[-1e999,{"z":9e99999}]})"),
            "ok");
  // Skipping still demands a complete number: an exponent without digits fails even in an unknown
  // member.
  EXPECT_EQ(small_error(R"({"x":1e,"request_id":"r","count":1,"flag":true})"), "invalid number");
  // -0 is read as the integer 0.
  auto zero = read_small(R"(["r3", -0, false])");
  ASSERT_TRUE(zero) << zero.error().to_string();
  EXPECT_EQ(zero->count, 0u);

  struct Case {
    std::string text, error;
  };
  // Missing fields are reported in declaration order, so {} names "request_id" first. A duplicate
  // is found from the key alone, before its colon or value, and a null note counts as already
  // seen. Names are case-sensitive. An array that is too short is a length error, while a fifth
  // element is reported as trailing characters. Numbers with a fraction or exponent are floats
  // even when whole, as 3e0 shows, and so is 2^64, which is why these give a type error and not a
  // range error.
  const Case cases[] = {
      {R"({})", "missing field `request_id`"},
      {R"({"flag":true})", "missing field `request_id`"},
      {R"({"request_id":"a","flag":true})", "missing field `count`"},
      {R"({"Request_id":"a","count":1,"flag":true})", "missing field `request_id`"},
      {R"({"request_id":"a","request_id":"b","count":1,"flag":true})",
       "duplicate field `request_id`"},
      {R"({"note":null,"note":"x","request_id":"a","count":1,"flag":true})",
       "duplicate field `note`"},
      {R"({"request_id":"a","request_id")", "duplicate field `request_id`"},
      {R"([])", "invalid length 0, expected struct Small with 4 elements"},
      {R"(["a",1])", "invalid length 2, expected struct Small with 4 elements"},
      {R"(["a",1,true,null,5])", "trailing characters"},
      {R"(["a",1,true,null,])", "trailing comma"},
      {R"(["a",1,])", "trailing comma"},
      {R"(["a" 1])", "expected `,` or `]`"},
      {R"(["a",)", "EOF while parsing a value"},
      {R"(["a")", "EOF while parsing a list"},
      {R"({"request_id":"a",)", "EOF while parsing a value"},
      {R"({"request_id":"a")", "EOF while parsing an object"},
      {R"({"request_id":"a" "count":1})", "expected `,` or `}`"},
      {R"({"request_id":"a",})", "trailing comma"},
      {R"({"request_id":"a",1:2})", "key must be a string"},
      {R"({"request_id" "a"})", "expected `:`"},
      {R"(null)", "invalid type: null, expected struct Small"},
      {R"("x")", "invalid type: string \"x\", expected struct Small"},
      {R"(12)", "invalid type: integer `12`, expected struct Small"},
      {R"(true)", "invalid type: boolean `true`, expected struct Small"},
      {R"(x)", "expected value"},
      {R"(["a",-1,true])", "invalid value: integer `-1`, expected u32"},
      {R"(["a",4294967296,true])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["a",3.0,true])", "invalid type: floating point `3.0`, expected u32"},
      {R"(["a",3e0,true])", "invalid type: floating point `3.0`, expected u32"},
      {R"(["a",18446744073709551616,true])",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"(["a","3",true])", "invalid type: string \"3\", expected u32"},
      {R"(["a",03,true])", "invalid number"},
      {R"(["a",1,"true"])", "invalid type: string \"true\", expected a boolean"},
      {R"(["a",1,tru])", "expected ident"},
      {R"([1,1,true])", "invalid type: integer `1`, expected a string"},
      {R"([[],1,true])", "invalid type: sequence, expected a string"},
      {R"([{},1,true])", "invalid type: map, expected a string"},
      {R"(["a",1,true,7])", "invalid type: integer `7`, expected a string"},
      {R"({"request_id":"a","count":1,"flag":true,"x":[1,]})", "trailing comma"},
      {R"({"request_id":"a","count":1,"flag":true,"x":[1,}]})", "expected value"},
      {R"({"request_id":"a","count":1,"flag":true} x)", "trailing characters"},
  };
  for (const auto& row : cases) EXPECT_EQ(small_error(row.text), row.error) << row.text;

  // With unknown fields denied, the message lists all the accepted names, including the optional
  // one.
  EXPECT_EQ(small_error(R"({"request_id":"a","count":1,"flag":true,"extra":1})", true),
            "unknown field `extra`, expected one of `request_id`, `count`, `flag`, `note`");
}

TEST(TextRecord, PositionsAndDepth) {
  auto e = read_small("{\n  \"request_id\": \"a\",\n  \"count\": -1}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid value: integer `-1`, expected u32 at line 3 column 12");

  // An unknown member nested far deeper than the depth limit is passed over without recursion.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(small_error(R"({"request_id":"a","count":1,"flag":true,"x":)" + deep + "}"), "ok");
  // By default a skipped value has no depth limit, so the unclosed brackets are reported as an
  // early end of text and not as too deep.
  EXPECT_EQ(small_error(R"({"x":)" + std::string(200000, '[')), "EOF while parsing a list");

  // Bounded, a passed-over value takes levels as a read one does and gives them back.
  const auto bounded = [](const std::string& unknown, std::size_t depth) {
    const std::string text = R"({"request_id":"a","count":1,"flag":true)" + unknown + "}";
    pj::TextReader r(text, depth, pj::SkipDepth::bounded);
    auto rec = r.read_record(kSmall, [&](std::size_t) { return r.skip_value(); });
    return rec ? std::string("ok") : rec.error().detail();
  };
  // The record takes one level and "[[]]" takes two, which makes three under a limit of 4. One
  // more nested array or object reaches the limit and is refused, just as the 128th level is for
  // parse.
  EXPECT_EQ(bounded(R"(,"x":[[]])", 4), "ok");
  EXPECT_EQ(bounded(R"(,"x":[{}])", 4), "ok");
  // This passes because "x" gives its levels back when it ends. Were they kept, "y" would start
  // too deep.
  EXPECT_EQ(bounded(R"(,"x":[[]],"y":{"z":[]})", 4), "ok");
  EXPECT_EQ(bounded(R"(,"x":[[[]]])", 4), "recursion limit exceeded");
  EXPECT_EQ(bounded(R"(,"x":[{"z":{}}])", 4), "recursion limit exceeded");
  EXPECT_EQ(bounded(",\"x\":" + deep, pj::kDefaultMaxDepth), "recursion limit exceeded");

  // Record levels count: 127 opened levels leave room for none.
  pj::TextReader r(R"({"a":1})", 1);
  // The record's own brace already reaches a limit of 1, so the error comes before any member is
  // read and the callback has no value to consume.
  auto rec = r.read_record(kSmall, [](std::size_t) -> pj::Result<void> { return {}; });
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().detail(), "recursion limit exceeded");
}

TEST(TextReader, VariantsSignedAndDoubles) {
  constexpr std::string_view names[] = {"deepseek", "openrouter"};
  constexpr std::string_view one[] = {"cloud"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  // The result is the index into the given names. The plain string and the object with a single
  // null member are two spellings of the same variant.
  EXPECT_EQ(pj::TextReader(R"("openrouter")").read_variant(names).value(), 1u);
  EXPECT_EQ(pj::TextReader(R"({"deepseek":null})").read_variant(names).value(), 0u);
  // Matching is case-sensitive. This message and the two after it show the wording for two, one
  // and three accepted names.
  EXPECT_EQ(pj::TextReader(R"("DeepSeek")").read_variant(names).error().detail(),
            "unknown variant `DeepSeek`, expected `deepseek` or `openrouter`");
  EXPECT_EQ(pj::TextReader(R"("x")").read_variant(one).error().detail(),
            "unknown variant `x`, expected `cloud`");
  EXPECT_EQ(pj::TextReader(R"("x")").read_variant(three).error().detail(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");

  // The lowest 64-bit value has no positive counterpart in its type, so a reader that parsed the
  // digits as signed and then negated them would fail here.
  EXPECT_EQ(pj::TextReader("-9223372036854775808")
                .read_signed(std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), "i64")
                .value(),
            std::numeric_limits<std::int64_t>::min());
  // Both ends of the range are inclusive: -128 and 127 are the limits, and the first value beyond
  // either end is refused by name.
  EXPECT_EQ(pj::TextReader("-129").read_signed(-128, 127, "i8").error().detail(),
            "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(pj::TextReader("128").read_signed(-128, 127, "i8").error().detail(),
            "invalid value: integer `128`, expected i8");
  EXPECT_EQ(pj::TextReader("-0").read_signed(-1, 1, "i8").value(), 0);
  // An integer is accepted where a double is asked for, but the opposite isn't true of the
  // unsigned reader, which refuses 3.0.
  EXPECT_EQ(pj::TextReader("1").read_double().value(), 1.0);
  EXPECT_EQ(pj::TextReader("-2.5e-3").read_double().value(), -2.5e-3);
  EXPECT_EQ(pj::TextReader("null").read_double().error().detail(),
            "invalid type: null, expected f64");
  // Reading a double needs its value, so the range applies here, unlike in a skipped member.
  EXPECT_EQ(pj::TextReader("1e999").read_double().error().detail(), "number out of range");

  std::vector<std::string> seen;
  pj::TextReader seq(R"([ "a" , "b" ])");
  // The callback runs once per element and reads from the same reader, which handles the brackets
  // and commas around it.
  ASSERT_TRUE(seq.read_sequence([&]() -> pj::Result<void> {
    auto s = seq.read_string();
    if (!s) return std::unexpected(s.error());
    seen.push_back(*s);
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  pj::TextReader notseq(R"({"a":1})");
  EXPECT_EQ(notseq.read_sequence([]() -> pj::Result<void> { return {}; }).error().detail(),
            "invalid type: map, expected a sequence");
}

TEST(ValueRecord, ObjectArrayAndErrors) {
  constexpr std::string_view fields[] = {"path", "sha256"};
  // The last three values say that no field is optional, that no smaller array length is set, so
  // both elements are needed, and that unknown fields are refused.
  const pj::RecordShape shape{"struct RawArtifactHash",
                              "struct RawArtifactHash with 2 elements",
                              fields,
                              0,
                              std::nullopt,
                              true};
  // Returns either the error text or the visited fields in order, such as "path=p;sha256=d;", so
  // one string comparison covers both the values and the visiting order.
  auto read = [&](std::string_view text) -> std::string {
    auto v = pj::parse(text);
    if (!v) return v.error().to_string();
    std::vector<std::string> order;
    auto r = pj::record_from(*v, shape,
                             [&](std::size_t i, const boost::json::value& f) -> pj::Result<void> {
                               auto s = pj::string_from(f);
                               if (!s) return std::unexpected(s.error());
                               order.push_back(std::string(fields[i]) + "=" + *s);
                               return {};
                             });
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& o : order) out += o + ";";
    return out;
  };
  // Members are visited in name order, whatever the text's order.
  EXPECT_EQ(read(R"({"sha256":"d","path":"p"})"), "path=p;sha256=d;");
  EXPECT_EQ(read(R"(["p","d"])"), "path=p;sha256=d;");
  // A short array names the expected shape, while a long one has a different text. The text reader
  // instead reports an extra element as trailing characters. These errors show no position, as
  // they come from an already parsed tree.
  EXPECT_EQ(read(R"(["p"])"), "invalid length 1, expected struct RawArtifactHash with 2 elements");
  EXPECT_EQ(read(R"(["p","d","x"])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"({"path":"p"})"), "missing field `sha256`");
  EXPECT_EQ(read(R"({"path":"p","sha256":"d","extra":1})"),
            "unknown field `extra`, expected `path` or `sha256`");
  EXPECT_EQ(read(R"({"path":1,"sha256":"d"})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"("p")"), "invalid type: string \"p\", expected struct RawArtifactHash");

  // Returns the number as text or the full error, so both outcomes compare as strings.
  const auto u = [](std::string_view text, std::uint64_t max, std::string_view name) {
    auto r = pj::unsigned_from(pj::parse(text).value(), max, name);
    return r ? std::to_string(*r) : r.error().to_string();
  };
  EXPECT_EQ(u("65535", 65535, "u16"), "65535");
  EXPECT_EQ(u("70000", 65535, "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(u("-1", 255, "u8"), "invalid value: integer `-1`, expected u8");
  // A float is refused by its stored type, even though 2.0 is whole.
  EXPECT_EQ(u("2.0", 65535, "u16"), "invalid type: floating point `2.0`, expected u16");
  EXPECT_EQ(u("\"2\"", 65535, "u16"), "invalid type: string \"2\", expected u16");
  EXPECT_EQ(u("18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "u64"),
            "18446744073709551615");

  constexpr std::string_view caps[] = {"proposal_tokens", "logprobs"};
  const auto var = [&](std::string_view text) {
    auto r = pj::variant_from(pj::parse(text).value(), caps);
    return r ? std::to_string(*r) : r.error().to_string();
  };
  EXPECT_EQ(var(R"("logprobs")"), "1");
  EXPECT_EQ(var(R"({"logprobs":null})"), "1");
  EXPECT_EQ(var(R"("nope")"), "unknown variant `nope`, expected `proposal_tokens` or `logprobs`");
  // The object form needs exactly one key, so an empty object is a value error. With a key
  // present, its payload has to be null: the 1 in the next case is a type error.
  EXPECT_EQ(var(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(var(R"({"logprobs":1})"), "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(var(R"(3)"), "invalid type: integer `3`, expected string or map");
}

// Walks the tree and stops at the first NaN or infinity. Strings, integers, booleans and null fall
// through to false, as do empty containers.
bool has_non_finite(const boost::json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array())
    for (const auto& e : v.get_array())
      if (has_non_finite(e)) return true;
  if (v.is_object())
    for (const auto& kv : v.get_object())
      if (has_non_finite(kv.value())) return true;
  return false;
}

// Random corruptions of valid texts: the reader never crashes, never hangs, and accepts exactly
// the texts Boost.JSON's strict parser accepts.
TEST(Parse, RandomizedAgreesWithBoost) {
  // Together the seeds hold nesting, escapes, a surrogate pair, negative zero, empty containers
  // and exponents, so small edits land in many different parser states.
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3,{"b":null,"c":true}],"d":"x\"y\\u00e9\n","e":false})",
      R"([[[]],{},"",0,-0.0,1e10,{"k":{"k":{"k":[1]}}}])",
      R"({"request_id":"r1","nested":{"z":[true,false,null]},"s":"\ud83d\ude00"})",
  };
  // The letters are those of true, false and null. A control byte, a two-byte UTF-8 character
  // split into its bytes, and a byte that is never valid in UTF-8 are mixed in.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \n\\tnrufals\x01\xc3\xa9\xff";
  // A fixed seed makes mt19937 give the same sequence in each run, so a failing text can be
  // reproduced.
  std::mt19937 rng(12345);
  int agreed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string t = seeds[iter % 3];
    // Between one and four edits keep the text close to valid, so that some results still parse.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing could empty the text, and the remainder on the next line would then divide by zero.
    for (int k = 0; k < edits && !t.empty(); ++k) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t.erase(at, 1);
          break;
        case 1:
          t.insert(t.begin() + static_cast<long>(at), alphabet[rng() % alphabet.size()]);
          break;
        default:
          t[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto ours = pj::parse(t);
    boost::system::error_code ec;
    auto theirs = boost::json::parse(t, ec);
    // Boost.JSON reads a too large exponent as infinity; this reader refuses it.
    if (!ec && has_non_finite(theirs)) continue;
    EXPECT_EQ(ours.has_value(), !ec) << t;
    if (ours && !ec) {
      EXPECT_EQ(boost::json::serialize(*ours).size() > 0, true);
      // Counts the texts that both parsers accept, for the check after the loop.
      ++agreed;
    }
    // Skipping agrees with parsing on the same text, except that it checks numbers for syntax
    // only: one beyond a double's range passes it, as it passes Boost.JSON.
    pj::TextReader skip(t);
    auto s = skip.skip_value();
    // skip_value ends after one value. finish adds the check for trailing characters, which parse
    // makes as well, so that the two can be compared.
    if (s) s = skip.finish();
    // Parsing stops at the number, but skipping goes on and may meet a syntax fault further along.
    // The two can then differ, so skipping is compared with Boost.JSON instead.
    if (!ours && ours.error().detail() == "number out of range") {
      EXPECT_EQ(s.has_value(), !ec) << t;
      continue;
    }
    EXPECT_EQ(s.has_value(), ours.has_value()) << t;
    if (!s && !ours) {
      // When both refuse a text they have to name the same fault. The positions aren't compared.
      EXPECT_EQ(s.error().detail(), ours.error().detail()) << t;
    }
  }
  // Guards against a run in which no mutated text was accepted, where the agreement would cover
  // refusals alone.
  EXPECT_GT(agreed, 0);
}

}  // namespace
