/*
 * Pins the requirement estimate and the hardware fit at the sizes where their results change. The
 * first test covers rounding, the largest possible size and the exact JSON text; the second passes
 * each size through hardware_requirements, model_fit and feasible in turn, so a change in the
 * estimate also shows up in the fit.
 */
#include "corvane_desktop/catalogue/model_fit.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <limits>

namespace corvane_desktop::catalogue {
namespace {

TEST(ModelFit, RequirementEstimates) {
  struct Case {
    std::uint64_t bytes, download_mb, ram_mb_est;
  };
  // 128 MB is already a multiple of 128 and gives 128 + 384 = 512, while 129 MB goes up to 256 and
  // gives 640. The last row shows that rounding the largest 64-bit size does not overflow.
  const Case cases[] = {
      {0, 0, 384},
      {999'999, 0, 384},
      {1'000'000, 1, 512},
      {128'000'000, 128, 512},
      {129'000'000, 129, 640},
      {4'920'000'000, 4920, 5376},
      {5'368'709'120, 5368, 5760},
      {std::numeric_limits<std::uint64_t>::max(), 18'446'744'073'709, 18'446'744'073'728 + 384}};
  for (const auto& c : cases) {
    EXPECT_EQ(hardware_requirements(c.bytes), (Requirements{c.download_mb, c.ram_mb_est}))
        << c.bytes;
  }
  EXPECT_EQ(hardware_requirements(std::nullopt), std::nullopt);
  // The comparison is with the serialized text, so it fixes the order of the members as well as
  // their values.
  EXPECT_EQ(
      boost::json::serialize(requirements_json(hardware_requirements(999'999))),
      "{\"download_mb\":0,\"gpu\":\"optional \u2014 a Vulkan-capable GPU (any modern "
      "NVIDIA/AMD/Intel driver) accelerates decode; otherwise CPU\",\"note\":\"estimates; RAM = "
      "weights + KV cache + runtime overhead\",\"ram_mb_est\":384}");
  EXPECT_EQ(boost::json::serialize(requirements_json(std::nullopt)), "null");
}

TEST(ModelFit, FitAndFeasibleAtTheBoundaries) {
  // 90% of 16000 is 14400. A 13952 MB download is a multiple of 128 and needs 14336; one MB more
  // rounds up to 14080 and needs 14464.
  const HardwareInfo ram16{std::nullopt, 16000, 8};
  // The RAM figure is large enough never to decide here, which leaves the VRAM limit of 7372 to
  // the test.
  const HardwareInfo gpu8{GpuInfo{"Example Device", 8192}, 1'000'000, 8};
  const HardwareInfo gpu0{GpuInfo{"Zero", 0}, 1'000'000, 8};
  const HardwareInfo no_ram{GpuInfo{"Big", 100'000}, 0, 8};
  const HardwareInfo huge_gpu{GpuInfo{"Huge", std::numeric_limits<std::uint64_t>::max()}, 1'000'000,
                              8};
  auto mb = [](std::uint64_t download_mb) { return download_mb * 1'000'000; };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bytes;
    HardwareInfo hw;
    std::optional<ModelFit> fit;
    bool feasible;
  };
  const Case cases[] = {
      {"ram limit: 14336 fits 14400", mb(13952), ram16, ModelFit::ram_only, true},
      {"ram limit: 14464 does not", mb(13953), ram16, std::nullopt, false},
      {"vram limit 7372 fits whole", mb(7372), gpu8, ModelFit::gpu_full, true},
      {"one over the vram limit", mb(7373), gpu8, ModelFit::gpu_partial, true},
      {"zero vram is no gpu", mb(100), gpu0, ModelFit::ram_only, true},
      {"no ram figure", mb(1), no_ram, std::nullopt, false},
      {"no ram figure, unknown size", std::nullopt, no_ram, std::nullopt, true},
      {"unknown size", std::nullopt, gpu8, std::nullopt, true},
      {"an outsized vram figure does not overflow", mb(100), huge_gpu, ModelFit::gpu_full, true},
  };
  for (const auto& c : cases) {
    // With no RAM figure both a known and an unknown size get no fit, but only the unknown size
    // stays feasible.
    const auto req = hardware_requirements(c.bytes);
    const auto fit = model_fit(c.bytes.has_value(), req, c.hw);
    EXPECT_EQ(fit, c.fit) << c.name;
    EXPECT_EQ(feasible(c.bytes.has_value(), fit), c.feasible) << c.name;
  }
  EXPECT_EQ(boost::json::serialize(fit_json(ModelFit::gpu_partial)), "\"gpu_partial\"");
  EXPECT_EQ(boost::json::serialize(fit_json(std::nullopt)), "null");
}

}  // namespace
}  // namespace corvane_desktop::catalogue
