#pragma once
// The resource sampler: one source and the CPU baseline of its previous snapshot, so that each
// sample's CPU share covers the time since the one before.

#include <memory>
#include <optional>

#include "corvane_resource/source.hpp"

namespace corvane_resource {

struct ResourceSample {
  std::optional<double> process_tree_cpu_percent;
  std::optional<double> system_ram_used_percent;
  std::optional<std::uint64_t> system_ram_used_bytes;  // present with the total
  std::optional<std::uint64_t> system_ram_total_bytes;
  std::optional<std::uint64_t> process_tree_working_set_bytes;
  std::optional<double> gpu_utilization_percent;
  std::optional<std::uint64_t> gpu_vram_used_bytes;
};

class ResourceSampler {
 public:
  // Takes the first snapshot as the baseline; a failed one leaves no baseline. Never fails.
  explicit ResourceSampler(std::unique_ptr<SampleSource> source);

  // One sample; replaces the baseline on a good snapshot, clears it on a failed one.
  ResourceSample sample();

  SampleSource& source() { return *source_; }

 private:
  std::unique_ptr<SampleSource> source_;
  std::optional<CpuMap> prev_cpu_;
  std::optional<TimePoint> prev_at_;
};

}  // namespace corvane_resource
