// Which engine bundle a directory holds, by a few file-status queries.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane_runtime::capi::verify {

enum class VerifyBackend { Cpu, Vulkan };

// Absent when the directory holds no C-API bundle ("libllama.so" as a regular file, links
// followed); Vulkan when it also holds "ggml-vulkan.dll", the one sign consulted on every platform.
std::optional<VerifyBackend> of_bundle(const std::filesystem::path& dir);

}  // namespace corvane_runtime::capi::verify
