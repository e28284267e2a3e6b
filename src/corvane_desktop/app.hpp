#pragma once
// The program's entry: the shell configuration, the builder chain with its set-up routine and
// command dispatcher, and the start-up order with its exit statuses.

#include <expected>
#include <filesystem>
#include <string>

#include "corvane_desktop/updater/version.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

// The compiled-in shell configuration: window "main", the page with its policy data, the
// permissions, the update endpoint. Fails only when the version text is no semantic version.
std::expected<platform::shell::Config, updater::VersionError> shell_context();

// The bus name an instance under --automation registers under: one automated instance per data
// directory, apart from the user's own instance.
std::string automation_application_id(const std::filesystem::path& data_dir);

// The set-up routine: builds and registers the desktop state, then starts the supervisors. Runs
// once, on the main thread, before any page command is served.
void setup(platform::shell::AppHandle app);

// The shell builder with the hand-over callback, the set-up routine and the command dispatcher.
platform::shell::Builder builder_for(platform::shell::Config context);

// Builds the shell with the hand-over callback, the set-up routine and the command table, builds
// the context on its own thread, and runs the event loop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace corvane_desktop::app
