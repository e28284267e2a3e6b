/*
 * Gathers what the resource governor needs to judge a second copy of the model's weights, then
 * runs the evaluation off the calling thread. The inputs are plain values taken from the hardware
 * probe, the model file and the engine's name; the caller passes them on to the task. Each task
 * builds its own governor, so calls share no state.
 */
#include "corvane_desktop/catalogue/family_verdict.hpp"

#include <unistd.h>

#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_resource/linux.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_desktop::catalogue {

namespace res = corvane_resource;

FamilyVerdictInputs FamilyVerdictInputs::of(const HardwareInfo& hardware,
                                            std::optional<std::uint64_t> model_bytes,
                                            std::string_view engine_backend) {
  FamilyVerdictInputs in;
  if (hardware.gpu) {
    const auto mb = hardware.gpu->vram_mb;
    constexpr std::uint64_t kMb = 1'000'000;
    // 8192 MB becomes 8,192,000,000 bytes. A count too large to multiply is clamped to the
    // maximum, since wrapping round would make a huge card look small.
    in.vram_total_bytes = mb > UINT64_MAX / kMb ? UINT64_MAX : mb * kMb;
  }
  in.added_weight_bytes = model_bytes.value_or(0);
  in.lands_in_vram = engine_backend == texts::kEngineVariantVulkan;
  return in;
}

platform::async::JoinHandle<res::GovernorVerdict> family_resource_verdict(
    std::optional<std::uint64_t> vram_total_bytes, std::uint64_t added_weight_bytes,
    bool lands_in_vram) {
  // Captures by value, because the task may run after this function has returned and its
  // parameters are gone.
  return platform::async::spawn_blocking([=] {
    const std::vector<std::uint32_t> roots{static_cast<std::uint32_t>(::getpid())};
    res::ResourceGovernor governor(std::make_unique<res::UnsupportedEnforcer>(),
                                   res::ResourceSampler(std::make_unique<res::LinuxSource>(roots)));
    return governor.evaluate({.kv_overhead_bytes = std::nullopt,
                              .vram_total_bytes = vram_total_bytes,
                              .added_weight_bytes = added_weight_bytes,
                              .lands_in_vram = lands_in_vram,
                              .arm_enforcement = true});
  });
}

}  // namespace corvane_desktop::catalogue
