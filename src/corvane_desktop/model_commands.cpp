/*
 * Runs the page's model commands between the desktop state and the catalogue. The commands that
 * need settings copy them under the state's mutex, release it for the slow catalogue work, and
 * those that keep a result take it again to store it. State may therefore change between the two
 * sections. Results meet in shared fields: the census fills the counts that the model list puts on
 * its cards, and a download sets the profile that the peer lookup reads.
 */
#include "corvane_desktop/model_commands.hpp"

#include "corvane_desktop/catalogue/model_hub_client.hpp"
#include "corvane_desktop/catalogue/resource_meter.hpp"
#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/state.hpp"

namespace corvane_desktop::app {

namespace json = boost::json;
namespace texts = catalogue::texts;
using boost::asio::awaitable;

catalogue::EngineDirs engine_dirs(const platform::shell::AppHandle& app) {
  return catalogue::engine_dirs(app ? app->resource_dir() : std::nullopt);
}

awaitable<catalogue::HardwareInfo> hardware_of(const platform::shell::AppHandle& app, DesktopState& state) {
  // Facts already in the slot are copied out at once, before a probe is built or the blocking pool
  // is involved.
  if (const catalogue::HardwareInfo* known = state.hardware.get()) co_return *known;
  catalogue::HardwareProbe probe = catalogue::default_probe(engine_dirs(app));
  catalogue::HardwareInfo info = co_await catalogue::hardware_of(state.hardware, std::move(probe));
  co_return info;
}

catalogue::DownloadProgress download_events(const platform::shell::Window& window) {
  // The result of emit is dropped, so an event the page did not take is not reported to the
  // download.
  return catalogue::download_events(
      [&window](const json::value& payload) { (void)window.emit(texts::kEventNameDownload, payload); });
}

// The lock is held only to copy the inputs and to store the results: the catalogue fetch, its
// retry and the size probes run without it, so the status poll and the other commands go on.
awaitable<CommandResult> list_models(const platform::shell::AppHandle& app, DesktopState& state) {
  catalogue::ModelListInputs in;
  {
    auto inner = co_await state.inner.lock();
    in.tracker = inner->tracker;
    in.data_dir = inner->data_dir;
    in.selected = inner->profile_id;
    in.sizes = inner->size_cache;
  }
  in.model_hub = state.model_hub;
  in.telemetry = state.telemetry;
  in.identity = state.identity;
  // The callback holds references, so `app` and `state` must stay alive until the gathering has
  // finished.
  in.hardware = [&app, &state] { return hardware_of(app, state); };
  auto gathering = catalogue::gather_models(std::move(in));
  auto list = co_await std::move(gathering);
  if (!list) co_return std::unexpected(std::move(list.error()));

  auto inner = co_await state.inner.lock();
  // Sizes are merged by id into the present cache instead of replacing it with the earlier copy,
  // so entries stored while the lock was free survive.
  for (const auto& [id, entry] : list->probed()) inner->size_cache[id] = entry;
  // The cards read the census through a raw pointer, which is null after a failed census. Holding
  // the lock keeps a concurrent census from replacing the counts meanwhile.
  json::array out = list->cards(inner->census_cache.get());
  inner->last_models = out;
  co_return json::value(std::move(out));
}

awaitable<CommandResult> download_model(DesktopState& state, const platform::shell::Window& window) {
  std::string tracker;
  std::filesystem::path data_dir;
  {
    auto inner = co_await state.inner.lock();
    tracker = inner->tracker;
    data_dir = inner->data_dir;
  }
  auto downloading = catalogue::download_first_model(tracker, data_dir, state.telemetry, *state.identity,
                                                     state.model_hub, download_events(window));
  auto downloaded = co_await std::move(downloading);
  // A failed download leaves before the second lock, so the earlier profile and artifact stay
  // selected.
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));

  auto inner = co_await state.inner.lock();
  // Profile and artifact change under one lock, so another holder of the lock does not see the new
  // id beside the old file.
  inner->profile_id = downloaded->listing.profile_id;
  inner->artifact = std::pair(downloaded->path, downloaded->bytes);
  co_return downloaded->to_json();
}

awaitable<CommandResult> census(DesktopState& state) {
  std::string tracker;
  {
    auto inner = co_await state.inner.lock();
    tracker = inner->tracker;
  }
  auto fetch = catalogue::fetch_census(tracker);
  auto result = co_await std::move(fetch);
  auto inner = co_await state.inner.lock();
  if (result) {
    inner->census_cache = std::move(result->counts);
    co_return std::move(result->shown);
  }
  // A failure drops the previous counts, so a list built afterwards gets a null census and not
  // stale numbers.
  inner->census_cache = nullptr;
  const std::pair<std::string, std::string> fields[] = {
      {std::string(texts::kFieldError), result.error().to_string()},
      {std::string(texts::kFieldTracker), tracker}};
  common::log_event(*state.telemetry, "warn", texts::kEventCensusError, fields);
  co_return std::unexpected(
      CommandError::make<CommandError::Kind::Passed>(result.error().to_string()));
}

awaitable<CommandResult> lookup_peers(DesktopState& state) {
  std::string tracker;
  std::filesystem::path data_dir;
  std::string profile_id;
  {
    auto inner = co_await state.inner.lock();
    // With no profile chosen the answer is an empty array, a success, and no roster is requested.
    if (!inner->profile_id) co_return json::value(json::array());
    tracker = inner->tracker;
    data_dir = inner->data_dir;
    profile_id = *inner->profile_id;
  }
  auto roster = catalogue::peer_roster(tracker, data_dir, state.telemetry, *state.identity, profile_id);
  co_return co_await std::move(roster);
}

awaitable<CommandResult> request_model(DesktopState& state, json::value payload) {
  std::string tracker;
  {
    auto inner = co_await state.inner.lock();
    tracker = inner->tracker;
  }
  auto requesting = catalogue::request_model(tracker, *state.telemetry, std::move(payload));
  co_return co_await std::move(requesting);
}

awaitable<CommandResult> resource_sample(DesktopState& state) {
  // A second reference: the slot outlives this call even if the step outlives the wait.
  std::shared_ptr<catalogue::PanelSlot> slot = state.panel_monitor;
  CommandResult result = co_await catalogue::sample_panel(std::move(slot));
  co_return result;
}

}  // namespace corvane_desktop::app
