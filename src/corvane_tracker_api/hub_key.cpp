/*
 * Appends a newline to the macro's key text; static storage keeps the returned view valid.
 */
#include <string>

#include "corvane_tracker_api/catalog.hpp"

namespace corvane_tracker_api {

std::string_view pinned_hub_key() {
  static const std::string key = std::string(CORVANE_HUB_PUBKEY_HEX) + "\n";
  return key;
}

}  // namespace corvane_tracker_api
