#pragma once
// Runs a bench once per size of the shared run time: on the default (2 worker threads), and on
// one per CPU the process may run on when that is more, to show what more workers would do. The
// run time's size is fixed once it exists, so each size gets a child process of its own, the
// same program told its size by CORVANE_BENCH_WORKERS.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/short_run.hpp"
#include "platform/async/cpus.hpp"
#include "platform/async/runtime.hpp"

extern char** environ;

namespace bench {

inline constexpr const char* kWorkersVariable = "CORVANE_BENCH_WORKERS";

// In the child: makes the shared run time with its size and runs `body`. In the parent: runs
// the child for the default (0) and for one worker per CPU, and fails if either does; a short
// run stops after the default.
inline int for_each_worker_count(char** argv, const std::function<int()>& body) {
  if (const char* set = std::getenv(kWorkersVariable); set != nullptr) {
    std::size_t workers = 0;
    const std::string_view s = set;
    if (std::from_chars(s.data(), s.data() + s.size(), workers).ec != std::errc()) return 2;
    auto& runtime = platform::async::Runtime::init_shared({.workers = workers});
    fmt::print("run time: {} worker threads{}\n", runtime.workers(),
               workers == 0 ? " (the default)" : " (one per CPU)");
    std::fflush(stdout);
    return body();
  }
  int failed = 0;
  const std::size_t per_cpu = platform::async::available_parallelism().value_or(1);
  for (const std::size_t workers : {std::size_t{0}, per_cpu}) {
    if (workers != 0 && (short_run() || per_cpu <= platform::async::Runtime::kDefaultWorkers))
      break;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(fmt::format("{}={}", kWorkersVariable, workers));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
      fmt::print(stderr, "could not start the bench for {} workers\n", workers);
      return 1;
    }
    int status = 0;
    pid_t waited = 0;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}

}  // namespace bench
