#pragma once
// The window shell's own texts.

#include <string_view>

namespace platform::shell::texts {

// The page's promise for a command name the program does not know.
inline constexpr std::string_view kCommandNotFound = "Command {} not found";
inline constexpr std::string_view kOperationNotAllowed = "shell operation {} is not allowed";
inline constexpr std::string_view kUrlOutOfScope = "the opener may not open {}";
inline constexpr std::string_view kBadOperationArgs = "shell operation {} expects {}";
inline constexpr std::string_view kUrlArgs = "{\"url\": string}";  // what the opener expects
inline constexpr std::string_view kReplyDropped = "the command ended without an answer";
inline constexpr std::string_view kReplyNotJson = "the command's result has no JSON form";
inline constexpr std::string_view kOpenFailed = "no application could open the URL";
inline constexpr std::string_view kOpenFailedBecause = "{}";  // the desktop's text, or kOpenFailed
inline constexpr std::string_view kRestartFailed = "restart failed: {}\n";
// One line on standard error per page call that is not the shell's own.
inline constexpr std::string_view kCallDropped =
    "shell: dropped a page call without the invocation key";
inline constexpr std::string_view kNoDisplay = "cannot open display {}";
inline constexpr std::string_view kBadApplicationId = "invalid application identifier {}";
inline constexpr std::string_view kNoWindows = "the configuration declares no window";
inline constexpr std::string_view kNoPage = "window {} names page {}, which is not an asset";

}  // namespace platform::shell::texts
