/*
 * Gives finish reasons their fixed names and builds the retryable error from an optional peer
 * hint. The hint is used twice: debug_option() renders it for the message, and the raw value is
 * kept as the error's detail.
 */
#include "corvane_gateway/executor.hpp"

#include <fmt/format.h>

#include "corvane_gateway/texts.hpp"
#include "platform/json/quote.hpp"

namespace corvane_gateway {

std::string_view debug_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return texts::kDebugStop;
    case FinishReason::Length:
      return texts::kDebugLength;
    case FinishReason::Cancelled:
      return texts::kDebugCancelled;
    case FinishReason::Error:
      return texts::kDebugError;
  }
  // Reached only by a value outside the four enumerators, which then reads as an error.
  return texts::kDebugError;
}

std::string_view word(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::Length:
      return "length";
    case FinishReason::Cancelled:
      return "cancelled";
    case FinishReason::Error:
      return "error";
  }
  return "error";
}

std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return std::string(texts::kDebugNone);
  return fmt::format(texts::kDebugSome, platform::json::debug_quote(*text));
}

ExecutorError retryable_error(std::optional<std::string> hint) {
  // The message is built from the hint before the next call moves it away.
  return ExecutorError::make<ExecutorError::Kind::Retryable>(debug_option(hint))
      .with_detail(std::move(hint));
}

}  // namespace corvane_gateway
