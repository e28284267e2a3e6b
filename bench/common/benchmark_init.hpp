#pragma once
// benchmark::Initialize for the benches on the benchmark library. In a short run every benchmark
// runs for at least a hundredth of a second instead of the library's default; those with a fixed
// iteration count cut their own count with full_or_short.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/common/short_run.hpp"

namespace bench {

inline void initialize_benchmarks(int argc, char** argv) {
  // The library keeps pointers into the command line it is given: this one lives to the end.
  static char min_time[] = "--benchmark_min_time=0.01";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  // Before the caller's own flags, so that one given on the command line still wins.
  if (short_run() && !args.empty()) args.insert(args.begin() + 1, min_time);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
}

}  // namespace bench
