#pragma once
// The chat on the desktop state: the state's Inner as the chat's ChatState, the page's delta
// events, and the roads a page's turn may take.

#include <memory>

#include "corvane_desktop/chat/chat_history.hpp"
#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_desktop/chat/chat_turn.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

class DesktopState;

// Inner behind `state`'s lock, each call taking it once; `state` must outlive the result.
std::unique_ptr<chat::ChatState> chat_state(DesktopState& state);

// Sends each piece of generated text to the page as "chat-delta" {"delta": text}; a failed
// emit is ignored.
chat::DeltaEmitter page_delta_emitter(const platform::shell::Window& window);

// This node's own roads and the remote ones.
chat::ChatRoads chat_roads();

}  // namespace corvane_desktop::app
