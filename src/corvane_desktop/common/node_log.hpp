#pragma once
// The program's event log: logs/node.jsonl of the data directory, and one event written with a
// level word.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::common {

// Telemetry writing to logs/node.jsonl of `data_dir`, or kept in memory when that cannot be made.
std::shared_ptr<corvane_telemetry::Telemetry> open_node_telemetry(const std::filesystem::path& data_dir);

// One event through `telemetry`: level word "warn" is the warning level, any other information.
void log_event(const corvane_telemetry::Telemetry& telemetry, std::string_view level,
               std::string_view event,
               std::span<const std::pair<std::string, std::string>> fields);

}  // namespace corvane_desktop::common
