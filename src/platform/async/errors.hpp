// Errors of the async layer: each case's display text lives in the texts table (texts.hpp).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/async/texts.hpp"
#include "platform/error/error.hpp"

namespace platform::async {

// Outcome of a task that did not produce its value: aborted, or its run time shut down, before
// it finished; or ended with an exception. Failed keeps the exception as its cause and its text
// as the detail.
struct JoinErrorSpec {
  enum class Kind : std::uint8_t { Cancelled, Failed };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Cancelled, texts::kTaskCancelled},
      {Kind::Failed, texts::kTaskFailed},  // "task failed{}": ": " and the text, when there is one
  };
  using Causes = platform::error::Causes<std::exception_ptr>;
};
using JoinError = platform::error::Error<JoinErrorSpec>;

// A Failed error for `exception`, whose text is `detail`.
JoinError task_failed(std::exception_ptr exception, std::string detail);

// A send that failed because the receiver is gone; the value is kept as the cause.
template <typename T>
struct SendErrorSpec {
  enum class Kind : std::uint8_t { Closed };
  static constexpr platform::error::Text<Kind> table[] = {{Kind::Closed, texts::kChannelClosed}};
  using Causes = platform::error::Causes<T>;
};
template <typename T>
using SendError = platform::error::Error<SendErrorSpec<T>>;

// A send that found no free slot, or the receiver gone; the value is kept as the cause.
template <typename T>
struct TrySendErrorSpec {
  enum class Kind : std::uint8_t { Full, Closed };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Full, texts::kChannelFull},
      {Kind::Closed, texts::kChannelClosed},
  };
  using Causes = platform::error::Causes<T>;
};
template <typename T>
using TrySendError = platform::error::Error<TrySendErrorSpec<T>>;

// Nothing to receive right now, or the other side is gone.
struct TryRecvErrorSpec {
  enum class Kind : std::uint8_t { Empty, Closed };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Empty, texts::kChannelEmpty},
      {Kind::Closed, texts::kChannelClosed},
  };
};
using TryRecvError = platform::error::Error<TryRecvErrorSpec>;

// A time-out elapsed before the operation finished.
struct TimedOutSpec {
  enum class Kind : std::uint8_t { TimedOut };
  static constexpr platform::error::Text<Kind> table[] = {{Kind::TimedOut, texts::kTimedOut}};
};
using TimedOut = platform::error::Error<TimedOutSpec>;

// The receiver or every sender is gone. (Declared after the channel errors, whose kinds are named
// Closed too.)
struct ClosedSpec {
  enum class Kind : std::uint8_t { Closed };
  static constexpr platform::error::Text<Kind> table[] = {{Kind::Closed, texts::kChannelClosed}};
};
using Closed = platform::error::Error<ClosedSpec>;

}  // namespace platform::async
