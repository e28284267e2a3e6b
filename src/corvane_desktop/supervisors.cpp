#include "corvane_desktop/supervisors.hpp"

namespace corvane_desktop::app {

void spawn_hosting_resume_supervisor(const platform::shell::AppHandle&) {}
void spawn_updater_supervisor(const platform::shell::AppHandle&) {}

}  // namespace corvane_desktop::app
