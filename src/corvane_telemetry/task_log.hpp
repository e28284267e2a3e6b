#pragma once
// How the owners of background tasks report a task that failed: one warning line per failure.

#include <memory>

#include "platform/async/task_set.hpp"

namespace corvane_telemetry {

class Telemetry;

// A task set's failure log writing warn "task.failed" {task, error} through `telemetry`, which
// it keeps alive: the log may run after the set's owner is gone.
platform::async::TaskSet::FailureLog task_failure_log(std::shared_ptr<Telemetry> telemetry);

}  // namespace corvane_telemetry
