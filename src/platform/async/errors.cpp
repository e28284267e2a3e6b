/*
 * Builds the error for a task that ended with an exception; the suffix is formatted first, since
 * `detail` is moved away afterwards.
 */
#include "platform/async/errors.hpp"

#include <fmt/core.h>

#include <utility>

namespace platform::async {

JoinError task_failed(std::exception_ptr exception, std::string detail) {
  std::string because = detail.empty() ? std::string() : fmt::format(texts::kTaskFailedBecause, detail);
  return JoinError::make<JoinError::Kind::Failed>(std::move(because))
      .with_detail(std::move(detail))
      .with_cause(std::move(exception));
}

}  // namespace platform::async
