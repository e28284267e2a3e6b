#pragma once
// The resource meter behind the page's CPU, RAM and GPU meters: one long-lived sampler of this
// program's process tree in the desktop state's meter slot, sampled on the blocking pool. It
// never waits for the state's async mutex, so it keeps updating while hosting starts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "corvane_desktop/common/error.hpp"
#include "corvane_desktop/catalogue/panel_monitor.hpp"

namespace corvane_desktop::catalogue {

// Makes the source a new monitor samples through; the program uses the "/proc" source.
using MonitorSource = std::function<std::unique_ptr<corvane_resource::SampleSource>(
    const std::vector<std::uint32_t>& roots)>;
std::unique_ptr<corvane_resource::SampleSource> proc_monitor_source(
    const std::vector<std::uint32_t>& roots);

// The seven-member meter record; absent figures and percentages that are not finite are null.
boost::json::value meter_record(const corvane_resource::ResourceSample& sample);

// One sample through `slot` (building its monitor on first use), as the meter record.
boost::asio::awaitable<common::CommandResult> sample_panel(std::shared_ptr<PanelSlot> slot,
                                                   MonitorSource make_source = proc_monitor_source);

}  // namespace corvane_desktop::catalogue
