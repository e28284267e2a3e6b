#pragma once
// CPU placement and CPU time of a bench's threads.
//
// Puts the two sides of a paired bench round on the same CPU. On a loaded machine one CPU runs
// a step of a small model up to a fifth slower than another (a busy neighbour, a busy hyper-
// thread sibling), and the scheduler keeps a thread where it is for seconds; two sides left on
// CPUs of their own would compare the CPUs as much as the code.

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Every CPU this process may run on but `cpu`; `cpu` alone when there is no other.
inline cpu_set_t all_but(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : allowed_cpus()) {
    if (c != cpu) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) CPU_SET(cpu, &set);
  return set;
}

// Every thread of `pid` onto `set`; the threads it starts later take the CPUs of the thread that
// starts them.
inline bool pin_process(pid_t pid, const cpu_set_t& set) {
  std::error_code ec;
  bool any = false;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (tid > 0 && ::sched_setaffinity(tid, sizeof set, &set) == 0) any = true;
  }
  return any;
}

inline bool pin_process(pid_t pid, int cpu) {
  return pin_process(pid, one_cpu(cpu));
}

// Time on a CPU and time runnable but waiting for one, as the scheduler counted them: what a
// thread's wall time is made of besides its sleeps. On a loaded machine the waiting grows; the
// time on a CPU is the cost of the work itself.
struct CpuTimes {
  double on_cpu_ms = 0.0;
  double waiting_ms = 0.0;
  CpuTimes operator-(const CpuTimes& o) const {
    return {on_cpu_ms - o.on_cpu_ms, waiting_ms - o.waiting_ms};
  }
  CpuTimes operator+(const CpuTimes& o) const {
    return {on_cpu_ms + o.on_cpu_ms, waiting_ms + o.waiting_ms};
  }
};

inline CpuTimes read_schedstat(const std::string& path) {
  std::ifstream in(path);
  double on_ns = 0.0;
  double wait_ns = 0.0;
  in >> on_ns >> wait_ns;
  return {on_ns / 1e6, wait_ns / 1e6};
}

// The calling thread's.
inline CpuTimes thread_cpu_times() {
  return read_schedstat("/proc/thread-self/schedstat");
}

// The sum over the threads of `pid` that are alive now.
inline CpuTimes process_cpu_times(pid_t pid) {
  CpuTimes sum;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    sum = sum + read_schedstat((e.path() / "schedstat").string());
  }
  return sum;
}

}  // namespace bench
