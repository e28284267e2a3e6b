#include "corvane_node/engine.hpp"

#include "corvane_node/texts.hpp"

namespace corvane_node::engine {

EngineError EngineError::pin_verification(std::string text) {
  EngineError e;
  e.kind = EngineErrorKind::PinVerification;
  e.text = std::move(text);
  return e;
}
EngineError EngineError::io(std::string text) {
  EngineError e;
  e.kind = EngineErrorKind::Io;
  e.text = std::move(text);
  return e;
}
EngineError EngineError::spawn(std::string text) {
  EngineError e;
  e.kind = EngineErrorKind::Spawn;
  e.text = std::move(text);
  return e;
}
EngineError EngineError::health_timeout(std::uint64_t ms) {
  EngineError e;
  e.kind = EngineErrorKind::HealthTimeout;
  e.after_ms = ms;
  return e;
}
EngineError EngineError::vocabulary(std::string text) {
  EngineError e;
  e.kind = EngineErrorKind::Vocabulary;
  e.text = std::move(text);
  return e;
}

std::string EngineError::to_string() const {
  switch (kind) {
    case EngineErrorKind::PinVerification:
      return fmt::format(texts::kEnginePinVerification, text);
    case EngineErrorKind::Io:
      return fmt::format(texts::kEngineIo, text);
    case EngineErrorKind::Spawn:
      return fmt::format(texts::kEngineSpawn, text);
    case EngineErrorKind::HealthTimeout:
      return fmt::format(texts::kEngineHealthTimeout, after_ms);
    case EngineErrorKind::Vocabulary:
      return fmt::format(texts::kEngineVocabulary, text);
  }
  return {};
}

std::expected<PinnedEngine, EngineError> verify_engine_variant_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant) {
  auto r = corvane_runtime::pins::verify_bundle_with(document, platform_key, exe, variant);
  if (!r) {
    return std::unexpected(EngineError::pin_verification(r.error().to_string()));
  }
  return std::move(*r);
}

std::expected<PinnedEngine, EngineError> verify_engine_variant(
    const std::filesystem::path& exe, const std::optional<std::string>& variant) {
  auto r = corvane_runtime::pins::verify_bundle(exe, variant);
  if (!r) {
    return std::unexpected(EngineError::pin_verification(r.error().to_string()));
  }
  return std::move(*r);
}

}  // namespace corvane_node::engine
