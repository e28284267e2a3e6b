#pragma once
// The machine's hardware facts, probed once per process: the largest GPU the Vulkan engine
// program lists, the total RAM and the logical CPU count. The probe never fails; what it cannot
// find is absent or zero.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/once.hpp"

namespace corvane_desktop::catalogue {

struct EngineDirs;

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;  // MiB as the listing prints it
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct HardwareInfo {
  std::optional<GpuInfo> gpu;
  std::uint64_t ram_mb = 0;     // kB of meminfo's first line / 1000; 0 when it could not be read
  std::uint32_t cpu_cores = 1;  // 1 when unknown
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

// The largest device of an engine program's "--list-devices" output, or none.
std::optional<GpuInfo> parse_device_listing(std::string_view output);

// RAM in decimal MB from the first line of a "/proc/meminfo" text; 0 when it does not parse.
std::uint64_t ram_mb_of_meminfo(std::string_view text);

// Runs `program --list-devices` with standard input and error on /dev/null: its standard output
// when it exits with success within `limit` and the output is UTF-8, else none. A program still
// running at the limit is killed.
std::optional<std::string> run_device_listing(const std::filesystem::path& program,
                                              std::chrono::milliseconds limit);

struct HardwareProbe {
  std::optional<std::filesystem::path> gpu_program;  // the Vulkan engine program, if installed
  // Whether the program matches its pin; a program that does not is never run.
  std::function<bool(const std::filesystem::path&)> pinned;
  std::filesystem::path meminfo;
  std::chrono::milliseconds listing_limit{30000};
};

// The probe as the program runs it: the Vulkan engine of `dirs`, checked against the embedded
// pins, and "/proc/meminfo".
HardwareProbe default_probe(const EngineDirs& dirs);

// The probe itself. Blocks while the listing runs and the files are read.
HardwareInfo detect_hardware(const HardwareProbe& probe);

// The facts `cell` holds, probed with `probe` (on the blocking pool) when it is still empty; the
// program keeps one cell per process. Callers may hold the state's mutex: the listing has a time
// limit.
boost::asio::awaitable<HardwareInfo> hardware_of(platform::async::OnceCell<HardwareInfo>& cell,
                                                 HardwareProbe probe);

// {"cpu_cores", "gpu": {"name", "vram_mb"} or null, "ram_mb"}
boost::json::value hardware_json(const HardwareInfo& info);

}  // namespace corvane_desktop::catalogue
