/*
 * Pulls events from one executor stream in a loop, passing token text to the emitter and gathering
 * it into an answer that leaves the function only on a done event; both failure exits discard the
 * text gathered so far.
 */
#include "corvane_desktop/chat/remote_drain.hpp"

#include <optional>
#include <variant>

namespace corvane_desktop::chat {

boost::asio::awaitable<std::expected<DrainedAnswer, DrainError>> drain_chat(
    corvane_gateway::EventStreamPtr stream, const DeltaEmitter& delta) {
  DrainedAnswer answer;
  for (;;) {
    auto event = co_await stream->next();
    if (!event) co_return std::unexpected(DrainError::make<DrainError::Kind::Incomplete>());
    if (auto* token = std::get_if<corvane_gateway::TokenEvent>(&*event)) {
      // An empty emitter is allowed; the text is still gathered.
      if (delta) delta(token->text);
      answer.text += token->text;
    } else if (auto* usage = std::get_if<corvane_gateway::UsageEvent>(&*event)) {
      // Assigned, not added: usage 5 followed by usage 9 gives 9.
      answer.completion_tokens = usage->completion_tokens;
    } else if (std::holds_alternative<corvane_gateway::DoneEvent>(*event)) {
      co_return answer;
    } else if (auto* error = std::get_if<corvane_gateway::ErrorEvent>(&*event)) {
      co_return std::unexpected(DrainError::make<DrainError::Kind::Event>(error->code));
    }
  }
}

}  // namespace corvane_desktop::chat
