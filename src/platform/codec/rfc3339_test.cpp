/*
 * Checks the writers, the parser, the differences and the clock conversion against fixed instants,
 * many of them at an edge: the epoch, a leap day, and the first and last second of the four-digit
 * years. Rows below the epoch matter most, because truncating instead of rounding down would show
 * there. Later tests feed parsed values into the writers and the arithmetic, so a parser failure
 * can surface in them too.
 */
#include "platform/codec/rfc3339.hpp"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The nanoseconds count forward even from a negative second: at(-1, 250'000'000) is three quarters
// of a second before the epoch. The sum is held in nanoseconds, which limits it to about 292 years
// either side of 1970.
system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(Rfc3339, WritesTheFractionOnlyWhenNotZeroWithoutTrailingZeros) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
    const char* text;
  };
  // The last row goes back 200 times 365 days. The span holds 48 leap days, since 1800 and 1900
  // have none, so it lands on 18 February 1770 and not on 1 January.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000, 120'000'000, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000, 1, "2023-11-14T22:13:20.000000001Z"},
      {1'700'000'000, 123'456'789, "2023-11-14T22:13:20.123456789Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      // before 1970 the earlier date, with the fraction counted forward from the second
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 250'000'000, "1969-12-31T23:59:59.25Z"},
      {-86'400LL * 365 * 200, 0, "1770-02-18T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at(c.seconds, c.nanos)), c.text);
  }
  // Thirty characters are 19 to the seconds, a point, nine digits and "Z". Both ends of a
  // nanosecond clock have a nonzero last digit, so nothing is trimmed.
  EXPECT_EQ(format_rfc3339(system_clock::time_point::max()).size(), 30u);
  EXPECT_EQ(format_rfc3339(system_clock::time_point::min()).size(), 30u);
}

TEST(Rfc3339, WholeSecondsVariantDropsTheFraction) {
  EXPECT_EQ(format_rfc3339_seconds(at(1'700'000'000, 999'999'999)), "2023-11-14T22:13:20Z");
  // Half a second before the epoch belongs to the second that began at 23:59:59. Dropping the
  // fraction toward zero would give 1970 instead.
  EXPECT_EQ(format_rfc3339_seconds(at(-1, 500'000'000)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_seconds(at(-1, 500'000'000), BeforeEpoch::AsEpoch),
            "1970-01-01T00:00:00Z");

  struct Case {
    std::int64_t seconds;
    BeforeEpoch before;
    const char* text;
  };
  // These rows use the overload for plain seconds, which is not bound by the range of the clock,
  // so they can reach the years 0 and 10000.
  const Case cases[] = {
      {-1, BeforeEpoch::Keep, "1969-12-31T23:59:59Z"},
      {-86'400, BeforeEpoch::Keep, "1969-12-31T00:00:00Z"},
      {-1, BeforeEpoch::AsEpoch, "1970-01-01T00:00:00Z"},
      {-86'400LL * 400, BeforeEpoch::AsEpoch, "1970-01-01T00:00:00Z"},
      {1'709'251'199, BeforeEpoch::AsEpoch, "2024-02-29T23:59:59Z"},
      {-62'167'219'200, BeforeEpoch::Keep, "0000-01-01T00:00:00Z"},
      {253'402'300'799, BeforeEpoch::Keep, "9999-12-31T23:59:59Z"},
      // past the four-digit years the year grows rather than wrapping
      {253'402'300'800, BeforeEpoch::AsEpoch, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_seconds(c.seconds, c.before), c.text);
}

TEST(Rfc3339, FormatRefusesYearsOutsideFourDigitsAndWritesOffsets) {
  EXPECT_EQ(format_rfc3339(DateTime{253'402'300'799, 999'999'999, 0}).value(),
            "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(DateTime{-62'167'219'200, 0, 0}).value(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(DateTime{253'402'300'800, 0, 0}).error().kind(),
            CodecError::Kind::OutOfRange);
  // One second before the year 0 starts, next to the accepted row above.
  EXPECT_EQ(format_rfc3339(DateTime{-62'167'219'201, 0, 0}).error().kind(),
            CodecError::Kind::OutOfRange);
  // The instant is the epoch in both offset checks; the offset moves the written time, and a
  // negative one moves the date back to 1969 as well.
  EXPECT_EQ(format_rfc3339(DateTime{0, 0, 5 * 3600 + 30 * 60}).value(),
            "1970-01-01T05:30:00+05:30");
  EXPECT_EQ(format_rfc3339(DateTime{0, 10, -3600}).value(), "1969-12-31T23:00:00.00000001-01:00");
}

TEST(Rfc3339, ParsesAndKeepsTheWrittenOffset) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int32_t offset;
  };
  // The seconds expected are in UTC, so 00:13:20+02:00 and 22:13:20Z give the same number. A
  // fraction before 1970 counts forward: 23:59:59.75 is second -1 plus 750'000'000. The leap
  // second gives the same count as 2017-01-01T00:00:00Z.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2023-11-14T22:13:20.5Z", 1'700'000'000, 500'000'000, 0},
      {"2023-11-14t22:13:20.123456789z", 1'700'000'000, 123'456'789, 0},
      {"2023-11-15T00:13:20+02:00", 1'700'000'000, 0, 7200},
      {"2023-11-14T16:43:20.000000001-05:30", 1'700'000'000, 1, -19'800},
      {"2023-11-14T22:13:20-00:00", 1'700'000'000, 0, 0},
      // digits past nanoseconds are cut off, not rounded
      {"2023-11-14T22:13:20.1234567899Z", 1'700'000'000, 123'456'789, 0},
      {"1969-12-31T23:59:59.75Z", -1, 750'000'000, 0},
      {"0000-01-01T00:00:00Z", -62'167'219'200, 0, 0},
      {"9999-12-31T23:59:59Z", 253'402'300'799, 0, 0},
      {"2016-12-31T23:59:60Z", 1'483'228'800, 0, 0},
      {"2024-02-29T12:00:00Z", 1'709'208'000, 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    // The message is evaluated only on failure, when error() may be read.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->unix_seconds, c.seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotAFullDateTime) {
  using K = CodecError::Kind;
  struct Case {
    const char* text;
    K kind;
  };
  // The kind depends on where reading stops. A missing zone is TooShort, "+0200" is Malformed
  // because a digit stands where ":" belongs, and "2023-1-14" fails on the "-" in place of the
  // second month digit. Range rows have a complete shape, as the ranges are judged only after the
  // fields have been read.
  const Case cases[] = {
      {"", K::TooShort},
      {"2023-11-14", K::TooShort},
      {"2023-11-14T22:13:20", K::TooShort},
      {"2023-11-14T22:13:20.Z", K::Malformed},
      {"2023-11-14T22:13:20.", K::TooShort},
      {"2023-11-14 22:13:20Z", K::Malformed},
      {"2023-11-14T22:13Z", K::Malformed},
      {"2023-1-14T22:13:20Z", K::Malformed},
      {"+2023-11-14T22:13:20Z", K::Malformed},
      {"2023-11-14T22:13:20+0200", K::Malformed},
      {"2023-11-14T22:13:20+02", K::TooShort},
      {"2023-11-14T22:13:20 Z", K::Malformed},
      {"2023-11-14T22:13:20ZZ", K::TrailingInput},
      {"2023-11-14T22:13:20Z\n", K::TrailingInput},
      {"2023-13-01T00:00:00Z", K::OutOfRange},
      {"2023-00-01T00:00:00Z", K::OutOfRange},
      {"2023-02-29T00:00:00Z", K::OutOfRange},
      {"2023-04-31T00:00:00Z", K::OutOfRange},
      {"2023-11-00T00:00:00Z", K::OutOfRange},
      {"2023-11-14T24:00:00Z", K::OutOfRange},
      {"2023-11-14T23:60:00Z", K::OutOfRange},
      {"2023-11-14T23:59:61Z", K::OutOfRange},
      {"2023-11-14T22:13:20+24:00", K::OutOfRange},
      {"2023-11-14T22:13:20+01:60", K::OutOfRange},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.text << ": " << parsed.error().to_string();
  }
}

TEST(Rfc3339, DifferencesHonourOffsetsAndTruncateTowardZero) {
  // value() throws on a refused text, so a mistyped time fails the test instead of comparing as
  // something else.
  auto t = [](const char* text) { return parse_rfc3339(text).value(); };
  EXPECT_EQ(t("2023-11-15T00:13:20+02:00"), t("2023-11-14T22:13:20Z"));
  EXPECT_EQ(whole_seconds_between(t("2023-11-14T22:15:20.9Z"), t("2023-11-14T22:13:20Z")), 120);
  EXPECT_EQ(whole_seconds_between(t("2023-11-14T22:15:21Z"), t("2023-11-14T22:13:20Z")), 121);
  // The gap is a tenth of a second, which truncates to 0; rounding down would give -1.
  EXPECT_EQ(whole_seconds_between(t("2023-11-14T22:13:20.9Z"), t("2023-11-14T22:13:21Z")), 0);
  // The gap is -1.5 seconds. Seconds and nanoseconds are both negative here, so no correction
  // applies.
  EXPECT_EQ(whole_seconds_between(t("2023-11-14T22:13:20Z"), t("2023-11-14T22:13:21.5Z")), -1);
  EXPECT_EQ(whole_seconds_between(t("2023-11-14T23:00:00+01:00"), t("2023-11-14T21:59:59Z")), 1);
  // The two ends lie on either side of the epoch, so their distances from it add up.
  EXPECT_EQ(whole_seconds_between(t("9999-12-31T23:59:59Z"), t("0000-01-01T00:00:00Z")),
            253'402'300'799LL + 62'167'219'200LL);
}

// A text already in the writer's form must survive unchanged. "+23:59" is the largest offset the
// parser takes; that row is 00:00:59.5 UTC on the same day.
TEST(Rfc3339, WritesAParsedTimeBackInItsOwnOffset) {
  for (const char* text :
       {"2023-11-15T00:13:20+02:00", "2023-11-14T16:43:20.000000001-05:30", "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999999Z", "2024-02-29T23:59:59.5+23:59"}) {
    EXPECT_EQ(format_rfc3339(parse_rfc3339(text).value()).value(), text);
  }
  // Lower-case letters and "-00:00" come back in the form this writer uses.
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2023-11-14t22:13:20-00:00").value()).value(),
            "2023-11-14T22:13:20Z");
}

TEST(Rfc3339, ConvertsToTheSystemClockWhereItCan) {
  const auto parsed = parse_rfc3339("2023-11-14T22:13:20.123456789Z").value();
  EXPECT_EQ(to_time_point(parsed).value(), at(1'700'000'000, 123'456'789));
  EXPECT_EQ(format_rfc3339(to_time_point(parsed).value()), "2023-11-14T22:13:20.123456789Z");
  // The text parses, but a 64-bit nanosecond count ends in the year 2262, so it is the conversion
  // that refuses.
  EXPECT_EQ(to_time_point(parse_rfc3339("9999-01-01T00:00:00Z").value()).error().kind(),
            CodecError::Kind::OutOfRange);
}

}  // namespace
}  // namespace platform::codec
