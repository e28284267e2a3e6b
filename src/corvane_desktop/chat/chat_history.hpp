#pragma once
// The conversation memory of the chat surface: the turns the desktop state keeps, the request
// message list a turn sends, and the emitter that streams generated text to the page.

#include <cstddef>
#include <functional>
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

// The request messages for a history copy: the same turns in order, with a hint to answer in
// English appended to a last user message that reads as English.
std::vector<corvane_gateway::NormalizedMessage> chat_request_log(const std::vector<ChatTurn>& history);

// Called with each piece of generated text a road produces; the desktop sends it to the page as
// "chat-delta" {"delta": text}.
using DeltaEmitter = std::function<void(std::string_view)>;

}  // namespace corvane_desktop::chat
