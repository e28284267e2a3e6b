#include "corvane_desktop/select_model.hpp"

#include <fmt/core.h>

#include <boost/json/object.hpp>

#include "corvane_desktop/model_commands.hpp"
#include "corvane_desktop/hosting/texts.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_store/store.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ht = hosting::texts;

namespace {

CommandResult failed(std::string text) {
  return std::unexpected(CommandError::make<CommandError::Kind::Passed>(std::move(text)));
}

}  // namespace

boost::asio::awaitable<CommandResult> select_model(platform::shell::AppHandle app,
                                                   std::shared_ptr<DesktopState> state,
                                                   const platform::shell::Window& window,
                                                   std::string profile_id, HostingPlaces places) {
  // 1. Consent first, also for the profile being hosted; that one is answered at once.
  {
    auto inner = co_await state->inner.lock();
    if (!inner->privacy_accepted) co_return failed(std::string(ht::kNoConsent));
    if (inner->hosting() && inner->profile_id == profile_id) {
      json::object same;
      same["hosting"] = true;
      same["profile_id"] = profile_id;
      co_return json::value(std::move(same));
    }
  }
  // 2.
  std::string tracker;
  fs::path data_dir;
  {
    auto inner = co_await state->inner.lock();
    tracker = inner->tracker;
    data_dir = inner->data_dir;
  }
  // 3. to 5. run without the state's mutex: the old node keeps serving through a download and
  // the page keeps polling.
  auto resolving = catalogue::resolve_profile(tracker, data_dir, state->telemetry, *state->identity, profile_id);
  auto listing = co_await std::move(resolving);
  if (!listing) co_return failed(fmt::format(ht::kCatalog, listing.error().to_string()));

  corvane_node::artifact::ArtifactManager manager(
      data_dir, corvane_node::artifact::ArtifactOptions{state->model_hub});
  auto open = [path = data_dir / texts::kStoreFile] { return corvane_store::Store::open(path); };
  auto opening = platform::async::blocking(std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(opened.error().to_string());
  if (const auto* model = listing->manifest.model()) {
    corvane_node::artifact::LockedStore store(std::move(*opened));
    auto ensuring = manager.ensure_artifact(*model, store, download_events(window));
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return failed(fmt::format(ht::kArtifact, ensured.error().to_string()));
  }

  // 6. to 8. The switch's own lock first, so no hosting start is half-way while the node is
  // taken out; the state's mutex is held for the stop and the write, as before.
  {
    auto switching = co_await state->hosting_switch.lock();
    auto inner = co_await state->inner.lock();
    if (auto running = std::move(inner->running_node)) {
      co_await hosting::stop_running_node(std::move(running));
      // Should the next start fail, nothing of the old session stays loaded or shown.
      forget_session(*inner);
    }
    inner->profile_id = profile_id;
    if (auto persisted = persist_config(*inner); !persisted) co_return std::unexpected(persisted.error());
  }
  // 9.
  auto switching = set_hosting_inner(std::move(app), std::move(state), true, std::move(places));
  auto switched = co_await std::move(switching);
  if (!switched) co_return failed(switched.error().to_string());
  co_return std::move(*switched);
}

}  // namespace corvane_desktop::app
