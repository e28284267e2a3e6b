// Errors of the async layer: each case's display text lives in the texts table (texts.hpp).
#pragma once

#include <fmt/core.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace platform::async {

enum class ErrorCode {
  task_cancelled,  // a task was aborted, or its run time shut down, before it finished
  task_failed,     // a task ended with an exception
  timed_out,       // a time-out elapsed before the operation finished
  channel_closed,  // the other side of a channel is gone
  channel_full,    // a bounded channel has no free slot
  channel_empty,   // nothing to receive right now
};

std::string_view message(ErrorCode code);

// Outcome of a task that did not produce its value.
struct JoinError {
  ErrorCode code = ErrorCode::task_cancelled;  // task_cancelled or task_failed
  std::string detail;                          // the exception's text for task_failed
  std::exception_ptr exception;                // the exception itself for task_failed

  bool is_cancelled() const { return code == ErrorCode::task_cancelled; }
};
std::string to_string(const JoinError& e);

struct TimedOut {};
std::string to_string(TimedOut);

// The receiver or every sender is gone.
struct Closed {};
std::string to_string(Closed);

// A send that failed because the receiver is gone; the value comes back.
template <typename T>
struct SendError {
  T value;
};
template <typename T>
std::string to_string(const SendError<T>&) {
  return std::string(message(ErrorCode::channel_closed));
}

template <typename T>
struct TrySendError {
  ErrorCode code;  // channel_full or channel_closed
  T value;
};
template <typename T>
std::string to_string(const TrySendError<T>& e) {
  return std::string(message(e.code));
}

enum class TryRecvError { empty, closed };
std::string to_string(TryRecvError e);

}  // namespace platform::async

template <typename E>
requires requires(const E& e) {
  { platform::async::to_string(e) } -> std::convertible_to<std::string>;
}
struct fmt::formatter<E> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const E& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", platform::async::to_string(e));
  }
};
