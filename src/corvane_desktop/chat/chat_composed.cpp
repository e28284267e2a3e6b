/*
 * Answers one chat turn by drafting short windows of tokens on the node's runtime and verifying
 * each on a second engine. try_composed_chat takes both from the state's facts, tokenizes the
 * rendered messages, opens the engine on that prompt, lets composed_rounds commit tokens, then
 * turns them back into trimmed text. A failure before or after the rounds is logged and yields no
 * reply. A failure inside them only ends the drafting, and tokens committed by then still make the
 * reply.
 */
#include <fmt/core.h>

#include <algorithm>

#include "corvane_desktop/chat/chat_texts.hpp"
#include "corvane_desktop/chat/chat_turn.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"

namespace corvane_desktop::chat {

namespace tc = texts;
using boost::asio::awaitable;
using corvane_telemetry::Level;

namespace {

constexpr std::uint32_t kDefaultBudget = 256;
constexpr std::uint32_t kWindowCeiling = 8;

void log_failed(const ChatState& state, std::optional<std::string> detail) {
  if (detail) {
    const std::string_view text = *detail;
    state.telemetry()->log(Level::Info, tc::kEventSpecEngage,
                         {{"engaged", "false"}, {"reason", tc::kComposedFailed}, {"detail", text}});
  } else {
    state.telemetry()->log(Level::Info, tc::kEventSpecEngage, {{"engaged", "false"}, {"reason", tc::kComposedFailed}});
  }
}

// Drafts windows with the node's own engine and verifies each on the batch-verify engine,
// greedily, until the budget is spent or a step fails (logged). The tokens committed and how
// many rounds did it.
awaitable<std::pair<std::vector<std::uint32_t>, std::uint32_t>> composed_rounds(
    const ChatState& state, const corvane_node::RuntimePtr& runtime,
    corvane_node::verifydrafts::BatchVerifyEngine& engine, const std::string& profile_id,
    const std::vector<std::uint32_t>& prompt, std::uint64_t budget) {
  std::vector<std::uint32_t> committed;
  // The cap stays between 1 and 8: an engine reporting 0 gets windows of 1, one reporting 32 gets
  // windows of 8.
  const std::uint32_t window_cap = std::clamp<std::uint32_t>(engine.capabilities().batch_window_max, 1, kWindowCeiling);
  corvane_node::verifydrafts::GenerationParams sampling{.seed = std::nullopt, .temperature = 1.0F, .top_p = 1.0F, .top_k = 40};
  std::uint32_t rounds = 0;

  // Each pass that reaches the end pushes at least one token, so the loop ends even when every
  // draft is rejected.
  while (committed.size() < budget) {
    const std::uint64_t remaining = budget - committed.size();
    const auto window = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, window_cap));
    // The runtime is handed the whole sequence each round, so the prefix is rebuilt from the
    // prompt and the committed tokens; verify_window gets the draft alone.
    std::vector<std::uint32_t> prefix = prompt;
    prefix.insert(prefix.end(), committed.begin(), committed.end());
    auto draft = co_await corvane_node::runtime_propose_window(runtime, profile_id, std::move(prefix), window);
    if (!draft) {
      const auto text = draft.error().to_string();
      const std::string_view error = text;
      state.telemetry()->log(Level::Warn, tc::kEventComposedDraftFailed, {{"phase", tc::kPhaseDraft}, {"error", error}});
      // Leaves the loop rather than the function, so tokens from earlier rounds are kept.
      break;
    }
    // The window never exceeds what remains, so this cuts only a draft longer than was asked for.
    if (draft->size() > remaining) draft->resize(static_cast<std::size_t>(remaining));
    if (draft->empty()) break;
    auto outcome = co_await engine.verify_window(*draft, sampling);
    if (!outcome) {
      const auto text = outcome.error().to_string();
      const std::string_view error = text;
      state.telemetry()->log(Level::Warn, tc::kEventComposedVerifyFailed, {{"phase", tc::kPhaseVerify}, {"error", error}});
      break;
    }
    // The count becomes an iterator offset below; one larger than the draft would read past its
    // end.
    const auto accepted = std::min<std::size_t>(outcome->accepted, draft->size());
    committed.insert(committed.end(), draft->begin(), draft->begin() + static_cast<std::ptrdiff_t>(accepted));
    ++rounds;
    // No next token means generation is over; the accepted part of this draft is already
    // committed.
    if (!outcome->next) break;
    // This may pass the budget by one. With budget 10 and cap 8, a full first round commits 8 + 1
    // = 9, the second 1 + 1, giving 11, which the caller cuts to 10.
    committed.push_back(*outcome->next);
  }
  co_return std::pair(std::move(committed), rounds);
}

}  // namespace

// An empty result means no reply was made, and delta has then not been called, as it runs only
// after the last failure check.
awaitable<std::optional<ChatReply>> try_composed_chat(ChatState& state, std::string profile_id,
                                                      Messages messages, std::optional<std::uint32_t> max_tokens,
                                                      DeltaEmitter delta) {
  corvane_node::RuntimePtr runtime;
  std::shared_ptr<corvane_node::verifydrafts::FamilyEngineSource> source;
  {
    // Only the runtime and the engine source leave this block; the rest of the facts is dropped
    // before the longer awaits.
    auto facts = co_await state.facts();
    if (facts.node) runtime = facts.node->runtime;
    source = std::move(facts.family_engine);
  }
  auto fail = [&](std::optional<std::string> detail) -> std::optional<ChatReply> {
    log_failed(state, std::move(detail));
    return std::nullopt;
  };
  if (!runtime || !source) co_return fail(std::string(tc::kNoLocalEngine));

  auto prompt = co_await corvane_node::runtime_tokenize(runtime, corvane_node::executor::render_chatml(messages));
  if (!prompt) co_return fail(fmt::format(tc::kTokenizeFailed, prompt.error().to_string()));
  if (prompt->empty()) co_return fail(std::string(tc::kUnrenderable));

  auto engine = co_await source->engine_for_root(*prompt);
  if (!engine) co_return fail(fmt::format(tc::kEngineLoadFailed, engine.error().to_string()));

  // The time covers the rounds, detokenizing and the delta call, but not tokenizing or loading the
  // engine.
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t budget = max_tokens.value_or(kDefaultBudget);
  auto drafted = co_await composed_rounds(state, runtime, **engine, profile_id, *prompt, budget);
  auto& committed = drafted.first;
  const auto rounds = drafted.second;
  // The engine handle is dropped as soon as the rounds are done, not held through detokenizing.
  engine->reset();
  if (committed.size() > budget) committed.resize(static_cast<std::size_t>(budget));
  // No detail here: a failed draft or verify step has logged its own error. A max_tokens of 0 also
  // ends here, since the loop never runs.
  if (committed.empty()) co_return fail(std::nullopt);

  auto text = co_await corvane_node::runtime_detokenize(runtime, committed);
  if (!text) co_return fail(fmt::format(tc::kDetokenizeFailed, text.error().to_string()));
  std::string content(corvane_telemetry::white_space::trim(*text));
  if (content.empty()) co_return fail(std::string(tc::kEmptyReply));

  // The text goes out as one piece, not window by window.
  if (delta) delta(content);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ChatReply reply;
  reply.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  reply.completion_tokens = committed.size();
  reply.tokens_per_second = tokens_per_second(reply.completion_tokens, reply.elapsed_ms);
  const auto rounds_s = std::to_string(rounds);
  const auto tokens_s = std::to_string(committed.size());
  const auto elapsed_s = std::to_string(reply.elapsed_ms);
  const std::string_view rounds_text = rounds_s, tokens_text = tokens_s, elapsed_text = elapsed_s;
  state.telemetry()->log(Level::Info, tc::kEventSpecEngage,
                       {{"engaged", "true"},
                        {"reason", tc::kMeasurementUnlocked},
                        {"rounds", rounds_text},
                        {"tokens", tokens_text},
                        {"elapsed_ms", elapsed_text}});
  reply.content = std::move(content);
  reply.mode = tc::kModeComposed;
  reply.spec_engage = measurement_unlocked_label(rounds);
  co_return reply;
}

}  // namespace corvane_desktop::chat
