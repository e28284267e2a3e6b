/*
 * Checks the admission verdicts, the projections they carry, the cap asked of an enforcer and the
 * exact wording of the detail lines. Most tests call judge directly with hand-made samples, whose
 * small round totals make the 70% ceiling easy to work out. The last test goes through
 * ResourceGovernor and a LinuxSource reading a fixture directory, so the figures there come from
 * parsed files.
 */
#include "corvane_resource/governor.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "corvane_resource/linux.hpp"
#include "corvane_resource/test_support.hpp"

namespace corvane_resource {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A sample with the two RAM figures only; the GPU and working-set figures stay as ResourceSample
// leaves them, and tests add them where needed.
ResourceSample ram(std::uint64_t total, std::uint64_t used) {
  ResourceSample s;
  s.system_ram_total_bytes = total;
  s.system_ram_used_bytes = used;
  return s;
}

// Gives "armed" when there is no refusal code, so one string comparison covers both outcomes.
std::string not_enforced(const GovernorVerdict& v) {
  const auto* n = std::get_if<EnforcementOutcome::NotEnforced>(&v.enforcement.value);
  return n ? n->reason : "armed";
}

// Accepts any cap and remembers it, which lets a test check the number judge worked out.
// UnsupportedEnforcer drops that number.
class ArmingEnforcer final : public CeilingEnforcer {
 public:
  // Empty until a cap is asked for, so a test can tell "not called" from a cap of 0.
  std::optional<std::uint64_t> asked;
  const std::type_info& type_id() const override { return typeid(ArmingEnforcer); }
  EnforcementOutcome arm_tree_commit_cap(std::uint64_t cap) override {
    asked = cap;
    return {EnforcementOutcome::Armed{"test-cgroup", cap}};
  }
  std::any as_any() override { return this; }
};

TEST(Governor, VerdictsAtTheBoundaries) {
  struct Case {
    const char* name;
    AdmissionRequest request;
    ResourceSample sample;
    std::string_view code;  // "unknown" when admitted
    std::string enforcement;
  };
  // RAM has ample room here (ceiling 7,000, used 1,000), so the cases using this sample are
  // decided by the VRAM checks.
  ResourceSample with_gpu = ram(10'000, 1'000);
  with_gpu.gpu_vram_used_bytes = 2'000;
  // A RAM total of 10,000 gives a ceiling of 7,000: 5,000 used plus 2,000 just fits, and one byte
  // more, as weights or as KV, is refused. A VRAM total of 4,000 gives 2,800, so with 2,000 used
  // 800 fits and 801 does not. In the saturating case a wrapping sum of KV and weights would be 0
  // and the copy would be admitted; held at the maximum, it is refused.
  const Case cases[] = {
      {"weights zero despite KV",
       {.kv_overhead_bytes = 500, .added_weight_bytes = 0},
       ram(10'000, 0),
       "weights_not_positive",
       "not_enforced_no_admission"},
      {"ram unobservable",
       {.added_weight_bytes = 1},
       ResourceSample{},
       "ram_unobservable",
       "not_enforced_no_admission"},
      {"exactly the ceiling",
       {.added_weight_bytes = 2'000},
       ram(10'000, 5'000),
       "unknown",
       "not_enforced_caller_opted_out"},
      {"one byte over",
       {.added_weight_bytes = 2'001},
       ram(10'000, 5'000),
       "ram_ceiling",
       "not_enforced_no_admission"},
      {"KV counts toward the copy",
       {.kv_overhead_bytes = 1, .added_weight_bytes = 2'000},
       ram(10'000, 5'000),
       "ram_ceiling",
       "not_enforced_no_admission"},
      {"total zero",
       {.added_weight_bytes = 1},
       ram(0, 0),
       "ram_ceiling",
       "not_enforced_no_admission"},
      {"vram unobservable before the missing total",
       {.vram_total_bytes = 8'000, .added_weight_bytes = 1, .lands_in_vram = true},
       ram(10'000, 0),
       "vram_unobservable",
       "not_enforced_no_admission"},
      {"vram total unknown",
       {.added_weight_bytes = 1, .lands_in_vram = true},
       with_gpu,
       "vram_total_unknown",
       "not_enforced_no_admission"},
      {"vram ceiling",
       {.vram_total_bytes = 4'000, .added_weight_bytes = 801, .lands_in_vram = true},
       with_gpu,
       "vram_ceiling",
       "not_enforced_no_admission"},
      {"vram fits",
       {.vram_total_bytes = 4'000, .added_weight_bytes = 800, .lands_in_vram = true},
       with_gpu,
       "unknown",
       "not_enforced_caller_opted_out"},
      {"saturating sums",
       {.kv_overhead_bytes = kMax, .added_weight_bytes = 1},
       ram(kMax, 1),
       "ram_ceiling",
       "not_enforced_no_admission"},
  };
  for (const auto& c : cases) {
    UnsupportedEnforcer enforcer;
    const auto v = judge(c.request, c.sample, enforcer);
    EXPECT_EQ(v.reason_code(), c.code) << c.name;
    EXPECT_EQ(v.degraded, c.code != "unknown") << c.name;
    // The flag and the optional reason state the same thing twice, so they must agree.
    EXPECT_EQ(v.degraded, v.degrade.has_value()) << c.name;
    EXPECT_EQ(not_enforced(v), c.enforcement) << c.name;
    // Holds for refusals too, because judge records the gap before its first check.
    EXPECT_EQ(v.gaps.empty(), c.request.kv_overhead_bytes.has_value()) << c.name;
  }
}

TEST(Governor, ProjectionsCarriedByTheVerdict) {
  UnsupportedEnforcer enforcer;
  auto refused = judge({.added_weight_bytes = 2'001}, ram(10'000, 5'000), enforcer);
  ASSERT_TRUE(refused.ram);
  // The fields in order: total, used, added, projected (5,000 + 2,001) and ceiling.
  EXPECT_EQ(*refused.ram, (CeilingProjection{10'000, 5'000, 2'001, 7'001, 7'000}));
  // The reason keeps its own copy of the projection, which must equal the one in the verdict.
  EXPECT_EQ(refused.degrade->projection(), refused.ram);
  EXPECT_FALSE(refused.vram);

  ResourceSample s = ram(10'000, 1'000);
  s.gpu_vram_used_bytes = 2'000;
  // RAM passes with 1,801 of 7,000, so the verdict holds both projections although VRAM is what
  // refuses.
  auto vram = judge({.vram_total_bytes = 4'000, .added_weight_bytes = 801, .lands_in_vram = true},
                    s, enforcer);
  EXPECT_TRUE(vram.ram);
  ASSERT_TRUE(vram.vram);
  EXPECT_EQ(vram.vram->projected_bytes, 2'801u);
  EXPECT_EQ(vram.vram->ceiling_bytes, 2'800u);
  // The product with 70 is held at kMax before the division, hence a hundredth of the total and
  // not 70 hundredths.
  EXPECT_EQ(CeilingProjection::of(kMax, 0, 0).ceiling_bytes, kMax / 100);
}

TEST(Governor, EnforcementCapIsTheRoomLeftOutsideTheTree) {
  ArmingEnforcer arming;
  // Used below the tree's own working set: the others use nothing, the cap is the whole ceiling.
  auto s = ram(10'000, 1'000);
  s.process_tree_working_set_bytes = 3'000;
  auto v = judge({.added_weight_bytes = 100, .arm_enforcement = true}, s, arming);
  EXPECT_EQ(arming.asked, 7'000u);
  EXPECT_EQ(v.enforcement, (EnforcementOutcome{EnforcementOutcome::Armed{"test-cgroup", 7'000}}));

  // Now 1,000 used less 500 in the tree leaves 500 outside, and 7,000 - 500 = 6,500.
  s.process_tree_working_set_bytes = 500;
  (void)judge({.added_weight_bytes = 100, .arm_enforcement = true}, s, arming);
  EXPECT_EQ(arming.asked, 6'500u);

  // No working set: all used RAM counts as outside; no room left is an underflow.
  arming.asked.reset();
  // 6,999 + 1 meets the ceiling of 7,000 exactly, so the copy is admitted and the cap is the
  // single byte left.
  auto full = judge({.added_weight_bytes = 1, .arm_enforcement = true}, ram(10'000, 6'999), arming);
  EXPECT_EQ(not_enforced(full), "armed");
  EXPECT_EQ(arming.asked, 1u);
  // An admitted copy leaves room by construction (used + added <= ceiling), so the cap is
  // never below one byte of what the copy needs.
  UnsupportedEnforcer unsupported;
  // any_cast needs the exact stored type, here a pointer to the concrete class; asking for a
  // CeilingEnforcer pointer would throw.
  EXPECT_EQ(std::any_cast<UnsupportedEnforcer*>(unsupported.as_any()), &unsupported);
  EXPECT_EQ(unsupported.type_id(), typeid(UnsupportedEnforcer));
}

TEST(Governor, DetailLines) {
  UnsupportedEnforcer enforcer;
  // 6,000 + 4,000 MB is under the ceiling of 11,200 MB, so judge gets as far as the enforcer,
  // which supplies the unsupported code. The request has no KV figure, hence the gap note.
  const auto admitted = judge({.added_weight_bytes = 4'000'000'000, .arm_enforcement = true},
                              ram(16'000'000'000, 6'000'000'000), enforcer);
  EXPECT_EQ(
      admitted.detail_line(),
      "system RAM: projected 10000/16000 MB stays under the 70% ceiling [gap: KV/context overhead "
      "not modeled \u2014 projection is weights-only] [enforcement: "
      "not_enforced_unsupported_platform]");

  ResourceSample s = ram(16'000'000'000, 1'000'000'000);
  s.gpu_vram_used_bytes = 1'000'000'000;
  // A KV overhead of 0 is still a figure, so no gap note appears. With both projections present,
  // the line joins the RAM and VRAM parts.
  const auto both = judge({.kv_overhead_bytes = 0,
                           .vram_total_bytes = 8'000'000'000,
                           .added_weight_bytes = 2'000'000'000,
                           .lands_in_vram = true},
                          s, enforcer);
  EXPECT_EQ(
      both.detail_line(),
      "system RAM: projected 3000/16000 MB stays under the 70% ceiling; VRAM: projected 3000/8000 "
      "MB stays under the 70% ceiling [enforcement: not_enforced_caller_opted_out]");

  // 12,000 MB is above the ceiling of 11,200 MB. The refusal text replaces the "stays under"
  // parts, while the gap and enforcement notes still follow it.
  const auto refused =
      judge({.added_weight_bytes = 6'000'000'000}, ram(16'000'000'000, 6'000'000'000), enforcer);
  EXPECT_EQ(
      refused.detail_line(),
      "system RAM: projected 12000/16000 MB would pass the 70% ceiling (6000 MB in use + the "
      "verify engine's 6000 MB copy) [gap: KV/context overhead not modeled \u2014 projection is "
      "weights-only] [enforcement: not_enforced_no_admission]");

  // The empty sample does no harm here: zero weights are refused before any RAM figure is looked
  // at.
  const auto weights =
      judge({.kv_overhead_bytes = 1, .added_weight_bytes = 0}, ResourceSample{}, enforcer);
  EXPECT_EQ(weights.detail_line(),
            "added weights bytes is zero \u2014 not a valid admission request [enforcement: "
            "not_enforced_no_admission]");
  EXPECT_EQ(
      DegradeReason::of(DegradeReason::Kind::VramUnobservable).detail(),
      "VRAM usage unobservable while the added copy lands in VRAM \u2014 the 70% ceiling cannot be "
      "enforced; degrading (fail closed)");

  ArmingEnforcer arming;
  const auto armed =
      judge({.kv_overhead_bytes = 0, .added_weight_bytes = 1'000'000'000, .arm_enforcement = true},
            ram(16'000'000'000, 1'000'000'000), arming);
  // The ceiling is 11,200 MB; without a working set the whole 1,000 MB in use counts as outside,
  // which leaves 10,200 MB.
  EXPECT_EQ(
      armed.detail_line(),
      "system RAM: projected 2000/16000 MB stays under the 70% ceiling [enforcement: 10200 MB tree "
      "commit cap armed via test-cgroup]");
}

TEST(Governor, EvaluatesOverAFixtureProc) {
  testing::FakeProc proc;
  proc.process(50, "node", 1, 10, 10, 1000);
  // Used RAM is total less available: 100,000 kB, or 102,400,000 bytes. Adding 100,000,000 stays
  // well below the ceiling of 716,800,000.
  proc.write("meminfo", "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
  ResourceGovernor governor(
      std::make_unique<UnsupportedEnforcer>(),
      ResourceSampler(std::make_unique<LinuxSource>(std::vector<std::uint32_t>{50}, proc.root())));
  const auto ok = governor.evaluate({.added_weight_bytes = 100'000'000, .arm_enforcement = true});
  EXPECT_FALSE(ok.degraded) << ok.detail_line();
  EXPECT_EQ(not_enforced(ok), "not_enforced_unsupported_platform");
  EXPECT_EQ(ok.ram->used_bytes, 100000ull * 1024);

  // The VRAM total is given, so it is the missing used figure that refuses, before any cap is
  // tried.
  const auto gpu = governor.evaluate({.vram_total_bytes = 8'000'000'000,
                                      .added_weight_bytes = 1,
                                      .lands_in_vram = true,
                                      .arm_enforcement = true});
  EXPECT_EQ(gpu.reason_code(), "vram_unobservable");

  // Each evaluate takes a new sample, so the earlier RAM figures do not linger once the file is
  // gone. The failed read shows up as a refusal, not as an error to the caller.
  proc.remove("meminfo");
  EXPECT_EQ(governor.evaluate({.added_weight_bytes = 1}).reason_code(), "ram_unobservable");
}

}  // namespace
}  // namespace corvane_resource
