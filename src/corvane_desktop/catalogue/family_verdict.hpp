#pragma once
// Whether the family tier's own copy of the hosted model's weights fits the machine: one
// governor over this program's process tree, evaluated on the blocking pool.

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_desktop/catalogue/hardware.hpp"
#include "corvane_resource/governor.hpp"
#include "platform/async/task.hpp"

namespace corvane_desktop::catalogue {

struct FamilyVerdictInputs {
  std::optional<std::uint64_t> vram_total_bytes;  // the probed GPU's MB x 1000000
  std::uint64_t added_weight_bytes = 0;           // the hosted model file's size, 0 without one
  bool lands_in_vram = false;                     // the running engine is the Vulkan build

  static FamilyVerdictInputs of(const HardwareInfo& hardware,
                                std::optional<std::uint64_t> model_bytes,
                                std::string_view engine_backend);
};

// Spawns the verdict task; the composition awaits its handle.
platform::async::JoinHandle<corvane_resource::GovernorVerdict> family_resource_verdict(
    std::optional<std::uint64_t> vram_total_bytes, std::uint64_t added_weight_bytes,
    bool lands_in_vram);

}  // namespace corvane_desktop::catalogue
