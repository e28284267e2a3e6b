#include "platform/async/errors.hpp"

#include "platform/async/texts.hpp"

namespace platform::async {

std::string_view message(ErrorCode code) {
  switch (code) {
    case ErrorCode::task_cancelled:
      return texts::kTaskCancelled;
    case ErrorCode::task_failed:
      return texts::kTaskFailed;
    case ErrorCode::timed_out:
      return texts::kTimedOut;
    case ErrorCode::channel_closed:
      return texts::kChannelClosed;
    case ErrorCode::channel_full:
      return texts::kChannelFull;
    case ErrorCode::channel_empty:
      return texts::kChannelEmpty;
  }
  return texts::kUnknownError;
}

std::string to_string(const JoinError& e) {
  std::string out(message(e.code));
  if (e.code == ErrorCode::task_failed && !e.detail.empty()) {
    out += ": ";
    out += e.detail;
  }
  return out;
}

std::string to_string(TimedOut) {
  return std::string(message(ErrorCode::timed_out));
}
std::string to_string(Closed) {
  return std::string(message(ErrorCode::channel_closed));
}
std::string to_string(TryRecvError e) {
  return std::string(
      message(e == TryRecvError::empty ? ErrorCode::channel_empty : ErrorCode::channel_closed));
}

}  // namespace platform::async
