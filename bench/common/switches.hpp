#pragma once
// How often the threads of this process went to sleep: each hand-over of work to a thread that
// sleeps costs a wake-up and a switch, which on a loaded machine can cost more than the work.
// And how much CPU they used: beside an engine that has every CPU, that time is the engine's.

#include <sys/resource.h>

#include <cstdint>

namespace bench {

// All threads of this process so far, ended ones included: voluntary context switches, and CPU
// time, user and system, in microseconds.
struct Spent {
  std::uint64_t sleeps = 0;
  double cpu_us = 0.0;

  Spent operator-(const Spent& before) const {
    return {sleeps - before.sleeps, cpu_us - before.cpu_us};
  }
  Spent& operator+=(const Spent& more) {
    sleeps += more.sleeps;
    cpu_us += more.cpu_us;
    return *this;
  }
};

inline Spent spent_so_far() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return {};
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {static_cast<std::uint64_t>(u.ru_nvcsw), us(u.ru_utime) + us(u.ru_stime)};
}

inline std::uint64_t sleeps_so_far() {
  return spent_so_far().sleeps;
}

}  // namespace bench
