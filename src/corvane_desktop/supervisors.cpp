#include "corvane_desktop/supervisors.hpp"

#include "corvane_desktop/hosting.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_desktop/updater.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_desktop::app {

void spawn_hosting_resume_supervisor(const platform::shell::AppHandle& app) {
  // A task of the desktop state, like every supervisor; without the state it has nothing to do.
  if (auto state = app->state<DesktopState>()) {
    state->tasks.spawn(texts::kTaskHostingResume, hosting_resume_supervisor(app));
  }
}
void spawn_updater_supervisor(const platform::shell::AppHandle& app) { updater::spawn_supervisor(app); }

}  // namespace corvane_desktop::app
