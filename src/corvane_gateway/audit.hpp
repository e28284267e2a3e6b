// The gateway's record: one process-wide ring of at most 4096 text lines, oldest first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_gateway::audit {

inline constexpr std::size_t kCapacity = 4096;
// Bytes kept of one value taken from a request or an executor.
inline constexpr std::size_t kValueLimit = 256;

// Appends one line, dropping the oldest when the ring is full. Never fails.
void record(std::string line);

// A value from outside as one audit token: cut to kValueLimit bytes on a character boundary
// ("..." marks the cut), line breaks and other control bytes escaped ("\\n", "\\x01"), so a
// request can neither forge a line nor grow the ring.
std::string value(std::string_view text);

// A copy of the ring's lines, oldest first (diagnostics and tests).
std::vector<std::string> snapshot();

}  // namespace corvane_gateway::audit
