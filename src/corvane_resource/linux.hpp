#pragma once
// The "/proc" source: the process tree of some roots (or of the calling process) and the
// machine's memory. The process filesystem's root can be another directory, for tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_resource/source.hpp"
#include "platform/async/cpus.hpp"

namespace corvane_resource {

using platform::async::available_parallelism;

class LinuxSource final : public SampleSource {
 public:
  // Counts the processors of "cpuinfo" once (the available parallelism when it cannot be read).
  // No roots: the calling process, whose pid is taken anew at each snapshot.
  explicit LinuxSource(std::optional<std::vector<std::uint32_t>> roots,
                       std::filesystem::path proc_root = "/proc");

  TimePoint now() const override;
  std::uint32_t logical_cores() const override { return cores_; }
  std::expected<TreeSnapshot, ResourceError> process_tree() override;
  std::expected<SystemMemory, ResourceError> system_memory() override;
  std::optional<GpuSample> gpu() override { return std::nullopt; }

  const std::optional<std::vector<std::uint32_t>>& roots() const { return roots_; }

 private:
  std::optional<std::vector<std::uint32_t>> roots_;
  std::string proc_;  // the root directory, without a trailing "/"
  std::uint32_t cores_ = 1;
  const std::string& proc_path(std::uint32_t pid, const char* file);

  std::string buffer_;  // reused by every file read
  std::string path_;
};

}  // namespace corvane_resource
