/*
 * Reduces a series of durations to two percentiles and a jitter, all in milliseconds. Percentiles
 * are read from a sorted copy, while jitter walks the samples in their original order.
 */
#include "corvane_transport/transport.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane_transport::transport {

Stats Stats::from_durations(std::span<const std::chrono::nanoseconds> durations) {
  const std::size_t n = durations.size();
  // All zeros for no samples; this also keeps `n - 1` below from wrapping.
  if (n == 0) return {};
  std::vector<double> ms;
  ms.reserve(n);
  for (auto d : durations) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    ms.push_back((static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) *
                 1000.0);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  auto rank = [&](double q) {
    // Ranks count from 1: for 20 samples, q = 0.95 gives rank 19, index 18.
    const auto r =
        std::max<std::size_t>(static_cast<std::size_t>(std::ceil(q * static_cast<double>(n))), 1);
    return sorted[std::min(n - 1, r - 1)];
  };
  Stats s;
  s.p50 = rank(0.5);
  s.p95 = rank(0.95);
  if (n > 1) {
    double sum = 0;
    for (std::size_t i = 1; i < n; ++i) sum += std::abs(ms[i] - ms[i - 1]);
    s.jitter = sum / static_cast<double>(n - 1);
  }
  return s;
}

}  // namespace corvane_transport::transport
