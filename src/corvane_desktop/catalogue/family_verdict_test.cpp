/*
 * Tests the conversion of probe data into governor inputs, then evaluates real verdicts through
 * the blocking pool. The verdict tests read the live process filesystem, so they assert reason
 * codes and the end of the detail line rather than measured figures. Only the admission test
 * depends on how much memory the machine has free, and it skips itself when that is too little.
 */
#include "corvane_desktop/catalogue/family_verdict.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "corvane_resource/parsers.hpp"

namespace corvane_desktop::catalogue {
namespace {

// The part of the detail line just before the enforcement tag; it is expected on refusals and
// admissions alike.
constexpr std::string_view kGap =
    " [gap: KV/context overhead not modeled \u2014 projection is weights-only]";

corvane_resource::GovernorVerdict run(std::optional<std::uint64_t> vram, std::uint64_t bytes,
                                      bool vulkan) {
  // Waits on the test's own thread until the pool has finished, so the tests need no coroutine.
  auto joined = family_resource_verdict(vram, bytes, vulkan).join_blocking();
  EXPECT_TRUE(joined.has_value());
  return *joined;
}

TEST(FamilyVerdict, InputsFromTheProbeTheModelAndTheBackend) {
  const HardwareInfo gpu{GpuInfo{"Card", 8192}, 16000, 8};
  const auto in = FamilyVerdictInputs::of(gpu, 4'000'000'000, "vulkan");
  EXPECT_EQ(in.vram_total_bytes, 8'192'000'000u);
  EXPECT_EQ(in.added_weight_bytes, 4'000'000'000u);
  EXPECT_TRUE(in.lands_in_vram);
  // The capital V is deliberate: the backend name is compared exactly, so this spelling does not
  // count as the Vulkan build.
  const auto cpu = FamilyVerdictInputs::of(HardwareInfo{}, std::nullopt, "Vulkan");
  EXPECT_EQ(cpu.vram_total_bytes, std::nullopt);
  EXPECT_EQ(cpu.added_weight_bytes, 0u);
  EXPECT_FALSE(cpu.lands_in_vram);
  // Multiplying this size by 1,000,000 would overflow, so the result must be the clamped maximum.
  const HardwareInfo huge{GpuInfo{"Huge", std::numeric_limits<std::uint64_t>::max()}, 1, 1};
  EXPECT_EQ(FamilyVerdictInputs::of(huge, 1, "cpu").vram_total_bytes,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(FamilyVerdict, RefusalsOfTheFixedInputs) {
  // Zero is what the inputs carry when no model file size is known, and the governor refuses it
  // instead of admitting a copy of no size.
  const auto none = run(std::nullopt, 0, false);
  EXPECT_EQ(none.reason_code(), "weights_not_positive");
  EXPECT_TRUE(none.detail_line().ends_with(std::string(kGap) +
                                           " [enforcement: not_enforced_no_admission]"));
  // The process filesystem observes no GPU, whatever the probe knew of its size.
  EXPECT_EQ(run(8'000'000'000, 1, true).reason_code(), "vram_unobservable");
}

TEST(FamilyVerdict, ASmallCopyIsAdmittedOnAMachineWithRoomToSpare) {
  std::ifstream in("/proc/meminfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto total = corvane_resource::parsers::parse_meminfo_kib(text, "MemTotal").value_or(0);
  const auto available =
      corvane_resource::parsers::parse_meminfo_kib(text, "MemAvailable").value_or(0);
  // A missing or unparsed total reads as 0 and also skips. With 16,000,000 KiB in total and
  // 7,000,000 available, 14,000,000 is below the total, so the test is skipped; 8,000,000
  // available would let it run.
  if (total == 0 || available * 2 < total)
    GTEST_SKIP() << "this machine has under half its RAM free";
  // One megabyte bound for RAM, with no VRAM size given, so the missing GPU reading that refuses
  // the Vulkan case does not get in the way.
  const auto v = run(std::nullopt, 1'000'000, false);
  EXPECT_FALSE(v.degraded) << v.detail_line();
  EXPECT_EQ(v.gaps, std::vector<std::string>{"kv_unmodeled"});
  // Once admitted, the tag names the unsupported platform, because the task hands the governor an
  // UnsupportedEnforcer; a refusal reports no_admission instead.
  EXPECT_TRUE(v.detail_line().ends_with(std::string(kGap) +
                                        " [enforcement: not_enforced_unsupported_platform]"))
      << v.detail_line();
}

}  // namespace
}  // namespace corvane_desktop::catalogue
