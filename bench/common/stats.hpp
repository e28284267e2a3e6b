#pragma once
// Order statistics of a bench's samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The sample nearest to the `p` point of the sorted samples (0 for none).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The lowest and highest of the figures added, for a range over runs.
struct Range {
  double lo = 1e300, hi = -1e300;
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// The upper middle sample of an even count.
inline double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

}  // namespace bench
