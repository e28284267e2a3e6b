#pragma once
// The machine's hardware facts, probed once per process.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_desktop::app {

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct HardwareInfo {
  std::optional<GpuInfo> gpu;
  std::uint64_t ram_mb = 0;  // 0 when it could not be read
  std::uint32_t cpu_cores = 0;
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

}  // namespace corvane_desktop::app
