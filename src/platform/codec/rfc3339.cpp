/*
 * Parses, converts and writes RFC 3339 date-times around one representation: UTC seconds rounded
 * down, nanoseconds counted forward from them, and the written offset. The parser walks the text
 * once with a Reader, checks the field ranges when the shape is known to be right, and subtracts
 * the offset to reach UTC. The writers go the other way, splitting seconds into days and time of
 * day by floor division so that instants before 1970 work like later ones. Two calendar functions,
 * each the inverse of the other, link day numbers to dates.
 */
#include "platform/codec/rfc3339.hpp"

#include <fmt/format.h>

namespace platform::codec {
namespace {

using Kind = CodecError::Kind;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian calendar, after H. Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
  // 1969, era 4, year of era 369, day of year 306, and the result is day 0.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and year of
  // era 399, never a negative remainder.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Month starts counted from March: the formula gives 0 for March, 31 for April and 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, working from the same March-based eras of 146'097 days.
Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Removes the leap days before dividing by 365. On the last day of an era, 146'096, this gives
  // 145'999 / 365 = 399; without the final term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The month must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Rounds toward negative infinity where "/" truncates: one second before the epoch lies in day -1,
// at second 86'399, not in day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// A cursor over the text that never copies it. peek() and advance() do not check for the end, so
// callers test done() first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }

  // Reads exactly `count` digits. A text that ends early is TooShort, and any other character is
  // Malformed at its own offset.
  std::expected<unsigned, CodecError> digits(std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (done()) return std::unexpected(CodecError::make<Kind::TooShort>());
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(CodecError::make<Kind::Malformed>(pos_));
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  // A null `b` means that there is no second choice.
  std::expected<void, CodecError> expect(char a, char b = '\0') {
    if (done()) return std::unexpected(CodecError::make<Kind::TooShort>());
    const char c = text_[pos_];
    if (c != a && (b == '\0' || c != b)) {
      return std::unexpected(CodecError::make<Kind::Malformed>(pos_));
    }
    ++pos_;
    return {};
  }

  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expands to several statements and leaves `var` in the enclosing scope, so it cannot be the body
// of an unbraced if.
#define CODEC_TRY(var, expr)                                       \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

#define CODEC_CHECK(expr) \
  if (auto check_result = (expr); !check_result) return std::unexpected(check_result.error())

// Holds for 0 to 99 only; larger values would give characters that are not digits.
void append_two(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::expected<DateTime, CodecError> parse_rfc3339(std::string_view text) {
  Reader r(text);
  CODEC_TRY(year, r.digits(4));
  CODEC_CHECK(r.expect('-'));
  CODEC_TRY(month, r.digits(2));
  CODEC_CHECK(r.expect('-'));
  CODEC_TRY(day, r.digits(2));
  CODEC_CHECK(r.expect('T', 't'));
  CODEC_TRY(hour, r.digits(2));
  CODEC_CHECK(r.expect(':'));
  CODEC_TRY(minute, r.digits(2));
  CODEC_CHECK(r.expect(':'));
  CODEC_TRY(second, r.digits(2));

  std::uint32_t nanos = 0;
  if (!r.done() && r.peek() == '.') {
    r.advance();
    std::size_t count = 0;
    while (!r.done() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits after the ninth are consumed but not added, which also keeps the value within 32
      // bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.advance();
    }
    if (count == 0) {
      if (r.done()) return std::unexpected(CodecError::make<Kind::TooShort>());
      return std::unexpected(CodecError::make<Kind::Malformed>(r.pos()));
    }
    // Scales a short fraction up to nanoseconds: ".5" is 5 times ten, eight times over, or
    // 500'000'000.
    for (; count < 9; ++count) nanos *= 10;
  }

  if (r.done()) return std::unexpected(CodecError::make<Kind::TooShort>());
  std::int32_t offset = 0;
  const char zone = r.peek();
  if (zone == 'Z' || zone == 'z') {
    r.advance();
  } else if (zone == '+' || zone == '-') {
    r.advance();
    CODEC_TRY(offset_hours, r.digits(2));
    CODEC_CHECK(r.expect(':'));
    CODEC_TRY(offset_minutes, r.digits(2));
    if (offset_hours > 23 || offset_minutes > 59) {
      return std::unexpected(CodecError::make<Kind::OutOfRange>());
    }
    offset = static_cast<std::int32_t>(offset_hours * 3600 + offset_minutes * 60);
    if (zone == '-') offset = -offset;
  } else {
    return std::unexpected(CodecError::make<Kind::Malformed>(r.pos()));
  }
  // Trailing text is reported before the date and time ranges are looked at.
  if (!r.done()) return std::unexpected(CodecError::make<Kind::TrailingInput>());

  // The month is tested before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::unexpected(CodecError::make<Kind::OutOfRange>());
  }
  // The fields are local time, so an offset east of UTC is taken away: 00:13:20+02:00 is 22:13:20Z
  // on the day before.
  const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                             std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return DateTime{local - offset, nanos, offset};
}

std::int64_t whole_seconds_between(const DateTime& later, const DateTime& earlier) {
  std::int64_t seconds = later.unix_seconds - earlier.unix_seconds;
  const std::int64_t nanos = std::int64_t{later.nanos} - std::int64_t{earlier.nanos};
  // The difference of the seconds is off by one when the nanoseconds pull against it: from 21.0 to
  // 20.9 the seconds give -1 and the nanoseconds +900'000'000, so the result is 0.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

std::expected<std::chrono::system_clock::time_point, CodecError> to_time_point(
    const DateTime& time) {
  using std::chrono::system_clock;
  using Rep = system_clock::duration::rep;
  using Period = system_clock::duration::period;
  // A tick must be a whole number of nanoseconds for the division below to be exact in its
  // divisor.
  static_assert(Period::num == 1 && kNanosPerSecond % Period::den == 0);
  constexpr Rep kTicksPerSecond = Period::den;
  Rep ticks = 0;
  if (__builtin_mul_overflow(time.unix_seconds, kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, time.nanos / (kNanosPerSecond / kTicksPerSecond), &ticks)) {
    return std::unexpected(CodecError::make<Kind::OutOfRange>());
  }
  return system_clock::time_point(system_clock::duration(ticks));
}

DateTime utc_date_time(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const std::int64_t count = since_epoch.count();
  // Rounding down keeps the nanoseconds from going negative: -750'000'000 becomes second -1 and
  // 250'000'000.
  const std::int64_t seconds = floor_div(count, kNanosPerSecond);
  return DateTime{seconds, static_cast<std::uint32_t>(count - seconds * kNanosPerSecond), 0};
}

std::expected<std::string, CodecError> format_rfc3339(const DateTime& time) {
  std::int64_t local = 0;
  // A count of 1'000'000'000 nanoseconds or more would need a tenth fraction digit.
  if (__builtin_add_overflow(time.unix_seconds, std::int64_t{time.offset_seconds}, &local) ||
      time.nanos >= kNanosPerSecond) {
    return std::unexpected(CodecError::make<Kind::OutOfRange>());
  }
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999)
    return std::unexpected(CodecError::make<Kind::OutOfRange>());

  std::string out;
  // The longest text: 19 characters to the seconds, 10 for the fraction and 6 for the offset.
  out.reserve(35);
  append_two(out, date.year / 100);
  append_two(out, date.year % 100);
  out.push_back('-');
  append_two(out, date.month);
  out.push_back('-');
  append_two(out, date.day);
  out.push_back('T');
  append_two(out, secs / 3600);
  out.push_back(':');
  append_two(out, secs / 60 % 60);
  out.push_back(':');
  append_two(out, secs % 60);
  if (time.nanos != 0) {
    // The padding keeps leading zeros: 10 becomes "000000010" and then "00000001". A nonzero digit
    // is present, so the trimming stops.
    std::string fraction = fmt::format("{:09}", time.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out.push_back('.');
    out.append(fraction);
  }
  if (time.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Widened before the sign changes, because the lowest 32-bit value has no positive
    // counterpart.
    const std::int64_t magnitude =
        time.offset_seconds < 0 ? -std::int64_t{time.offset_seconds} : time.offset_seconds;
    out.push_back(time.offset_seconds < 0 ? '-' : '+');
    append_two(out, magnitude / 3600 % 100);
    out.push_back(':');
    append_two(out, magnitude / 60 % 60);
  }
  return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  // The nanosecond system clock spans roughly the years 1677 to 2262, so this never fails.
  return format_rfc3339(utc_date_time(time)).value();
}

std::string format_rfc3339_seconds(std::chrono::system_clock::time_point time, BeforeEpoch before) {
  return format_rfc3339_seconds(utc_date_time(time).unix_seconds, before);
}

std::string format_rfc3339_seconds(std::int64_t unix_seconds, BeforeEpoch before) {
  // Half a second before the epoch arrives here as -1, since the clock overload rounds down, and
  // is raised to 0 as well.
  if (before == BeforeEpoch::AsEpoch && unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t secs = unix_seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

#undef CODEC_TRY
#undef CODEC_CHECK

}  // namespace platform::codec
