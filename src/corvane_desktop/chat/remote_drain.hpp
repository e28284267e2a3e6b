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
#include "corvane_desktop/chat/remote_texts.hpp"
#include "corvane_desktop/common/texts.hpp"
#include "corvane_gateway/executor.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::chat {

struct DrainedAnswer {
  std::string text;
  std::uint64_t completion_tokens = 0;  // the last usage event's count, 0 without one
};

// Why a stream gave no answer: an error event (its code is the display text and the detail) or an
// end before done.
struct DrainErrorSpec {
  enum class Kind : std::uint8_t { Event, Incomplete };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Event, common::texts::kPassed},
      {Kind::Incomplete, remote_texts::kStreamIncomplete},
  };
  static constexpr Kind detail_kinds[] = {Kind::Event};
};
using DrainError = platform::error::Error<DrainErrorSpec>;

// Reads `stream` until its done event (any finish reason); an error event gives its code, a
// stream that ends before done gives "stream ended without completion". The stream is dropped
// on return; pieces already forwarded stay with the page.
boost::asio::awaitable<std::expected<DrainedAnswer, DrainError>> drain_chat(
    corvane_gateway::EventStreamPtr stream, const DeltaEmitter& delta);

}  // namespace corvane_desktop::chat
