/*
 * Samples this program's process tree, the system memory and the GPU, and turns the figures into a
 * JSON record for the page. sample_panel hands one step to the blocking pool. The step locks the
 * slot, builds or reuses the monitor and samples while it still holds the lock, so two calls on
 * one slot take turns. The sampler stays in the slot between calls, and CPU use is measured from
 * one sample to the next. Failures come back as a CommandError that carries their text.
 */
#include "corvane_desktop/catalogue/resource_meter.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cmath>

#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_resource/linux.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_desktop::catalogue {

using namespace corvane_desktop::common;

namespace json = boost::json;
using corvane_resource::ResourceSample;

namespace {

// JSON has no way to write NaN or infinity, so such a figure is shown like an absent one.
json::value number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
json::value count(const std::optional<std::uint64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

std::unique_ptr<corvane_resource::SampleSource> proc_monitor_source(
    const std::vector<std::uint32_t>& roots) {
  return std::make_unique<corvane_resource::LinuxSource>(roots);
}

json::value meter_record(const ResourceSample& s) {
  // The object keeps the order of insertion, so the page gets the members in alphabetical order.
  json::object out;
  out["gpu_utilization_percent"] = number(s.gpu_utilization_percent);
  out["gpu_vram_used_bytes"] = count(s.gpu_vram_used_bytes);
  out["process_tree_cpu_percent"] = number(s.process_tree_cpu_percent);
  out["process_tree_working_set_bytes"] = count(s.process_tree_working_set_bytes);
  out["system_ram_total_bytes"] = count(s.system_ram_total_bytes);
  out["system_ram_used_bytes"] = count(s.system_ram_used_bytes);
  out["system_ram_used_percent"] = number(s.system_ram_used_percent);
  return out;
}

boost::asio::awaitable<CommandResult> sample_panel(std::shared_ptr<PanelSlot> slot,
                                                   MonitorSource make_source) {
  auto step = [slot = std::move(slot),
               make_source =
                   std::move(make_source)]() -> std::expected<ResourceSample, std::string> {
    auto guard = slot->lock();
    if (!guard) return std::unexpected(std::string(texts::kPoisonedLock));
    const std::vector<std::uint32_t> roots{static_cast<std::uint32_t>(::getpid())};
    // A reference into the slot itself: the assignment below keeps the new monitor for later
    // calls.
    auto& monitor = **guard;
    // A monitor built for another pid, as after a fork, is replaced and its baseline goes with it.
    if (!monitor || monitor->roots != roots) {
      monitor = std::make_shared<PanelMonitor>(
          PanelMonitor{roots, corvane_resource::ResourceSampler(make_source(roots))});
    }
    return monitor->sampler.sample();
  };
  // Named, not a temporary of the co_await expression: GCC 12 can destroy those twice.
  auto task = platform::async::spawn_blocking(std::move(step));
  auto joined = co_await task.join();
  // Two layers: here the step ended by an exception; below it ran to its end and returned an
  // error, whose text passes without a prefix.
  if (!joined) {
    co_return std::unexpected(CommandError::make<CommandError::Kind::Passed>(
        fmt::format(texts::kMonitorTaskFailed, joined.error().to_string())));
  }
  if (!*joined)
    co_return std::unexpected(
        CommandError::make<CommandError::Kind::Passed>(std::move(joined->error())));
  co_return meter_record(**joined);
}

}  // namespace corvane_desktop::catalogue
