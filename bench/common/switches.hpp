#pragma once
// How often the threads of this process went to sleep: each hand-over of work to a thread that
// sleeps costs a wake-up and a switch, which on a loaded machine can cost more than the work.
// And how much CPU they used: beside an engine that has every CPU, that time is the engine's.

#include <sys/resource.h>

#include <cstdint>

namespace bench {

// Voluntary context switches of all threads of this process so far, ended ones included.
inline std::uint64_t sleeps_so_far() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<std::uint64_t>(u.ru_nvcsw);
}

// CPU time of all threads of this process so far, user and system, in microseconds.
inline double cpu_us_so_far() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0.0;
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace bench
