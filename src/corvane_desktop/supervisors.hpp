#pragma once
// The long-running tasks the set-up routine starts once the desktop state is registered.

#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

// Resumes hosting at launch when it was on at the last exit.
void spawn_hosting_resume_supervisor(const platform::shell::AppHandle& app);
// Keeps the program at the version the update manifest offers (the self-updater).
void spawn_updater_supervisor(const platform::shell::AppHandle& app);

}  // namespace corvane_desktop::app
