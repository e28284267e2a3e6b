#pragma once
// Values fixed when the program is built (CMake cache settings of corvane_desktop).

#include <string_view>

namespace corvane_desktop::common::build {

// The hub the program talks to when config.json names none; also the prefix of the device
// approval page and the host of the update endpoint.
std::string_view default_hub_base();
// The reverse-domain application identifier; it names the single-instance hand-over on the bus.
std::string_view application_id();
// The updater's minisign public key (base64 of the two-line key file); empty in builds without one.
std::string_view updater_pubkey();
// The public IPv4 "ip:port" whose route picks the serving listener's advertised address; no
// packet is ever sent to it.
std::string_view address_probe_target();

}  // namespace corvane_desktop::common::build
