/*
 * Counts usable CPUs from the scheduler's affinity mask, with the standard library's figure as
 * fallback.
 */
#include "platform/async/cpus.hpp"

#include <sched.h>

#include <thread>

namespace platform::async {

std::optional<std::uint32_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  // Zero means the library cannot tell.
  if (n > 0) return n;
  return std::nullopt;
}

}  // namespace platform::async
