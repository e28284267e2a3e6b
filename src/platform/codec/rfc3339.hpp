// RFC 3339 date-times: a strict parser, the arithmetic callers need and the writers.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/codec/error.hpp"

namespace platform::codec {

// An instant together with the UTC offset it was written with. Comparison looks at the
// instant only: "10:00:00+02:00" equals "08:00:00Z".
struct DateTime {
  std::int64_t unix_seconds = 0;    // whole seconds since 1970-01-01T00:00:00Z, rounded down
  std::uint32_t nanos = 0;          // 0 to 999'999'999 past `unix_seconds`
  std::int32_t offset_seconds = 0;  // east of UTC

  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return (a <=> b) == 0; }
};

// Full date, "T", full time with an optional fraction, then "Z" or "+hh:mm"/"-hh:mm"
// ("t" and "z" are taken as well). Fractions beyond nanoseconds are cut off; a leap second
// ":60" counts as the first second of the next minute.
std::expected<DateTime, CodecError> parse_rfc3339(std::string_view text);

// later - earlier in whole seconds, truncated toward zero.
std::int64_t whole_seconds_between(const DateTime& later, const DateTime& earlier);

// The instant as a system clock reading; OutOfRange where the clock type cannot hold it.
std::expected<std::chrono::system_clock::time_point, CodecError> to_time_point(
    const DateTime& time);

DateTime utc_date_time(std::chrono::system_clock::time_point time);

// "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds with trailing zeros removed when they
// are not zero, then "Z" or the offset as "+hh:mm"/"-hh:mm". OutOfRange when the local year
// lies outside 0 to 9999.
std::expected<std::string, CodecError> format_rfc3339(const DateTime& time);

// The same form in UTC. A system clock reading always lies within the four-digit years.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// What the whole-seconds writer does with an instant before 1970-01-01T00:00:00Z.
enum class BeforeEpoch {
  Keep,     // the earlier date
  AsEpoch,  // the epoch itself, for clocks that must never read earlier
};

// UTC in whole seconds, "YYYY-MM-DDTHH:MM:SSZ"; the sub-second part is dropped.
std::string format_rfc3339_seconds(std::chrono::system_clock::time_point time,
                                   BeforeEpoch before = BeforeEpoch::Keep);

// The same for whole seconds since the epoch. The year has at least four digits: more past
// 9999, and a "-" before the year 0.
std::string format_rfc3339_seconds(std::int64_t unix_seconds,
                                   BeforeEpoch before = BeforeEpoch::Keep);

}  // namespace platform::codec
