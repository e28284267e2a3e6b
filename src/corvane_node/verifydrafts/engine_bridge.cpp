/*
 * Keeps one engine handle and the token prefix that belongs to it in step. An engine is created by
 * loading a model, must be prefilled with a root prompt, and then verifies windows of draft
 * tokens, each one extending the committed prefix by what was accepted. Prefill, verification and
 * reads of the prefix take the same async lock, so they run one at a time.
 */
#include "corvane_node/verifydrafts/engine_bridge.hpp"

#include <fmt/core.h>

#include <chrono>

#include "corvane_node/verifydrafts/texts.hpp"

namespace corvane_node::verifydrafts {

namespace {

RuntimeError malformed(std::string_view text) {
  return RuntimeError::make<RuntimeError::Kind::MalformedResponse>(std::string(text));
}

}  // namespace

// Only these four settings are carried over; any other sampling field keeps its default.
corvane_runtime::SamplingParams sampling_of(const GenerationParams& params) {
  corvane_runtime::SamplingParams s;
  s.temperature = params.temperature;
  s.top_p = params.top_p;
  s.top_k = params.top_k;
  s.seed = params.seed;
  return s;
}

// The engine object exists only once the load has given a handle, so the destructor has a handle
// to release. Plain new is used because make_shared cannot reach the private constructor.
boost::asio::awaitable<std::expected<std::shared_ptr<CapiVerifyEngine>, RuntimeError>>
CapiVerifyEngine::create(std::shared_ptr<Capi> capi, std::string model_id, Backend backend) {
  auto handle = co_await capi->load(std::move(model_id));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return std::shared_ptr<CapiVerifyEngine>(
      new CapiVerifyEngine(std::move(capi), std::move(*handle), backend));
}

// A destructor cannot report a failed release, so the result is dropped. capi_ is still alive
// here, as members are destroyed after this body.
CapiVerifyEngine::~CapiVerifyEngine() { (void)capi_->release(handle_); }

boost::asio::awaitable<std::expected<void, RuntimeError>> CapiVerifyEngine::prefill(
    std::vector<std::uint32_t> root) {
  if (root.empty()) co_return std::unexpected(malformed(texts::kPrefillEmpty));
  auto session = co_await session_.lock();
  // The prefix is replaced only after the engine has succeeded; a failed prefill leaves the
  // recorded state as it was. Success also clears finished, so an ended engine can start over with
  // a new root.
  auto done = co_await capi_->prefill(handle_, root);
  if (!done) co_return std::unexpected(std::move(done.error()));
  session->committed = std::move(root);
  session->finished = false;
  co_return std::expected<void, RuntimeError>{};
}

boost::asio::awaitable<std::expected<VerifyOutcome, RuntimeError>> CapiVerifyEngine::verify_window(
    std::vector<std::uint32_t> window, GenerationParams params) {
  if (window.empty()) co_return std::unexpected(malformed(texts::kEmptyWindow));
  const auto disclosed = capabilities().batch_window_max;
  if (window.size() > disclosed) {
    co_return std::unexpected(corvane_runtime::api_error(
        {413, std::string(texts::kCodePayloadTooLarge),
         fmt::format(texts::kAboveDisclosed, window.size(), disclosed)}));
  }
  // Held across the engine call, so no other call can change the prefix while the engine is
  // working from it.
  auto session = co_await session_.lock();
  if (session->finished) co_return std::unexpected(malformed(texts::kAfterEnd));
  if (session->committed.empty()) co_return std::unexpected(malformed(texts::kBeforePrefill));

  // The engine call's own guards, all before any engine work.
  const auto& config = capi_->config();
  const auto& prefix = session->committed;
  if (prefix.empty()) co_return std::unexpected(malformed(texts::kEmptyPrefix));
  if (window.size() > config.verify_window_max) {
    co_return std::unexpected(corvane_runtime::api_error(
        {413, std::string(texts::kCodePayloadTooLarge),
         fmt::format(texts::kAbovePinned, window.size(), config.verify_window_max)}));
  }
  // The extra 1 leaves room for the token that follows the window. With n_ctx 4096 and a prefix of
  // 4000, a window of 94 passes (4095) and one of 95 is refused (4096).
  if (prefix.size() + window.size() + 1 >= config.n_ctx) {
    co_return std::unexpected(corvane_runtime::api_error(
        {400, std::string(texts::kCodePromptTooLong),
         fmt::format(texts::kContextFit, prefix.size(), window.size(), config.n_ctx)}));
  }
  const auto start = std::chrono::steady_clock::now();
  auto outcome = co_await capi_->verify_drafts(handle_, prefix, window, sampling_of(params));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const auto accepted = static_cast<std::uint32_t>(outcome->accepted.size());
  capi_->record_decode(accepted + 1, std::chrono::steady_clock::now() - start);

  // Rejected drafts never enter the prefix. With 10 committed tokens and a window of 4 of which 2
  // are accepted, the first 2 are appended, then the next token, giving 13.
  session->committed.insert(session->committed.end(), window.begin(), window.begin() + accepted);
  if (outcome->next_token) {
    session->committed.push_back(*outcome->next_token);
  } else {
    // No next token means generation has ended; later windows are refused until another prefill.
    session->finished = true;
  }
  co_return VerifyOutcome{accepted, outcome->next_token};
}

EngineDisclosure CapiVerifyEngine::capabilities() const {
  return EngineDisclosure{backend_, true, capi_->config().verify_window_max};
}

// Waits for a running prefill or verification, so the copy never shows a half-updated prefix.
boost::asio::awaitable<std::vector<std::uint32_t>> CapiVerifyEngine::committed() {
  auto session = co_await session_.lock();
  co_return session->committed;
}

}  // namespace corvane_node::verifydrafts
