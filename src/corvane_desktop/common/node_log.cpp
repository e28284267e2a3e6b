/*
 * Opens the event log, falling back to an in-memory Telemetry, and writes single events to
 * whichever one the caller holds.
 */
#include "corvane_desktop/common/node_log.hpp"

#include "corvane_telemetry/telemetry.hpp"

namespace corvane_desktop::common {

using corvane_telemetry::Telemetry;

std::shared_ptr<Telemetry> open_node_telemetry(const std::filesystem::path& data_dir) {
  if (auto sink = corvane_telemetry::FileSink::open_node_log(data_dir)) {
    return Telemetry::with_sink(std::move(*sink));
  }
  return Telemetry::memory().first;
}

void log_event(const Telemetry& telemetry, std::string_view level, std::string_view event,
               std::span<const std::pair<std::string, std::string>> fields) {
  // The word is compared exactly, so "Warn" and "error" both end up as Info.
  telemetry.log(level == "warn" ? corvane_telemetry::Level::Warn : corvane_telemetry::Level::Info,
                event, fields);
}

}  // namespace corvane_desktop::common
