#pragma once
// Puts the two sides of a paired bench round on the same CPU. On a loaded machine one CPU runs
// a step of a small model up to a fifth slower than another (a busy neighbour, a busy hyper-
// thread sibling), and the scheduler keeps a thread where it is for seconds; two sides left on
// CPUs of their own would compare the CPUs as much as the code.

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The CPUs this process may run on (what taskset gave it).
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) out.push_back(c);
    }
  }
  return out;
}

inline cpu_set_t one_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

// The calling thread only.
inline bool pin_this_thread(int cpu) {
  const cpu_set_t set = one_cpu(cpu);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Every thread of `pid`; the threads it starts later take the CPU of the thread that starts them.
inline bool pin_process(pid_t pid, int cpu) {
  const cpu_set_t set = one_cpu(cpu);
  std::error_code ec;
  bool any = false;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (tid > 0 && ::sched_setaffinity(tid, sizeof set, &set) == 0) any = true;
  }
  return any;
}

}  // namespace bench
