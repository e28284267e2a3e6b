#pragma once
// The async layer's display texts, one per error case.

#include <string_view>

namespace platform::async::texts {

inline constexpr std::string_view kTaskCancelled = "task cancelled";
// {}: kTaskFailedBecause with the exception's text, or nothing when it has none.
inline constexpr std::string_view kTaskFailed = "task failed{}";
inline constexpr std::string_view kTaskFailedBecause = ": {}";
inline constexpr std::string_view kTimedOut = "deadline has elapsed";
inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kChannelFull = "channel full";
inline constexpr std::string_view kChannelEmpty = "channel empty";
// The detail of a task that threw something other than a std::exception.
inline constexpr std::string_view kUnknownException = "unknown exception";

}  // namespace platform::async::texts
