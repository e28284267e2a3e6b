#pragma once
// The model picker's page commands and the machine's facts as the desktop state keeps them: each
// body copies what it needs out of the state, asks the catalogue without the state's lock and
// writes what came back.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "corvane_desktop/catalogue/catalogue.hpp"
#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/catalogue/hardware.hpp"
#include "corvane_desktop/commands.hpp"

namespace corvane_desktop::app {

// Where this program looks for its engine programs: the shell's resource directory (when there is
// an application) and the executable's own.
catalogue::EngineDirs engine_dirs(const platform::shell::AppHandle& app);

// The cached facts, probing on the first call of the process (on the blocking pool). Callers
// may hold the state's mutex: the listing has a time limit.
boost::asio::awaitable<catalogue::HardwareInfo> hardware_of(const platform::shell::AppHandle& app,
                                                            DesktopState& state);

// The "download" page events of one model file download through `window`, throttled; `window`
// must outlive the download.
catalogue::DownloadProgress download_events(const platform::shell::Window& window);

boost::asio::awaitable<CommandResult> list_models(const platform::shell::AppHandle& app,
                                                  DesktopState& state);
boost::asio::awaitable<CommandResult> download_model(DesktopState& state,
                                                     const platform::shell::Window& window);
boost::asio::awaitable<CommandResult> census(DesktopState& state);
boost::asio::awaitable<CommandResult> lookup_peers(DesktopState& state);
boost::asio::awaitable<CommandResult> request_model(DesktopState& state, boost::json::value payload);
boost::asio::awaitable<CommandResult> resource_sample(DesktopState& state);

}  // namespace corvane_desktop::app
