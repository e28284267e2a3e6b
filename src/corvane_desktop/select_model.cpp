#include "corvane_desktop/select_model.hpp"

#include "corvane_desktop/texts.hpp"

namespace corvane_desktop::app {

boost::asio::awaitable<CommandResult> select_model(const platform::shell::AppHandle& app,
                                                   DesktopState& state,
                                                   const platform::shell::Window& window,
                                                   std::string profile_id) {
  (void)app;
  (void)state;
  (void)window;
  (void)profile_id;
  co_return std::unexpected(CommandError::unavailable(texts::kFeatureModelSelection));
}

}  // namespace corvane_desktop::app
