// Fixed texts of the identity component.
#pragma once

#include <string_view>

namespace corvane_identity::texts {

inline constexpr std::string_view kNowFormatFault =
    "formatting the current UTC time as RFC 3339 cannot fail";

}  // namespace corvane_identity::texts
