#pragma once
// Model selection: the page's one action for joining the network with a catalogue profile. The
// model file is made present (with "download" events) before the running node is stopped, so the
// old node keeps serving during a download; a selection that passes its checks always ends by
// turning hosting on for the new profile.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "corvane_desktop/commands.hpp"
#include "corvane_desktop/hosting_switch.hpp"

namespace corvane_desktop::app {

// {"hosting": true, "profile_id"} at once when `profile_id` is the profile being hosted; else the
// hosting switch's result, or the first failure's text. `window` receives the download events
// and must outlive the call.
boost::asio::awaitable<common::CommandResult> select_model(platform::shell::AppHandle app,
                                                   std::shared_ptr<DesktopState> state,
                                                   const platform::shell::Window& window,
                                                   std::string profile_id, HostingPlaces places = {});

}  // namespace corvane_desktop::app
