#pragma once
// The bodies of the page commands that this program answers itself: the settings, consent and
// key commands, the status record as far as it stands, and clearing the chat.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "corvane_desktop/commands.hpp"

namespace corvane_desktop::app {

using boost::asio::awaitable;

awaitable<common::CommandResult> get_status(const platform::shell::AppHandle& app, DesktopState& state);
awaitable<common::CommandResult> set_tracker(DesktopState& state, std::string url);
awaitable<common::CommandResult> set_pairing_allowed(DesktopState& state, bool allowed);
awaitable<common::CommandResult> set_execution_preset(DesktopState& state, std::string preset);
awaitable<common::CommandResult> set_content_carriage(DesktopState& state, bool allowed);
awaitable<common::CommandResult> accept_privacy(DesktopState& state);
awaitable<common::CommandResult> set_cloud_key(DesktopState& state, std::string provider, std::string key);
awaitable<common::CommandResult> clear_cloud_key(DesktopState& state);
awaitable<common::CommandResult> assistant_acknowledge(DesktopState& state);
awaitable<common::CommandResult> set_assistant_enabled(DesktopState& state, bool enabled);
// The consent to let the assistant ask a hosted cloud profile, kept in the store.
awaitable<common::CommandResult> set_assistant_cloud_allowed(DesktopState& state, bool allowed);
awaitable<common::CommandResult> open_approval_page(const platform::shell::AppHandle& app, std::string url);
awaitable<common::CommandResult> clear_chat(DesktopState& state, const platform::shell::Window& window);

// The tracker text set_tracker stores for `url`, or its refusal (hosting aside).
std::expected<std::string, common::CommandError> normalized_tracker(std::string_view url);

}  // namespace corvane_desktop::app
