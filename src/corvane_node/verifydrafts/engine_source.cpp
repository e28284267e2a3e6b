/*
 * Chooses between handing out one shared ready engine and building a primed engine per call, and
 * can describe either without building anything.
 */
#include "corvane_node/verifydrafts/engine_source.hpp"

#include "corvane_node/verifydrafts/texts.hpp"

namespace corvane_node::verifydrafts {

boost::asio::awaitable<std::expected<std::shared_ptr<BatchVerifyEngine>, RuntimeError>>
FamilyEngineSource::engine_for_root(std::optional<std::vector<std::uint32_t>> root) const {
  // The ready form ignores the root: callers share one engine in whatever state it is.
  if (const auto* ready = std::get_if<Ready>(&form_)) co_return ready->engine;
  const auto& c = std::get<Capi>(form_);
  // Only a missing root falls back to the pinned prompt; a root that is given but empty is refused
  // below.
  auto tokens = root ? std::move(*root) : c.pinned_prompt;
  if (tokens.empty()) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        std::string(texts::kEmptyPinnedPrompt)));
  }
  auto engine = co_await CapiVerifyEngine::create(c.capi, c.model_id, c.backend);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto primed = co_await (*engine)->prefill(std::move(tokens));
  // On failure the new engine goes out of scope here, and its destructor releases the handle.
  if (!primed) co_return std::unexpected(std::move(primed.error()));
  co_return std::shared_ptr<BatchVerifyEngine>(std::move(*engine));
}

EngineDisclosure FamilyEngineSource::disclosure() const {
  if (const auto* ready = std::get_if<Ready>(&form_)) return ready->engine->capabilities();
  const auto& c = std::get<Capi>(form_);
  // Must match CapiVerifyEngine::capabilities(), so that what is disclosed beforehand agrees with
  // the engine a session later gets.
  return EngineDisclosure{c.backend, true, c.capi->config().verify_window_max};
}

boost::json::object disclosure_json(const FamilyEngineSource& source) {
  return source.disclosure().to_json();
}

}  // namespace corvane_node::verifydrafts
