/*
 * Turns the known directories into an ordered list of candidate paths and returns the first that
 * is a regular file at the moment of the call. The lookups take their directories as an argument,
 * normally built once by engine_dirs, and keep no state. The two differ when nothing is found: the
 * CPU lookup still names a default place or fails, while the Vulkan lookup returns nullopt. The
 * manifest helper stands apart and touches no disk.
 */
#include "corvane_desktop/catalogue/engine_paths.hpp"

#include <fmt/core.h>

#include <vector>

#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_node/catalog.hpp"

namespace corvane_desktop::catalogue {

using namespace corvane_desktop::common;

namespace fs = std::filesystem;

namespace {

// A regular file once symbolic links are followed; anything unreadable does not count.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  // The overload with an error code does not throw for a missing or unreadable path; it returns
  // false, so the search moves on to the next candidate.
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> first_regular(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (regular_file(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

EngineDirs engine_dirs(std::optional<fs::path> resource_dir) {
  EngineDirs dirs;
  dirs.resource_dir = std::move(resource_dir);
  std::error_code ec;
  // The link exists on Linux only. When it cannot be read, exe_dir stays unset and the lookups
  // skip every candidate beside the executable.
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.parent_path().empty()) dirs.exe_dir = exe.parent_path();
  return dirs;
}

std::expected<fs::path, CommandError> engine_binary_path(const EngineDirs& dirs) {
  const fs::path engine = texts::kEngineDir;
  const fs::path program = texts::kEngineProgram;
  std::vector<fs::path> candidates;
  if (dirs.resource_dir) candidates.push_back(*dirs.resource_dir / engine / program);
  if (dirs.exe_dir) {
    candidates.push_back(*dirs.exe_dir / engine / program);
    candidates.push_back(*dirs.exe_dir / program);
    candidates.push_back(*dirs.exe_dir / texts::kResourcesDir / program);
  }
  if (auto found = first_regular(candidates)) return *found;
  // Never a path relative to the working directory: that would run whatever sits there.
  if (!dirs.exe_dir)
    return std::unexpected(
        CommandError::make<CommandError::Kind::Passed>(std::string(texts::kOwnPathUnreadable)));
  // This same path has just failed the check above, so a successful result does not prove that the
  // program exists.
  return *dirs.exe_dir / engine / program;
}

std::optional<fs::path> engine_gpu_binary_path(const EngineDirs& dirs) {
  const fs::path engine = texts::kEngineGpuDir;
  const fs::path program = texts::kEngineProgram;
  std::vector<fs::path> candidates;
  if (dirs.resource_dir) candidates.push_back(*dirs.resource_dir / engine / program);
  if (dirs.exe_dir) candidates.push_back(*dirs.exe_dir / engine / program);
  return first_regular(candidates);
}

std::expected<corvane_types::manifest::ModelProfileManifest, CommandError> local_manifest_of(
    const corvane_node::catalog::ProfileListing& listing) {
  // Returns a copy, so the manifest stays valid after the listing is gone.
  if (const auto* model = listing.manifest.model()) return *model;
  return std::unexpected(CommandError::make<CommandError::Kind::Passed>(
      fmt::format(texts::kCloudHasNoManifest, listing.display_name)));
}

}  // namespace corvane_desktop::catalogue
