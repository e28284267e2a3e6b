/*
 * Probes a directory for an engine bundle with stat(), which follows links and fails alike for
 * missing and unreachable paths, so of_bundle() reports no separate error.
 */
#include "corvane_runtime/capi/verify.hpp"

#include <sys/stat.h>

namespace corvane_runtime::capi::verify {
namespace {

bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<VerifyBackend> of_bundle(const std::filesystem::path& dir) {
  if (!regular_file(dir / "libllama.so")) {
    return std::nullopt;
  }
  return regular_file(dir / "ggml-vulkan.dll") ? VerifyBackend::Vulkan : VerifyBackend::Cpu;
}

}  // namespace corvane_runtime::capi::verify
