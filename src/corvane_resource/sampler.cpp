/*
 * Turns raw readings of a source into one sample. CPU share needs two snapshots, so the
 * constructor stores the first and each sample() compares with the stored one, then replaces it.
 * Tree, memory and GPU are read independently, and a failure of one leaves only its own fields
 * empty.
 */
#include "corvane_resource/sampler.hpp"

#include <algorithm>

#include "corvane_resource/saturating.hpp"

namespace corvane_resource {

ResourceSampler::ResourceSampler(std::unique_ptr<SampleSource> source)
    : source_(std::move(source)) {
  if (auto snapshot = source_->process_tree()) {
    prev_cpu_ = snapshot->cpu_map();
    prev_at_ = source_->now();
  }
}

ResourceSample ResourceSampler::sample() {
  ResourceSample out;
  const TimePoint t = source_->now();
  if (auto snapshot = source_->process_tree()) {
    // Stays empty, not 0, when no process reports a working set.
    std::optional<std::uint64_t> working_set;
    for (const auto& p : snapshot->processes) {
      if (p.working_set_bytes)
        working_set = saturating_add(working_set.value_or(0), *p.working_set_bytes);
    }
    out.process_tree_working_set_bytes = working_set;
    // Two readings at the same instant give no span to divide by.
    if (prev_cpu_ && prev_at_ && t > *prev_at_) {
      out.process_tree_cpu_percent = cpu_percent(snapshot->cpu_delta_since(*prev_cpu_),
                                                 t - *prev_at_, source_->logical_cores());
    }
    prev_cpu_ = snapshot->cpu_map();
    prev_at_ = t;
  } else {
    // The next good snapshot then only sets a new baseline, so its sample has no CPU share either.
    prev_cpu_.reset();
    prev_at_.reset();
  }

  if (auto memory = source_->system_memory()) {
    const auto total = memory->total_bytes;
    // Gives 0 if more is available than the total.
    const auto used = saturating_sub(total, memory->available_bytes);
    out.system_ram_total_bytes = total;
    out.system_ram_used_bytes = used;
    if (total > 0) {
      out.system_ram_used_percent =
          std::min(100.0, static_cast<double>(used) / static_cast<double>(total) * 100.0);
    }
  }

  if (auto gpu = source_->gpu()) {
    out.gpu_utilization_percent = gpu->utilization_percent;
    out.gpu_vram_used_bytes = gpu->vram_used_bytes;
  }
  return out;
}

}  // namespace corvane_resource
