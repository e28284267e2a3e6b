#pragma once
// The codecs' display texts: one per error kind, and the faults that end the process.

#include <string_view>

namespace platform::codec::texts {

inline constexpr std::string_view kOddLength = "odd number of digits";
inline constexpr std::string_view kInvalidByte = "invalid character at offset {}";
inline constexpr std::string_view kInvalidLength = "invalid input length";
inline constexpr std::string_view kInvalidPadding = "invalid padding at offset {}";
inline constexpr std::string_view kNonCanonicalBits = "invalid last symbol at offset {}";
inline constexpr std::string_view kTooShort = "premature end of input";
inline constexpr std::string_view kOutOfRange = "input is out of range";
inline constexpr std::string_view kMalformed = "input contains invalid characters at offset {}";
inline constexpr std::string_view kTrailingInput = "trailing input";

// Faults with no error result.
inline constexpr std::string_view kRandomSourceFailed =
    "the operating system's random source failed";

}  // namespace platform::codec::texts
