/*
 * Holds the calculations behind a sample: finding a process tree from parent links, comparing the
 * CPU times of two snapshots by pid, and scaling the difference to a share of the machine. None of
 * it touches the system or keeps state between calls.
 */
#include "corvane_resource/source.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace corvane_resource {

CpuMap TreeSnapshot::cpu_map() const {
  CpuMap out;
  out.reserve(processes.size());
  for (const auto& p : processes) out.insert_or_assign(p.pid, p.cpu_time);
  return out;
}

CpuTime TreeSnapshot::cpu_delta_since(const CpuMap& previous) const {
  CpuTime sum{0};
  if (processes.empty() || previous.empty()) return sum;
  for (const auto& p : processes) {
    const auto before = previous.find(p.pid);
    // Subtracting a larger earlier time would make the sum shrink, so a pid whose time fell adds
    // nothing.
    if (before != previous.end() && p.cpu_time >= before->second)
      sum += p.cpu_time - before->second;
  }
  return sum;
}

std::vector<std::uint32_t> descendant_pids(
    const std::unordered_map<std::uint32_t, std::uint32_t>& parents,
    std::span<const std::uint32_t> roots) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, parent] : parents) children[parent].push_back(pid);
  // The hash map yields pids in no set order; sorting makes the result repeatable.
  for (auto& [parent, list] : children) std::sort(list.begin(), list.end());

  std::unordered_set<std::uint32_t> visited;
  std::deque<std::uint32_t> queue;
  for (const auto root : roots) {
    // Pids are marked when queued, not when taken out, so none can be queued twice and cycles end.
    if (visited.insert(root).second) queue.push_back(root);
  }
  std::vector<std::uint32_t> out;
  while (!queue.empty()) {
    const auto pid = queue.front();
    queue.pop_front();
    out.push_back(pid);
    const auto found = children.find(pid);
    // A pid without children is already in the result, even a root that no link mentions.
    if (found == children.end()) continue;
    for (const auto child : found->second) {
      if (visited.insert(child).second) queue.push_back(child);
    }
  }
  return out;
}

std::optional<double> cpu_percent(CpuTime cpu, std::chrono::nanoseconds wall, std::uint32_t cores) {
  if (cores == 0 || wall.count() <= 0) return std::nullopt;
  const double cpu_s = std::chrono::duration<double>(cpu).count();
  const double wall_s = std::chrono::duration<double>(wall).count();
  // For example, 500 ms of CPU in 1000 ms on 4 cores gives 12.5.
  return std::min(100.0, cpu_s / wall_s * 100.0 / static_cast<double>(cores));
}

}  // namespace corvane_resource
