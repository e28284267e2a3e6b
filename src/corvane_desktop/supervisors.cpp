#include "corvane_desktop/supervisors.hpp"

#include "corvane_desktop/hosting_switch.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_desktop/updater_host.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_desktop::app {

void spawn_hosting_resume_supervisor(const platform::shell::AppHandle& app) {
  // A task of the desktop state, like every supervisor; without the state it has nothing to do.
  if (auto state = app->state<DesktopState>()) {
    state->tasks.spawn(texts::kTaskHostingResume, hosting_resume_supervisor(app));
  }
}
void spawn_updater_supervisor(const platform::shell::AppHandle& app) {
  if (auto state = app->state<DesktopState>())
    updater::spawn_supervisor(updater_host(app), state->tasks);
}

}  // namespace corvane_desktop::app
