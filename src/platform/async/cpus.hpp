#pragma once

#include <cstdint>
#include <optional>

namespace platform::async {

// The logical CPUs this process may run on (its affinity mask: taskset, a cgroup's cpuset, a
// container's CPU set), or none when it cannot be told. The machine's count is the fallback.
std::optional<std::uint32_t> available_parallelism();

}  // namespace platform::async
