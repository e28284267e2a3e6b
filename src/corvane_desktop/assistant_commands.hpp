#pragma once
// The bodies of the page commands assistant_turn and assistant_reset.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

class DesktopState;

// One message of the assistant panel: built-in help, a model reply or a gap word, as one object
// that is also sent to every window as "assistant-turn". Holds the state's lock for the whole
// turn, the exchange with the gateway included.
boost::asio::awaitable<boost::json::value> assistant_turn(const platform::shell::AppHandle& app,
                                                          DesktopState& state,
                                                          const platform::shell::Window& window,
                                                          std::string message);
// Forgets the plane's conversation; {"reset": true}, and "assistant-reset" to every window.
boost::asio::awaitable<boost::json::value> assistant_reset(DesktopState& state,
                                                           const platform::shell::Window& window);

}  // namespace corvane_desktop::app
