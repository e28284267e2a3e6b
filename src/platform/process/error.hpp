// The one error type of the process layer.
#pragma once

#include <cstdint>

#include "platform/error/error.hpp"
#include "platform/process/texts.hpp"

namespace platform::process {

// The detail is the reason alone, as the system states it ("No such file or directory").
struct ProcessErrorSpec {
  enum class Kind : std::uint8_t {
    Spawn,     // the child could not be started; the detail is the failed step's reason
    Io,        // a pipe, the null device or a pipe read or write failed
    Wait,      // the exit status could not be collected
    TimedOut,  // the deadline passed first
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Spawn, texts::kSpawnFailed},
      {Kind::Io, texts::kIoFailed},
      {Kind::Wait, texts::kWaitFailed},
      {Kind::TimedOut, texts::kTimedOut},
  };
  static constexpr Kind detail_kinds[] = {Kind::Spawn, Kind::Io, Kind::Wait};
};
using ProcessError = platform::error::Error<ProcessErrorSpec>;

}  // namespace platform::process
