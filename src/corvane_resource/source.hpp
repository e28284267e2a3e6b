#pragma once
// What the sampler and the governor see of the machine: the source interface, the snapshot of a
// process tree and the walk that finds the tree through parent links.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "corvane_resource/error.hpp"

namespace corvane_resource {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using CpuTime = std::chrono::nanoseconds;
using CpuMap = std::unordered_map<std::uint32_t, CpuTime>;

struct SystemMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct GpuSample {
  std::optional<double> utilization_percent;
  std::optional<std::uint64_t> vram_used_bytes;
};

struct ProcSample {
  std::optional<std::uint64_t> working_set_bytes;  // resident set
  CpuTime cpu_time{0};                             // user + system since the process started
  std::uint32_t pid = 0;
};

struct TreeSnapshot {
  std::vector<ProcSample> processes;  // roots first, then breadth first

  // pid to CPU time; a later entry for a pid replaces an earlier one.
  CpuMap cpu_map() const;
  // CPU time spent since `previous`: new pids and pids whose time went down count zero.
  CpuTime cpu_delta_since(const CpuMap& previous) const;
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual TimePoint now() const = 0;
  virtual std::uint32_t logical_cores() const = 0;  // at least 1
  virtual std::expected<TreeSnapshot, ResourceError> process_tree() = 0;
  virtual std::expected<SystemMemory, ResourceError> system_memory() = 0;
  virtual std::optional<GpuSample> gpu() = 0;
};

// The roots and all their descendants: roots first (duplicates dropped), then level by level,
// each parent's children ascending; each pid once, whatever cycles the parent links form.
std::vector<std::uint32_t> descendant_pids(
    const std::unordered_map<std::uint32_t, std::uint32_t>& parents,
    std::span<const std::uint32_t> roots);

// CPU time over wall time as a share of `cores` processors, 0..100; none for no cores or no time.
std::optional<double> cpu_percent(CpuTime cpu, std::chrono::nanoseconds wall, std::uint32_t cores);

}  // namespace corvane_resource
