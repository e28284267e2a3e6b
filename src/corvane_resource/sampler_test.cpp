/*
 * Checks the arithmetic of CPU shares and the sampler's handling of its baseline against scripted
 * figures, so that each expected value is exact. ScriptedSource hands out its queued answers in
 * order, one per call, which ties the scripts to the calls the sampler makes: one tree for the
 * constructor and one for each sample(), and a time whenever now() is called.
 */
#include "corvane_resource/sampler.hpp"

#include <gtest/gtest.h>

#include "corvane_resource/test_support.hpp"

namespace corvane_resource {
namespace {

using testing::at_ms;
using testing::cpu_ms;
using testing::ScriptedSource;
using testing::tree;

ProcSample proc(std::uint32_t pid, std::int64_t cpu,
                std::optional<std::uint64_t> rss = std::nullopt) {
  return ProcSample{rss, cpu_ms(cpu), pid};
}

TEST(CpuPercent, ShareOfAllProcessorsCappedAtHundred) {
  using std::chrono::milliseconds;
  EXPECT_EQ(cpu_percent(cpu_ms(500), milliseconds(1000), 1), 50.0);
  EXPECT_EQ(cpu_percent(cpu_ms(1000), milliseconds(1000), 4), 25.0);
  // 9 s of CPU in 1 s on 2 processors would be 450 percent, so this shows the cap.
  EXPECT_EQ(cpu_percent(cpu_ms(9000), milliseconds(1000), 2), 100.0);
  EXPECT_EQ(cpu_percent(cpu_ms(10), milliseconds(0), 2), std::nullopt);
  EXPECT_EQ(cpu_percent(cpu_ms(10), milliseconds(10), 0), std::nullopt);
}

TEST(CpuDelta, NewAndReusedPidsCountZero) {
  const auto now = tree({proc(1, 300), proc(2, 50), proc(3, 40)});
  const CpuMap before = {{1, cpu_ms(100)}, {2, cpu_ms(80)}};  // 2's time went down: a reused pid
  // Only pid 1 counts, with 300 - 100 = 200 ms; pid 2 went down and pid 3 is not in the earlier
  // map.
  EXPECT_EQ(now.cpu_delta_since(before), cpu_ms(200));
  EXPECT_EQ(now.cpu_delta_since({}), cpu_ms(0));
  EXPECT_EQ(TreeSnapshot{}.cpu_delta_since(before), cpu_ms(0));
  // A later entry of the same pid wins in the map.
  EXPECT_EQ(tree({proc(1, 5), proc(1, 9)}).cpu_map().at(1), cpu_ms(9));
}

TEST(Sampler, CpuShareCoversTheTimeSinceThePreviousSnapshot) {
  auto source = std::make_unique<ScriptedSource>();
  auto& s = *source;
  s.cores = 2;
  s.trees = {tree({proc(1, 100, 4096)}),                      // baseline at 0 ms
             tree({proc(1, 600, 4096), proc(2, 500, 8192)}),  // 1000 ms later: 500 ms of 1
             tree({proc(1, 600, std::nullopt)}),              // same instant: no share
             std::unexpected(ResourceError::make<ResourceError::Kind::Io>(
                 "gone")),           // failure clears the baseline
             tree({proc(1, 700)}),   // no baseline: no share
             tree({proc(1, 900)})};  // 100 ms later: 200 ms of 2
  // One time for the constructor and one for each of the five samples. The failed sample uses up
  // 1500 ms too, because sample() reads the clock before the tree.
  s.times = {at_ms(0), at_ms(1000), at_ms(1000), at_ms(1500), at_ms(1600), at_ms(1700)};
  ResourceSampler sampler(std::move(source));

  auto first = sampler.sample();
  // Pid 1 gained 500 ms in 1000 ms on 2 processors, a quarter. The 500 ms of pid 2 are left out
  // because it is new.
  EXPECT_EQ(first.process_tree_cpu_percent, 25.0);
  // 4096 + 8192: a new process counts for memory at once, unlike for CPU time.
  EXPECT_EQ(first.process_tree_working_set_bytes, 12288u);
  EXPECT_EQ(sampler.sample().process_tree_cpu_percent, std::nullopt);
  auto failed = sampler.sample();
  EXPECT_EQ(failed.process_tree_cpu_percent, std::nullopt);
  EXPECT_EQ(failed.process_tree_working_set_bytes, std::nullopt);
  // The total comes from the default memory script of ScriptedSource.
  EXPECT_EQ(failed.system_ram_total_bytes, 1000u);  // the rest of the sample is still taken
  EXPECT_EQ(sampler.sample().process_tree_cpu_percent, std::nullopt);
  // 200 ms of CPU in 100 ms of wall time on 2 processors is full use.
  EXPECT_EQ(sampler.sample().process_tree_cpu_percent, 100.0);
}

TEST(Sampler, BaselineFromAFailedConstructionIsAbsent) {
  auto source = std::make_unique<ScriptedSource>();
  source->trees = {std::unexpected(ResourceError::make<ResourceError::Kind::Io>("no proc")),
                   tree({proc(1, 100)})};
  // The constructor reads the clock only after a good snapshot, so here sample() gets 0 ms and the
  // second time is not used.
  source->times = {at_ms(0), at_ms(10)};
  ResourceSampler sampler(std::move(source));
  EXPECT_EQ(sampler.sample().process_tree_cpu_percent, std::nullopt);
}

TEST(Sampler, MemoryAndGpuFigures) {
  struct Case {
    std::expected<SystemMemory, ResourceError> memory;
    std::optional<std::uint64_t> total, used;
    std::optional<double> percent;
  };
  // In the first case 1000 - 250 = 750 are used, or 75 percent. In the last one the memory reading
  // fails, and the GPU figures below must still arrive.
  const Case cases[] = {
      {SystemMemory{1000, 250}, 1000, 750, 75.0},
      {SystemMemory{1000, 2000}, 1000, 0, 0.0},  // used saturates at 0
      {SystemMemory{0, 0}, 0, 0, std::nullopt},  // no percentage of nothing
      {std::unexpected(ResourceError::make<ResourceError::Kind::MeminfoParse>()), std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto source = std::make_unique<ScriptedSource>();
    // This one entry answers both the constructor and sample(), since the last scripted answer
    // repeats.
    source->trees = {tree({})};
    source->times = {at_ms(0)};
    source->memories = {c.memory};
    source->gpu_sample = GpuSample{42.5, 1234};
    ResourceSampler sampler(std::move(source));
    const auto s = sampler.sample();
    EXPECT_EQ(s.system_ram_total_bytes, c.total);
    EXPECT_EQ(s.system_ram_used_bytes, c.used);
    EXPECT_EQ(s.system_ram_used_percent, c.percent);
    EXPECT_EQ(s.gpu_utilization_percent, 42.5);
    EXPECT_EQ(s.gpu_vram_used_bytes, 1234u);
    EXPECT_EQ(s.process_tree_working_set_bytes, std::nullopt);  // no process knew its set
  }
}

}  // namespace
}  // namespace corvane_resource
