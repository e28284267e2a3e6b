/*
 * Checks the "/proc" source from its parent-link walk up to a sampler built on it. The walk is
 * tried alone first, then the source reads a small process filesystem that FakeProc writes to a
 * temporary directory, and last the live "/proc" of the test process itself. Fixture tests rewrite
 * or remove files between calls to one source, so they also require that it reads a file anew each
 * time.
 */
#include "corvane_resource/linux.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "corvane_resource/sampler.hpp"
#include "corvane_resource/test_support.hpp"

// POSIX leaves this declaration to the program; posix_spawnp takes it below as the child's
// environment.
extern char** environ;

namespace corvane_resource {
namespace {

using testing::FakeProc;

std::vector<std::uint32_t> pids_of(const TreeSnapshot& s) {
  std::vector<std::uint32_t> out;
  for (const auto& p : s.processes) out.push_back(p.pid);
  return out;
}

// Gives the first entry with the pid, or null when the tree does not hold it. The pointer goes
// into the snapshot's own vector, so it must not outlive the snapshot.
const ProcSample* find(const TreeSnapshot& s, std::uint32_t pid) {
  for (const auto& p : s.processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

TEST(TreeWalk, RootsFirstThenLevelsAscendingAndCycleSafe) {
  // 1 -> {5, 3}, 3 -> {7}, 7 -> 1 closes a cycle; 9 <-> 8 is a cycle away from the roots.
  const std::unordered_map<std::uint32_t, std::uint32_t> parents = {{5, 1}, {3, 1}, {7, 3}, {1, 7},
                                                                    {8, 9}, {9, 8}, {4, 2}};
  // The second 1 is dropped, and 6 comes out although no link mentions it. The next level is 3 and
  // 5 (children of 1), then 4 (child of 2): siblings ascend, but the order of their parents comes
  // first, so 4 follows 5.
  const std::uint32_t roots[] = {1, 2, 1, 6};
  EXPECT_EQ(descendant_pids(parents, roots), (std::vector<std::uint32_t>{1, 2, 6, 3, 5, 4, 7}));
  // From 9 the walk reaches 8, whose child is 9 again; that pid is already visited, so the walk
  // ends there.
  const std::uint32_t cycle_root[] = {9};
  EXPECT_EQ(descendant_pids(parents, cycle_root), (std::vector<std::uint32_t>{9, 8}));
  EXPECT_TRUE(descendant_pids(parents, {}).empty());
}

// A fixture tree: 100 is the root, named with ") " and spaces; 101 and 103 its children, 102 a
// grandchild; 100's own parent is 102, so the links form a cycle. 104 vanished (a directory
// without files) but its child 105 is still there; 106 has a broken stat; 107 has no statm.
class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    proc.process(1, "init", 0, 0, 0, 10);
    // A reader that stopped at the first ")" would take 1 for the parent here, not 102.
    proc.process(100, "engine) S 1 (odd name", 102, 300, 100, 1000);
    proc.process(101, "llama server", 100, 50, 50, 200);
    proc.process(103, "a(b)c", 100, 0, 0, 300);
    proc.process(102, ") (", 101, 10, 0, 400);
    // With no stat there is no parent link for 104 itself, but the stat of 105 still names it as a
    // parent.
    proc.mkdir("104");
    proc.process(105, "orphan", 104, 1, 1, 5);
    proc.process(104 + 1000, "unrelated", 1, 1, 1, 1);
    // Only three tokens follow the name, too few for parse_stat, so 106 must stay out of the tree
    // although its parent field says 100.
    proc.write("106/stat", "106 (broken) S 100 1\n");
    proc.process(107, "nostatm", 103, 2, 3, 0);
    // The stat stays readable, so the process keeps its place and CPU time and lacks only the
    // working set.
    proc.remove("107/statm");
    // Entries whose names are not pids, which the listing must pass over.
    proc.mkdir("self");
    proc.mkdir("net");
    proc.write("cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n");
    proc.write("meminfo", "MemTotal:  16000000 kB\nMemFree: 1 kB\nMemAvailable: 10000000 kB\n");
  }
  FakeProc proc;
};

TEST_F(FixtureTree, SnapshotWalksTheTreeOnceWithFiguresOfEachProcess) {
  // The root is given twice to show that its processes are still reported once.
  LinuxSource source(std::vector<std::uint32_t>{100, 100}, proc.root());
  EXPECT_EQ(source.logical_cores(), 4u);
  auto snapshot = source.process_tree();
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  // Level by level: 100, its children 101 and 103, then 102 (under 101) and 107 (under 103). The
  // link from 100 back to 102 adds nothing, and 106 and 1104 are absent.
  EXPECT_EQ(pids_of(*snapshot), (std::vector<std::uint32_t>{100, 101, 103, 102, 107}));
  const auto* root = find(*snapshot, 100);
  ASSERT_NE(root, nullptr);
  // 1000 resident pages of 4096 bytes each.
  EXPECT_EQ(root->working_set_bytes, 1000u * 4096);
  EXPECT_EQ(root->cpu_time, std::chrono::milliseconds(4000));  // 400 ticks of 10 ms
  EXPECT_EQ(find(*snapshot, 102)->cpu_time, std::chrono::milliseconds(100));
  EXPECT_EQ(find(*snapshot, 107)->working_set_bytes, std::nullopt);
  // 2 user ticks and 3 system ticks make 5, or 50 ms, even without a statm.
  EXPECT_EQ(find(*snapshot, 107)->cpu_time, std::chrono::milliseconds(50));
}

TEST_F(FixtureTree, AVanishedRootStillYieldsItsChildren) {
  LinuxSource source(std::vector<std::uint32_t>{104}, proc.root());
  auto snapshot = source.process_tree();
  ASSERT_TRUE(snapshot);
  // 104 serves only as a starting point: having no stat to read, it gets no entry of its own.
  EXPECT_EQ(pids_of(*snapshot), (std::vector<std::uint32_t>{105}));
}

TEST_F(FixtureTree, MemoryFromMeminfo) {
  LinuxSource source(std::vector<std::uint32_t>{100}, proc.root());
  auto memory = source.system_memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 16000000ull * 1024);
  EXPECT_EQ(memory->available_bytes, 10000000ull * 1024);
  EXPECT_EQ(source.gpu(), std::nullopt);

  // Each text from here lacks one of the two keys, and either absence fails the whole reading
  // instead of giving half a result.
  proc.write("meminfo", "MemFree: 1 kB\nMemAvailable: 5 kB\n");
  EXPECT_EQ(source.system_memory().error(),
            ResourceError::make<ResourceError::Kind::MeminfoParse>());
  EXPECT_EQ(source.system_memory().error().to_string(), "meminfo parse failed");
  proc.write("meminfo", "MemTotal: 10 kB\n");
  EXPECT_EQ(source.system_memory().error().to_string(), "meminfo parse failed");
  // 2^54 kB times 1024 is 2^64 bytes, one more than 64 bits can hold, so the total stops at the
  // maximum instead of wrapping to 0.
  proc.write("meminfo", "MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n");  // 2^54 kB
  EXPECT_EQ(source.system_memory()->total_bytes, std::numeric_limits<std::uint64_t>::max());
  // A file that cannot be read is an Io error, distinct from one that is read but lacks a figure.
  proc.remove("meminfo");
  EXPECT_EQ(source.system_memory().error().kind(), ResourceError::Kind::Io);
}

TEST_F(FixtureTree, HugeResidentFiguresSaturate) {
  // 2^52 pages of 2^12 bytes make 2^64, again just past the largest value.
  proc.write("101/statm", "1 4503599627370496 0\n");  // 2^52 pages
  LinuxSource source(std::vector<std::uint32_t>{101}, proc.root());
  auto snapshot = source.process_tree();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(find(*snapshot, 101)->working_set_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(LinuxSourceErrors, UnlistableProcFailsTheSnapshotAndTheSamplerCarriesOn) {
  FakeProc proc;
  proc.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  // A directory that was never made, so listing it fails, as does opening any file below it.
  const auto missing = proc.root() / "gone";
  LinuxSource source(std::vector<std::uint32_t>{1}, missing);
  // There is no cpuinfo to count either, so the constructor falls back on the available
  // parallelism.
  EXPECT_EQ(source.logical_cores(), available_parallelism().value_or(1));
  auto tree = source.process_tree();
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind(), ResourceError::Kind::Io);
  // The error text has to carry the path, so that a reader can tell which directory failed.
  EXPECT_NE(tree.error().to_string().find("gone"), std::string::npos);

  // Only "/proc" itself missing its listing: meminfo still read through a second source.
  ResourceSampler sampler(std::make_unique<LinuxSource>(std::vector<std::uint32_t>{1}, missing));
  const auto s = sampler.sample();
  EXPECT_EQ(s.process_tree_cpu_percent, std::nullopt);
  EXPECT_EQ(s.process_tree_working_set_bytes, std::nullopt);
  // Memory is looked up below the same missing root, so it is absent as well; sample() reports
  // failures only as empty figures.
  EXPECT_EQ(s.system_ram_total_bytes, std::nullopt);
}

// ---- the live process filesystem

std::chrono::nanoseconds own_cpu() {
  // This clock covers the CPU time of all threads of the process, which is what its stat counts
  // too.
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void spin_for_cpu(std::chrono::milliseconds amount) {
  // The goal is CPU time and not wall time, so a test that is scheduled out for a while still
  // burns the full amount.
  const auto until = own_cpu() + amount;
  // Being volatile, the additions cannot be optimised away.
  volatile std::uint64_t sink = 0;
  while (own_cpu() < until) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

TEST(LiveProc, OwnCpuTimeRisesWhileSpinning) {
  LinuxSource source(std::nullopt);
  auto before = source.process_tree();
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->processes.empty());
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The calling process is the only root, and roots come first in a snapshot.
  EXPECT_EQ(before->processes.front().pid, self);
  EXPECT_GT(before->processes.front().working_set_bytes.value_or(0), 0u);

  // The constructor takes the CPU baseline, so the sampler has to exist before the spinning starts
  // for its share to include it.
  ResourceSampler sampler(std::make_unique<LinuxSource>(std::nullopt));
  spin_for_cpu(std::chrono::milliseconds(300));
  const auto sample = sampler.sample();
  auto after = source.process_tree();
  ASSERT_TRUE(after);
  // The kernel counts in 10 ms ticks; 300 ms of spinning shows as well over 200 ms.
  EXPECT_GE(after->cpu_delta_since(before->cpu_map()), std::chrono::milliseconds(200));
  ASSERT_TRUE(sample.process_tree_cpu_percent);
  EXPECT_GT(*sample.process_tree_cpu_percent, 0.0);
  EXPECT_LE(*sample.process_tree_cpu_percent, 100.0);
  EXPECT_GT(sample.system_ram_total_bytes.value_or(0), 0u);
  EXPECT_GT(sample.process_tree_working_set_bytes.value_or(0), 0u);
  EXPECT_EQ(sample.gpu_vram_used_bytes, std::nullopt);
}

TEST(LiveProc, ChildProcessesJoinTheTree) {
  pid_t child = 0;
  char sleep_arg[] = "sleep";
  char seconds[] = "60";
  // The argument vector takes pointers to mutable char, hence the arrays instead of literals, and
  // must end with a null.
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  LinuxSource source(std::nullopt);
  // The child sleeps far longer than this call takes, so it is still alive when the tree is read.
  auto snapshot = source.process_tree();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child is killed and reaped: a failing ASSERT leaves the test at once
  // and would otherwise leave the child running.
  ASSERT_TRUE(snapshot);
  EXPECT_NE(find(*snapshot, static_cast<std::uint32_t>(child)), nullptr);
}

}  // namespace
}  // namespace corvane_resource
