// The resource meter's sample of a node's process tree (the program and its engine child) against
// plain reads of the same "/proc" files without any parsing: the listing, every process's stat,
// the tree's statm files and meminfo. Both alternate in one process; five runs, each the median
// of its rounds. Then 1000 governor evaluations (each with its own sample) and 1000 verdicts on
// one sample.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/short_run.hpp"
#include "corvane_desktop/catalogue/resource_meter.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_resource/governor.hpp"
#include "corvane_resource/linux.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/http/client.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace res = corvane_resource;
using Clock = std::chrono::steady_clock;
// Both the full and the short counts are odd (5 and 1, 101 and 3), so median() lands on a true
// middle value.
const int kRuns = bench::full_or_short(5, 1);
const int kRounds = bench::full_or_short(101, 3);

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Takes a copy because sorting reorders it. The vector must not be empty. With 101 values index 50
// has fifty on each side; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns the number of bytes read, or 0 if the file can't be opened, so a process that exits
// after the listing adds nothing and stops nothing. Each read overwrites the buffer, since only
// the count is wanted.
std::size_t read_plain(const std::string& path, char* buf, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    // Zero is the end of the file and a negative value an error; both keep the bytes counted so
    // far.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// The same files a sample reads, with nothing made of them.
std::size_t plain_reads(const std::vector<std::uint32_t>& tree) {
  // One static buffer serves every read, so this function must not run on two threads at once.
  static char buf[8192];
  std::size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  std::vector<std::string> pids;
  while (const dirent* e = ::readdir(dir)) {
    // Process directories are the entries that start with a digit. The name is copied because the
    // next readdir may overwrite the entry.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') pids.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& pid : pids) bytes += read_plain("/proc/" + pid + "/stat", buf, sizeof buf);
  // The tree's pids come from the caller's one snapshot, so children started later are not
  // followed.
  for (const auto pid : tree)
    bytes += read_plain("/proc/" + std::to_string(pid) + "/statm", buf, sizeof buf);
  bytes += read_plain("/proc/meminfo", buf, sizeof buf);
  return bytes;
}

int run_bench() {
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so the path may be copied into dir only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  // The node gets the receiving end; sending true at the end of the bench asks it to stop.
  auto [tx, rx] = platform::async::watch(false);
  auto config = corvane_node::testing::engine_node_config(
      dir / "data", fs::path(CORVANE_ENGINE_DIR) / "llama-server", model.path(),
      "cvp1:" + std::string(64, '1'));
  auto started = platform::async::block_on(corvane_node::Node::start(std::move(config), rx));
  // There are two layers to check, the blocking call's result and the node start's own, before the
  // handle is moved out.
  if (!started || !*started) {
    fmt::print(stderr, "node start failed\n");
    return 1;
  }
  auto handle = std::move(**started);

  // The tree the meter sees: this process and its engine.
  res::LinuxSource probe(std::nullopt);
  std::vector<std::uint32_t> tree;
  // Taken after the node has started, so that its engine child is already in the tree.
  const auto snapshot = probe.process_tree().value();
  for (const auto& p : snapshot.processes) tree.push_back(p.pid);

  const std::vector<std::uint32_t> roots{static_cast<std::uint32_t>(::getpid())};
  // One sampler serves all the rounds and the later verdicts, so building it is never timed.
  res::ResourceSampler sampler(std::make_unique<res::LinuxSource>(roots));
  auto slot = std::make_shared<corvane_desktop::catalogue::PanelSlot>();

  fmt::print("resource meter: tree of {} processes (node + engine), {} rounds a run\n", tree.size(),
             kRounds);
  std::vector<double> ratios, command_ratios;
  for (int run = 0; run < kRuns; ++run) {
    // Each round's own ratios, so that the machine's load drifting between rounds cancels out;
    // the order within a round alternates.
    std::vector<double> sample_ratio, command_ratio, plain_us;
    // Gathers something from each result, so that the compiler can't drop the timed work as
    // unused.
    std::size_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
      double plain = 0, sample = 0, command = 0;
      auto time_plain = [&] {
        const auto t0 = Clock::now();
        sink += plain_reads(tree);
        plain = us_since(t0);
      };
      auto time_sample = [&] {
        const auto t0 = Clock::now();
        const auto s = sampler.sample();
        sample = us_since(t0);
        // Added after the time is taken; a missing working set counts as 0.
        sink += s.process_tree_working_set_bytes.value_or(0) > 0;
      };
      auto time_command = [&] {
        const auto t0 = Clock::now();
        auto answer = platform::async::block_on(corvane_desktop::catalogue::sample_panel(slot));
        command = us_since(t0);
        sink += answer && *answer;
      };
      // Plain and command swap ends while the sample stays in the middle, so neither end always
      // runs first.
      if (r % 2 == 0) {
        time_plain();
        time_sample();
        time_command();
      } else {
        time_command();
        time_sample();
        time_plain();
      }
      plain_us.push_back(plain);
      // A plain read of 400 us beside a sample of 500 us gives 1.25.
      sample_ratio.push_back(sample / plain);
      command_ratio.push_back(command / plain);
    }
    ratios.push_back(median(sample_ratio));
    command_ratios.push_back(median(command_ratio));
    fmt::print(
        "  run {}: plain reads {:.0f} us (median); sample {:.3f}x, command {:.3f}x (medians of the "
        "rounds' ratios){}\n",
        run + 1, median(plain_us), ratios.back(), command_ratios.back(), sink == 0 ? " ?" : "");
  }
  auto range = [](const std::vector<double>& v) {
    return fmt::format("{:.3f}x .. {:.3f}x", *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
  };
  fmt::print("  sample / plain reads, {} runs: {} (target <= 1.5x)\n", kRuns, range(ratios));
  fmt::print("  command (with the blocking-pool hop) / plain reads, {} runs: {}\n", kRuns,
             range(command_ratios));

  // The governor owns a second sampler on the same root, so its evaluations leave the first one
  // alone.
  res::ResourceGovernor governor(std::make_unique<res::UnsupportedEnforcer>(),
                                 res::ResourceSampler(std::make_unique<res::LinuxSource>(roots)));
  const res::AdmissionRequest request{.added_weight_bytes = 100'000'000, .arm_enforcement = true};
  for (int run = 0; run < kRuns; ++run) {
    std::size_t admitted = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) admitted += !governor.evaluate(request).degraded;
    // The total in ms is also the mean in us for one evaluation: 250 ms for 1000 calls is 250 us
    // each.
    const double evaluate_ms = us_since(t0) / 1000.0;
    // Sampled before the clock restarts, so the verdicts are timed without any reading of "/proc".
    const auto one = sampler.sample();
    res::UnsupportedEnforcer enforcer;
    t0 = Clock::now();
    std::size_t lines = 0;
    // Adding up the lengths makes each verdict build its detail line.
    for (int i = 0; i < 1000; ++i) lines += res::judge(request, one, enforcer).detail_line().size();
    const double judge_ms = us_since(t0) / 1000.0;
    fmt::print(
        "  run {}: 1000 governor evaluations {:.1f} ms ({} admitted); 1000 verdicts with detail "
        "lines on one sample {:.3f} ms ({} bytes)\n",
        run + 1, evaluate_ms, admitted, judge_ms, lines);
  }

  // The node must have stopped before its data directory is removed, so the order is signal, wait,
  // delete.
  tx.send(true);
  (void)platform::async::block_on(std::move(handle).stopped());
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  // Built and dropped at once, to set up OpenSSL before the shared run time exists.
  if (!platform::http::Client::builder().build()) return 1;
  const int status = run_bench();
  // Comes after run_bench has returned, when its node handle and other locals are already gone.
  platform::async::Runtime::shared().shutdown();
  return status;
}
