/*
 * Turns a task's failure into one warning line, through a callback handed to a task set.
 */
#include "corvane_telemetry/task_log.hpp"

#include <string>

#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/texts.hpp"

namespace corvane_telemetry {

platform::async::TaskSet::FailureLog task_failure_log(std::shared_ptr<Telemetry> telemetry) {
  return [telemetry = std::move(telemetry)](std::string_view task,
                                            const platform::async::JoinError& error) {
    if (!telemetry) return;
    // The fields are only views, so this string must live until log returns.
    const std::string text = error.to_string();
    telemetry->log(Level::Warn, texts::kEventTaskFailed,
                   {{texts::kFieldTask, task}, {texts::kFieldError, text}});
  };
}

}  // namespace corvane_telemetry
