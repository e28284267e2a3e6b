#pragma once
// The process layer's display texts, one per error kind.

#include <string_view>

namespace platform::process::texts {

inline constexpr std::string_view kSpawnFailed = "spawn failed: {}";
inline constexpr std::string_view kIoFailed = "process i/o failed: {}";
inline constexpr std::string_view kWaitFailed = "wait failed: {}";
inline constexpr std::string_view kTimedOut = "process deadline has elapsed";

// Details the layer writes itself.
inline constexpr std::string_view kPreloadTooLarge =
    "{} bytes do not fit in the pipe for descriptor {}";
inline constexpr std::string_view kPreloadDescriptor = "descriptor {} cannot carry preloaded input";
inline constexpr std::string_view kDevNull = "/dev/null";

}  // namespace platform::process::texts
