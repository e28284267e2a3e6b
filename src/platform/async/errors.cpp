#include "platform/async/errors.hpp"

namespace platform::async {

std::string_view message(ErrorCode code) {
  switch (code) {
    case ErrorCode::task_cancelled:
      return "task cancelled";
    case ErrorCode::task_failed:
      return "task failed";
    case ErrorCode::timed_out:
      return "deadline has elapsed";
    case ErrorCode::channel_closed:
      return "channel closed";
    case ErrorCode::channel_full:
      return "channel full";
    case ErrorCode::channel_empty:
      return "channel empty";
  }
  return "unknown async error";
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
