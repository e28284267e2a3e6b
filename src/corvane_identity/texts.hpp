// Fixed texts of the identity component.
#pragma once

#include <string_view>

namespace corvane_identity::texts {

// What the canonical writer's refusal displays as; callers word their own.
inline constexpr std::string_view kCanonicalRefused = "the value has no canonical JSON form";

inline constexpr std::string_view kNowFormatFault =
    "formatting the current UTC time as RFC 3339 cannot fail";

}  // namespace corvane_identity::texts
