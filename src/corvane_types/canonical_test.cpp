/*
 * Pins the canonical form byte by byte: the text of each kind of value, member order, the refusal
 * of floats and the two renderings of an error. Most checks go through text_of, which turns the
 * bytes into a string for comparison.
 */
#include "corvane_types/canonical.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <string>

#include "platform/json/text_reader.hpp"

namespace ct = corvane_types::canonical;

namespace {

// A failure comes back as text too, so it shows up in the mismatch message instead of
// dereferencing an empty result.
std::string text_of(const boost::json::value& v) {
  auto bytes = ct::canonical_json(v);
  if (!bytes) return "error: " + bytes.error().to_string();
  return std::string(bytes->begin(), bytes->end());
}

TEST(Canonical, BytesOfValues) {
  struct Case {
    boost::json::value value;
    std::string bytes;
  };
  // Names sort by bytes: "A" (0x41) before "a" (0x61), "a" before its extension "ab", and "z"
  // (0x7a) before a name starting with 0xc3. Control characters below 0x20 are escaped, by short
  // forms where JSON has them, while 0x7f, "/" and U+2028 pass through as they are.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {boost::json::object{}, "{}"},
      {boost::json::array{}, "[]"},
      {0, "0"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {boost::json::object{{"b", 1}, {"a", 2}, {"A", 3}}, R"({"A":3,"a":2,"b":1})"},
      {boost::json::object{{"ab", 1}, {"a", 2}}, R"({"a":2,"ab":1})"},
      {boost::json::object{{"\xc3\xa9", 1}, {"z", 2}}, "{\"z\":2,\"\xc3\xa9\":1}"},
      {boost::json::object{{"k", boost::json::array{boost::json::object{{"y", 1}, {"x", 2}}}}},
       R"({"k":[{"x":2,"y":1}]})"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\x01", R"("\u0001")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"q\"\\\b\f\r\t", R"("q\"\\\b\f\r\t")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.bytes) << c.bytes;
}

TEST(Canonical, TheWholeNumberMinusZeroReadFromTextIsTheIntegerZero) {
  // Read as a double, -0 would be refused as a float.
  auto v = platform::json::parse(R"({"a":-0,"b":[-0]})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(text_of(*v), R"({"a":0,"b":[0]})");
}

TEST(Canonical, MemberOrderDoesNotMatter) {
  const auto a = boost::json::object{{"x", 1}, {"y", boost::json::object{{"p", "q"}, {"o", 0}}}};
  const auto b = boost::json::object{{"y", boost::json::object{{"o", 0}, {"p", "q"}}}, {"x", 1}};
  EXPECT_EQ(text_of(a), text_of(b));
}

TEST(Canonical, FloatsAreRefusedAnywhere) {
  // 1.0 is refused although it is whole: the stored type decides, not the value. The last case
  // hides the float under an object, an array and another object.
  for (const boost::json::value& v :
       {boost::json::value(1.0), boost::json::value(0.5),
        boost::json::value(
            boost::json::object{{"a", boost::json::array{boost::json::object{{"b", 2.0}}}}})}) {
    auto r = ct::canonical_json(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ct::CanonicalError::Kind::FloatRejected);
    EXPECT_EQ(r.error().to_string(), "canonical JSON rejected a floating-point number");
    EXPECT_EQ(debug_string(r.error()), "FloatRejected");
  }
  // write_canonical keeps what it appended before the fault.
  std::vector<std::uint8_t> out{'>'};
  // The 1 and the comma are written before 2.5 is refused, and the '>' shows that existing content
  // is kept.
  auto r = ct::write_canonical(boost::json::array{1, 2.5}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(out.begin(), out.end()), ">[1,");

  const auto s = ct::CanonicalError::make<ct::CanonicalError::Kind::Serialization>("disk \"full\"");
  EXPECT_EQ(s.to_string(), "canonical JSON serialization failed: disk \"full\"");
  // The debug form quotes and escapes the detail; the display form above inserts it unchanged.
  EXPECT_EQ(debug_string(s), "Serialization(\"disk \\\"full\\\"\")");
  EXPECT_EQ(fmt::format("{}", s), s.to_string());
}

}  // namespace
