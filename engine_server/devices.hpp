// The device listing of "--list-devices": what the bundle's ggml backends offer besides the CPU.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "engine_server/error.hpp"

namespace engine_server {

// "Available devices:" and one line per device, "  NAME: DESCRIPTION (TOTAL MiB, FREE MiB free)".
// The CPU build lists none.
std::expected<std::string, StartError> device_listing(const std::filesystem::path& bundle_dir);

}  // namespace engine_server
