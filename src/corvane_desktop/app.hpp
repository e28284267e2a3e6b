#pragma once
// The program's entry: the shell configuration, the builder chain with its set-up routine and
// command dispatcher, and the start-up order with its exit statuses.

#include <expected>
#include <string>

#include "corvane_desktop/common/error.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::expected<SemanticVersion, common::VersionError> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive as `a` comes before, level with or
// after `b`. Build metadata does not count.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// The compiled-in shell configuration: window "main", the page with its policy data, the
// permissions, the update endpoint. Fails only when the version text is no semantic version.
std::expected<platform::shell::Config, common::VersionError> shell_context();

// The set-up routine: builds and registers the desktop state, then starts the supervisors. Runs
// once, on the main thread, before any page command is served.
void setup(platform::shell::AppHandle app);

// The shell builder with the hand-over callback, the set-up routine and the command dispatcher.
platform::shell::Builder builder_for(platform::shell::Config context);

// Builds the shell with the hand-over callback, the set-up routine and the command table, builds
// the context on its own thread, and runs the event loop. Returns the exit status.
int run(int argc, char** argv);

// The update endpoint the shell configuration names (the hub's host plus the manifest template).
std::string updater_endpoint();

}  // namespace corvane_desktop::app
