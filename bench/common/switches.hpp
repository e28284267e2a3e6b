#pragma once
// How often the threads of this process went to sleep: each hand-over of work to a thread that
// sleeps costs a wake-up and a switch, which on a loaded machine can cost more than the work.

#include <sys/resource.h>

#include <cstdint>

namespace bench {

// Voluntary context switches of all threads of this process so far, ended ones included.
inline std::uint64_t sleeps_so_far() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<std::uint64_t>(u.ru_nvcsw);
}

}  // namespace bench
