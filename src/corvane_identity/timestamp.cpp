#include "corvane_identity/timestamp.hpp"

#include <time.h>

#include "corvane_identity/texts.hpp"
#include "platform/codec/fatal.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_identity::timestamp {
namespace {

constexpr std::int64_t kFirstSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z

}  // namespace

std::string rfc3339_at(std::int64_t unix_seconds, std::uint32_t nanos) {
  platform::codec::DateTime time{unix_seconds, nanos, 0};
  if (unix_seconds < kFirstSecond) time = {kFirstSecond, 0, 0};
  if (unix_seconds > kLastSecond) time = {kLastSecond, 999'999'999, 0};
  auto text = platform::codec::format_rfc3339(time);
  if (!text) platform::codec::fatal(texts::kNowFormatFault);
  return std::move(*text);
}

std::string rfc3339_now() {
  // Read as a timespec rather than through std::chrono, whose nanosecond count would
  // overflow for a clock set past the year 2262.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) platform::codec::fatal(texts::kNowFormatFault);
  return rfc3339_at(static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec));
}

}  // namespace corvane_identity::timestamp
