#pragma once
// The conversation memory of the chat surface: the turns the desktop state keeps, the request
// message list a turn sends, and the emitter that streams generated text to the page.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_gateway/executor.hpp"

namespace corvane_desktop::chat {

// One stored turn, role "user" or "assistant"; the same shape as a request message.
using ChatTurn = corvane_gateway::NormalizedMessage;

// A request carries at most this many turns; the stored history holds one more once the
// assistant turn is written back.
inline constexpr std::size_t kRequestTurns = 20;

// Appends the user turn to a turn's history copy and drops the oldest turns beyond kRequestTurns.
void append_user_turn(std::vector<ChatTurn>& history, std::string message);

// What a turn adds to the stored history when it finishes: its user turn, and the generation of
// the stored history it copied. A clear starts a new generation, so a turn that was running
// across a clear adds nothing.
struct PendingTurn {
  std::uint64_t generation = 0;
  ChatTurn user;
};

// `stored` (the history as it is now, other turns' write-backs included) with a finished turn
// added: the user turn under the size rule, then the answer when there is one.
void add_finished_turn(std::vector<ChatTurn>& stored, ChatTurn user,
                       std::optional<std::string> answer);

// The request messages for a history copy: the same turns in order, with a hint to answer in
// English appended to a last user message that reads as English.
std::vector<corvane_gateway::NormalizedMessage> chat_request_log(const std::vector<ChatTurn>& history);

// Called with each piece of generated text a road produces; the desktop sends it to the page as
// "chat-delta" {"delta": text}.
using DeltaEmitter = std::function<void(std::string_view)>;

}  // namespace corvane_desktop::chat
