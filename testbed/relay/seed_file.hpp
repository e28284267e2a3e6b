#pragma once
// A key seed kept in a file of its own (32 bytes, 0600), so a restarted stand-in is the same
// peer or signs with the same key.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace testbed::seed_file {

// The seed in `path`; when there is no file, a fresh random seed written there first.
std::expected<std::array<std::uint8_t, 32>, std::string> load_or_create(
    const std::filesystem::path& path);

// The seed in `path`: absent when there is no file, an error when it is not 32 bytes.
std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> load(
    const std::filesystem::path& path);

}  // namespace testbed::seed_file
