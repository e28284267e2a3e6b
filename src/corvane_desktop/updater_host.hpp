#pragma once
// The self-updater's host in the desktop: the status lives in the state's Inner, the plug-in is
// the one the set-up routine registered with the shell, and a restart re-executes through the
// shell.

#include "corvane_desktop/updater/updater.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

// The state and the plug-in are looked up in `app` on every call, so a host made before either
// is registered finds them once they are.
updater::HostPtr updater_host(platform::shell::AppHandle app);

}  // namespace corvane_desktop::app
