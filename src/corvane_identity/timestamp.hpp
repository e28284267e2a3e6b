// RFC 3339 UTC timestamps of the real-time clock, as the signed hub envelopes carry them.
#pragma once

#include <cstdint>
#include <string>

namespace corvane_identity::timestamp {

// The real-time clock as RFC 3339 UTC text: "YYYY-MM-DDTHH:MM:SS", the nanoseconds after "."
// without trailing zeros only when they are not zero, then "Z". 20 to 30 characters.
std::string rfc3339_now();

// The same text for a given reading of the clock. A reading outside the years 0 to 9999 is
// written as the nearest end of that range (see docs/identity.md).
std::string rfc3339_at(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace corvane_identity::timestamp
