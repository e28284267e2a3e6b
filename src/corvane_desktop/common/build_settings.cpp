/*
 * Turns macros set by the build into plain functions, so code that includes the header needs none
 * of those definitions.
 */
#include "corvane_desktop/common/build_settings.hpp"

namespace corvane_desktop::common::build {

std::string_view default_hub_base() { return CORVANE_HUB_URL; }
std::string_view application_id() { return CORVANE_APP_ID; }
std::string_view updater_pubkey() { return CORVANE_UPDATER_PUBKEY; }
std::string_view address_probe_target() { return CORVANE_ADDRESS_PROBE; }

}  // namespace corvane_desktop::common::build
