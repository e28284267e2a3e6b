#include "corvane_desktop/supervisors.hpp"

#include "corvane_desktop/hosting_switch.hpp"
#include "corvane_desktop/updater_host.hpp"
#include "platform/async/task.hpp"

namespace corvane_desktop::app {

void spawn_hosting_resume_supervisor(const platform::shell::AppHandle& app) {
  (void)platform::async::spawn(hosting_resume_supervisor(app));
}
void spawn_updater_supervisor(const platform::shell::AppHandle& app) { updater::spawn_supervisor(updater_host(app)); }

}  // namespace corvane_desktop::app
