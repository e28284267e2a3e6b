// The gateway's record: one process-wide ring of at most 4096 text lines, oldest first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvane_gateway::audit {

inline constexpr std::size_t kCapacity = 4096;

// Appends one line, dropping the oldest when the ring is full. Never fails.
void record(std::string line);

// A copy of the ring's lines, oldest first (diagnostics and tests).
std::vector<std::string> snapshot();

}  // namespace corvane_gateway::audit
