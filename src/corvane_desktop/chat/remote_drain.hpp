#pragma once
// Reading one executor stream to its end for the chat roads: every piece of text goes to the
// page as it comes, and the answer is kept only when the stream finished.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "corvane_desktop/chat/chat_history.hpp"
#include "corvane_gateway/executor.hpp"

namespace corvane_desktop::chat {

struct DrainedAnswer {
  std::string text;
  std::uint64_t completion_tokens = 0;  // the last usage event's count, 0 without one
};

// Reads `stream` until its done event (any finish reason); an error event gives its code, a
// stream that ends before done gives "stream ended without completion". The stream is dropped
// on return; pieces already forwarded stay with the page.
boost::asio::awaitable<std::expected<DrainedAnswer, std::string>> drain_chat(
    corvane_gateway::EventStreamPtr stream, const DeltaEmitter& delta);

}  // namespace corvane_desktop::chat
