/*
 * Runs the runtime library's pin check on an engine bundle and turns a failure into this module's
 * error type, with pins either passed in or embedded.
 */
#include "corvane_node/engine.hpp"

#include "corvane_node/texts.hpp"

namespace corvane_node::engine {

std::expected<PinnedEngine, EngineError> verify_engine_variant_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant) {
  auto r = corvane_runtime::pins::verify_bundle_with(document, platform_key, exe, variant);
  if (!r) {
    // Only the text of the lower error is kept, as the detail of a PinVerification error.
    return std::unexpected(
        EngineError::make<EngineErrorKind::PinVerification>(r.error().to_string()));
  }
  return std::move(*r);
}

std::expected<PinnedEngine, EngineError> verify_engine_variant(
    const std::filesystem::path& exe, const std::optional<std::string>& variant) {
  auto r = corvane_runtime::pins::verify_bundle(exe, variant);
  if (!r) {
    return std::unexpected(
        EngineError::make<EngineErrorKind::PinVerification>(r.error().to_string()));
  }
  return std::move(*r);
}

}  // namespace corvane_node::engine
