#pragma once
// A short run of a bench: with CORVANE_BENCH_SHORT set (to anything but "0" or empty) each bench
// cuts its rounds and sizes so that CI runs every one of them once, under the sanitizers, to see
// it still builds, runs and finishes. A short run's figures are printed as usual and mean little.

#include <cstdlib>
#include <string_view>

namespace bench {

inline constexpr const char* kShortVariable = "CORVANE_BENCH_SHORT";

inline bool short_run() {
  static const bool on = [] {
    const char* set = std::getenv(kShortVariable);
    return set != nullptr && *set != '\0' && std::string_view(set) != "0";
  }();
  return on;
}

// `full` in a full run, `brief` in a short one: a count of rounds, a size.
template <class T>
T full_or_short(T full, T brief) {
  return short_run() ? brief : full;
}

}  // namespace bench
