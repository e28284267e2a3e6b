#pragma once
// The bodies of the page commands assistant_turn and assistant_reset.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "platform/shell/shell.hpp"

namespace corvane_desktop::app {

class DesktopState;

// One message of the assistant panel: built-in help, a model reply or a gap word, as one object
// that is also sent to every window as "assistant-turn". The state's lock is held only while the
// turn's facts are copied; turns on one plane run one after another. A plane that rides a cloud
// profile is asked only with the user's consent; without it the answer is built-in help.
boost::asio::awaitable<boost::json::value> assistant_turn(const platform::shell::AppHandle& app,
                                                          DesktopState& state,
                                                          const platform::shell::Window& window,
                                                          std::string message);
// Forgets the plane's conversation once a running turn has ended; {"reset": true}, and
// "assistant-reset" to every window.
boost::asio::awaitable<boost::json::value> assistant_reset(DesktopState& state,
                                                           const platform::shell::Window& window);

}  // namespace corvane_desktop::app
