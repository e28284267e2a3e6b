#pragma once
// Test fixtures: a process filesystem made in a temporary directory, and a source whose figures
// the test scripts.

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_resource/source.hpp"

namespace corvane_resource::testing {

class FakeProc {
 public:
  FakeProc() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-proc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~FakeProc() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }

  // A process as the kernel shows it: "pid (name) S ppid ..." with utime and stime at fields
  // 14 and 15, and statm with `rss_pages` as its second figure.
  void process(std::uint32_t pid, const std::string& name, std::uint32_t ppid, std::uint64_t utime,
               std::uint64_t stime, std::uint64_t rss_pages) {
    write(std::to_string(pid) + "/stat", std::to_string(pid) + " (" + name + ") S " +
                                             std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 " +
                                             std::to_string(utime) + " " + std::to_string(stime) +
                                             " 0 0 20 0 1 0 100 1000 50\n");
    write(std::to_string(pid) + "/statm",
          "2500 " + std::to_string(rss_pages) + " 300 10 0 400 0\n");
  }
  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  void mkdir(const std::string& relative) { std::filesystem::create_directories(root_ / relative); }
  void remove(const std::string& relative) { std::filesystem::remove_all(root_ / relative); }

 private:
  std::filesystem::path root_;
};

// Each call of process_tree / system_memory takes the next scripted answer (the last repeats).
class ScriptedSource final : public SampleSource {
 public:
  std::deque<std::expected<TreeSnapshot, ResourceError>> trees;
  std::deque<std::expected<SystemMemory, ResourceError>> memories{SystemMemory{1000, 400}};
  std::deque<TimePoint> times;
  std::optional<GpuSample> gpu_sample;
  std::uint32_t cores = 1;

  TimePoint now() const override {
    auto& self = const_cast<ScriptedSource&>(*this);
    return next(self.times);
  }
  std::uint32_t logical_cores() const override { return cores; }
  std::expected<TreeSnapshot, ResourceError> process_tree() override { return next(trees); }
  std::expected<SystemMemory, ResourceError> system_memory() override { return next(memories); }
  std::optional<GpuSample> gpu() override { return gpu_sample; }

 private:
  template <class T>
  static T next(std::deque<T>& queue) {
    T front = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return front;
  }
};

inline TimePoint at_ms(std::int64_t ms) {
  return TimePoint(std::chrono::milliseconds(ms));
}
inline CpuTime cpu_ms(std::int64_t ms) {
  return std::chrono::milliseconds(ms);
}

inline TreeSnapshot tree(std::initializer_list<ProcSample> processes) {
  return TreeSnapshot{processes};
}

}  // namespace corvane_resource::testing
