/*
 * Checks the clock text in three steps: the fraction's form for fixed readings, the clamping at
 * both ends of the year range, and a real reading that must parse back to a moment between two
 * others.
 */
#include "corvane_identity/timestamp.hpp"

#include <gtest/gtest.h>

#include "platform/codec/rfc3339.hpp"

namespace corvane_identity::timestamp {
namespace {

TEST(Rfc3339Now, FractionOnlyWhenNotZero) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {1'700'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000, 120'000'000, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000, 1, "2023-11-14T22:13:20.000000001Z"},
      {1'700'000'000, 123'456'789, "2023-11-14T22:13:20.123456789Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_at(c.seconds, c.nanos), c.text);
}

TEST(Rfc3339Now, ClockOutsideFourDigitYearsIsHeldAtTheEnds) {
  EXPECT_EQ(rfc3339_at(253'402'300'799, 0), "9999-12-31T23:59:59Z");
  // One second past the range takes the last nanosecond as well, whereas the last valid second
  // above keeps its own zero fraction.
  EXPECT_EQ(rfc3339_at(253'402'300'800, 0), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(rfc3339_at(INT64_MAX, 999'999'999), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(rfc3339_at(-62'167'219'200, 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_at(-62'167'219'201, 999'999'999), "0000-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_at(INT64_MIN, 0), "0000-01-01T00:00:00Z");
}

TEST(Rfc3339Now, ReadsTheClockInTheTextForm) {
  const auto before = std::chrono::system_clock::now();
  const std::string text = rfc3339_now();
  const auto after = std::chrono::system_clock::now();
  // 20 characters is the form without a fraction; a point and nine digits make 30.
  ASSERT_GE(text.size(), 20u);
  ASSERT_LE(text.size(), 30u);
  EXPECT_EQ(text.back(), 'Z');
  const auto parsed = platform::codec::parse_rfc3339(text).value();
  const auto at = platform::codec::to_time_point(parsed).value();
  // The text keeps full nanoseconds, so the parsed time is not rounded below `before`.
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
}

}  // namespace
}  // namespace corvane_identity::timestamp
