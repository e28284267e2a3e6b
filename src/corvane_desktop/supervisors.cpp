#include "corvane_desktop/supervisors.hpp"

#include "corvane_desktop/updater.hpp"

namespace corvane_desktop::app {

void spawn_hosting_resume_supervisor(const platform::shell::AppHandle&) {}
void spawn_updater_supervisor(const platform::shell::AppHandle& app) { updater::spawn_supervisor(app); }

}  // namespace corvane_desktop::app
