#pragma once
// The page command table: the 27 commands the page may call, how each call's parameters are
// obtained (the desktop state, the calling window, the page arguments decoded from the argument
// object) and how its result or error text travels back. One registration place per command:
// the table in commands.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_desktop/common/error.hpp"
#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

class DesktopState;

// A command's answer: its value, or the error text the page shows.
using common::CommandError;
using common::CommandResult;

// One call as a command body sees it.
struct CommandCall {
  std::string_view command;
  const platform::shell::Payload& payload;
  const platform::shell::AppHandle& app;
  const platform::shell::Window& window;
};

struct CommandEntry {
  std::string_view name;
  boost::asio::awaitable<CommandResult> (*run)(const CommandCall&);
};

// The table in registration order.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive match on the whole name.
const CommandEntry* find_command(std::string_view name);

// The shell's dispatcher: starts a known command as a task of its own on the shared run time and
// answers true; false for any other name (the shell then answers "Command {} not found").
bool dispatch(platform::shell::Invocation& call);

// ---- parameter decoding, in the order a command takes its parameters
std::expected<std::shared_ptr<DesktopState>, CommandError> state_param(const CommandCall& call);

enum class ArgType { string, boolean, integer, number, any };
// A required page argument; the value as JSON, already checked against `type`.
std::expected<boost::json::value, CommandError> required_arg(const CommandCall& call,
                                                             std::string_view key, ArgType type);
// An optional one: none when the key is missing, holds null, or the body is not an object.
std::expected<std::optional<boost::json::value>, CommandError> optional_arg(const CommandCall& call,
                                                                            std::string_view key,
                                                                            ArgType type);

}  // namespace corvane_desktop::app
