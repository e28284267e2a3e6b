#pragma once
// Where the engine programs sit (the CPU build under "engine", the Vulkan build under
// "engine-vulkan", in the resource directory or next to the executable), and the local manifest
// of a resolved catalogue profile. Nothing is cached: an engine installed meanwhile is found by
// the next call.

#include <expected>
#include <filesystem>
#include <optional>

#include "corvane_desktop/common/error.hpp"
#include "corvane_types/manifest.hpp"

namespace corvane_node::catalog {
struct ProfileListing;
}

namespace corvane_desktop::catalogue {

// The two places engine programs are looked for; either may be unknown.
struct EngineDirs {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> exe_dir;  // none when the program's own path is unreadable
};

// `resource_dir` (the shell's resource directory, when it has one) and the directory of the
// running executable.
EngineDirs engine_dirs(std::optional<std::filesystem::path> resource_dir);

// The CPU engine program: the first candidate that is a regular file, else the expected place
// beside the executable. Fails only when that place cannot be named, because the program's own
// path cannot be read.
std::expected<std::filesystem::path, common::CommandError> engine_binary_path(const EngineDirs& dirs);

// The Vulkan engine program, when one is installed.
std::optional<std::filesystem::path> engine_gpu_binary_path(const EngineDirs& dirs);

// The model manifest of a local profile; a cloud profile has none.
std::expected<corvane_types::manifest::ModelProfileManifest, common::CommandError> local_manifest_of(
    const corvane_node::catalog::ProfileListing& listing);

}  // namespace corvane_desktop::catalogue
