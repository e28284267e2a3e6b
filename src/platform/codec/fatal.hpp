// The last resort for faults that have no error result: a message, then abort.
#pragma once

#include <string_view>

namespace platform::codec {

// Writes the message to standard error and aborts: for faults that have no error result.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace platform::codec
