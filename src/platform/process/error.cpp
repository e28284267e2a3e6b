/*
 * Turns a process error into its message by filling the stored detail into the text for its kind.
 */
#include "platform/process/error.hpp"

#include <fmt/core.h>

#include "platform/process/texts.hpp"

namespace platform::process {

std::string ProcessError::to_string() const {
  switch (kind_) {
    case Kind::Spawn:
      return fmt::format(texts::kSpawnFailed, detail_);
    case Kind::Io:
      return fmt::format(texts::kIoFailed, detail_);
    case Kind::Wait:
      return fmt::format(texts::kWaitFailed, detail_);
    case Kind::TimedOut:
      // No detail goes in here, so the text is copied unformatted.
      return std::string(texts::kTimedOut);
  }
  return std::string(texts::kUnknownError);
}

}  // namespace platform::process
