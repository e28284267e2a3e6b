// Round-trip statistics of the peer transport's measurements.
#pragma once

#include <chrono>
#include <span>

namespace corvane_transport::transport {

// Round-trip summary in milliseconds.
struct Stats {
  double p50 = 0;
  double p95 = 0;
  double jitter = 0;

  // Nearest-rank percentiles of the samples; jitter is the mean absolute difference of
  // consecutive samples in the order taken.
  static Stats from_durations(std::span<const std::chrono::nanoseconds> durations);
  friend bool operator==(const Stats&, const Stats&) = default;
};

}  // namespace corvane_transport::transport
