#include "platform/codec/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::codec::utf8 {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string marks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(Utf8, EdgeCasesUnderEachReplacementRule) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string per_byte;
    std::string per_run;
    std::size_t chars;  // a malformed byte counts as one
  };
  const Case cases[] = {
      {"empty", "", true, "", "", 0},
      {"ascii", "plain text", true, "plain text", "plain text", 10},
      {"every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
      {"edges of the range", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 6},
      {"surrogate neighbours", "\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80",
       "\xED\x9F\xBF\xEE\x80\x80", 2},
      // Overlong forms: C0/C1 never lead, E0 and F0 need a high enough second byte.
      {"overlong two bytes", "\xC0\xAF", false, marks(2), marks(2), 2},
      {"overlong C1", "\xC1\xBF", false, marks(2), marks(2), 2},
      {"overlong three bytes", "\xE0\x80\xAF", false, marks(3), marks(3), 3},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false, marks(4), marks(4), 4},
      // Surrogates, encoded directly.
      {"high surrogate", "\xED\xA0\x80", false, marks(3), marks(3), 3},
      {"low surrogate", "\xED\xBF\xBF", false, marks(3), marks(3), 3},
      // Above U+10FFFF, and leads that could only start one.
      {"U+110000", "\xF4\x90\x80\x80", false, marks(4), marks(4), 4},
      {"F5 lead", "\xF5\x80\x80\x80", false, marks(4), marks(4), 4},
      {"FF byte", "a\xFFz", false, "a" + marks(1) + "z", "a" + marks(1) + "z", 3},
      // Truncated sequences: the rules differ only here.
      {"truncated two", "a\xC3", false, "a" + marks(1), "a" + marks(1), 2},
      {"truncated three", "a\xE2\x82z", false, "a" + marks(2) + "z", "a" + marks(1) + "z", 4},
      {"truncated four", "\xF0\x9F\x98", false, marks(3), marks(1), 3},
      {"truncated four then valid", "\xF0\x9F\x98\xC3\xA9", false, marks(3) + "\xC3\xA9",
       marks(1) + "\xC3\xA9", 4},
      {"two truncated in a row", "\xE2\x82\xE2\x82", false, marks(4), marks(2), 4},
      {"lone continuation bytes", "\x80\xBF", false, marks(2), marks(2), 2},
      {"lead then ascii", "\xE2z", false, marks(1) + "z", marks(1) + "z", 2},
      {"long ascii run then bad", "0123456789abcdef\x80", false, "0123456789abcdef" + marks(1),
       "0123456789abcdef" + marks(1), 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.in), c.valid);
    EXPECT_EQ(lossy(c.in, Replacement::per_byte), c.per_byte);
    EXPECT_EQ(lossy(c.in, Replacement::per_run), c.per_run);
    EXPECT_EQ(count_chars(c.in), c.chars);
    EXPECT_EQ(prefix_bytes(c.in, c.chars), c.in.size());
    EXPECT_TRUE(is_valid(lossy(c.in, Replacement::per_byte)));
  }
}

TEST(Utf8, StepDecodesScalarValuesAndStopsAtBadBytes) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xED\xA0\x80", U'\uFFFD', 1, false},
      {"\xE2\x82", U'\uFFFD', 1, false},
      {"\x80", U'\uFFFD', 1, false},
  };
  for (const auto& c : cases) {
    const Step s = step(c.in, 0);
    EXPECT_EQ(s.code_point, c.cp) << c.in;
    EXPECT_EQ(s.length, c.length) << c.in;
    EXPECT_EQ(s.valid, c.valid) << c.in;
  }
  EXPECT_EQ(valid_prefix("ab\xC3\xA9\xE2\x82z"), 4u);
  EXPECT_EQ(invalid_run("\xF0\x9F\x98z", 0), 3u);
  EXPECT_EQ(invalid_run("\xF0\x80", 0), 1u);  // 80 cannot follow F0
}

// Where stepping through the text with step() first fails.
std::size_t stepped(std::string_view t) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    const Step s = step(t, pos);
    if (!s.valid) break;
    pos += s.length;
  }
  return pos;
}

// Bytes that matter to the decoder: ASCII, continuation ranges, every kind of lead.
const std::vector<std::uint8_t> kBytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                          0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                          0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

// valid_prefix has its own loop; it must stop exactly where stepping through the text with
// step() first fails, on every short byte string and at every offset around the 8-byte ASCII run.
TEST(Utf8, ValidPrefixStopsWhereStepFirstFails) {
  const auto& bytes = kBytes;
  std::size_t checked = 0;
  for (const std::string prefix : {"", "abc", "abcdefgh", "abcdefghijk"}) {
    for (const auto a : bytes) {
      for (const auto b : bytes) {
        for (const auto c : bytes) {
          for (const std::string suffix : {"", "\x80", "z",
                                           "\x80\x80"
                                           "abcdefgh"}) {
            std::string t = prefix;
            t += static_cast<char>(a);
            t += static_cast<char>(b);
            t += static_cast<char>(c);
            t += suffix;
            for (std::size_t cut = prefix.size(); cut <= t.size(); ++cut) {
              const std::string_view v = std::string_view(t).substr(0, cut);
              ASSERT_EQ(valid_prefix(v), stepped(v)) << ::testing::PrintToString(std::string(v));
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 100000u);
}

// Texts of 64 bytes and more are checked 32 bytes at a time where the CPU can: every three
// bytes of the table, then a continuation or an ASCII byte, astride the middle and the end of
// such a block; and long texts of every length of character with one byte spoilt.
TEST(Utf8, LongTextsStopWhereStepFirstFails) {
  std::size_t checked = 0;
  for (const std::size_t at : {14u, 15u, 30u, 31u, 62u, 63u}) {
    for (const auto a : kBytes) {
      for (const auto b : kBytes) {
        for (const auto c : kBytes) {
          for (const std::string_view after : {"", "\x80", "\x80\x80"}) {
            std::string t(at, 'a');
            t += static_cast<char>(a);
            t += static_cast<char>(b);
            t += static_cast<char>(c);
            t += after;
            t.resize(128, 'z');
            ASSERT_EQ(valid_prefix(t), stepped(t)) << ::testing::PrintToString(t);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 250000u);

  const std::string_view pieces[] = {"a",
                                     "\xC3\xA9",
                                     "\xE2\x96\x81",
                                     "\xF0\x9F\x98\x80",
                                     "\xED\x9F\xBF",
                                     "\xF4\x8F\xBF\xBF",
                                     "\xE0\xA0\x80"};
  std::uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    const std::size_t length = 64 + next() % 256;
    while (t.size() < length) t += pieces[next() % std::size(pieces)];
    const std::string whole = t;
    ASSERT_EQ(valid_prefix(t), t.size()) << ::testing::PrintToString(t);
    if (round % 4 != 0) t[next() % t.size()] = static_cast<char>(next());
    ASSERT_EQ(valid_prefix(t), stepped(t))
        << ::testing::PrintToString(whole) << " became " << ::testing::PrintToString(t);
    EXPECT_EQ(is_valid(t), stepped(t) == t.size());
  }
}

TEST(Utf8, PrefixBytesCountsCharactersNotBytes) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(prefix_bytes(text, 0), 0u);
  EXPECT_EQ(prefix_bytes(text, 2), 3u);
  EXPECT_EQ(prefix_bytes(text, 4), 10u);
  EXPECT_EQ(prefix_bytes(text, 99), text.size());
  EXPECT_EQ(prefix_bytes("\xE2\x82z", 2), 2u);  // each malformed byte is one character
}

TEST(Utf8, IncompleteTailIsOnlyAnUnfinishedWellFormedSequence) {
  struct Case {
    std::string in;
    std::size_t tail;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},
      {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3},
      {"a\xF0\x9F\x98\x80", 0},  // complete
      {"a\xC3\xA9", 0},
      {"a\xC0", 0},          // can never start a sequence
      {"a\xE0\x80", 0},      // overlong already
      {"a\xED\xA0", 0},      // a surrogate already
      {"a\xF4\x90", 0},      // above U+10FFFF already
      {"a\x80\x80\x80", 0},  // continuation bytes with no lead
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_tail(c.in), c.tail) << c.in;
}

TEST(Utf8, EncodesEveryLengthAndRoundTrips) {
  for (const char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000',
                            U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_code_point(out, cp);
    const Step s = step(out, 0);
    EXPECT_TRUE(s.valid) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(s.code_point, cp);
    EXPECT_EQ(s.length, out.size());
  }
}

}  // namespace
}  // namespace platform::codec::utf8
