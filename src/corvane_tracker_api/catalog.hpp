#pragma once
// The hub-signed model catalogue: only a document whose signature checks out with the pinned
// hub key yields profiles.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_tracker_api/error.hpp"

namespace corvane_tracker_api {

struct VerifiedCatalog {
  std::uint64_t catalog_version = 0;
  std::string generated_at;
  std::vector<boost::json::value> profiles;  // in the hub's order
};

// The hub's public key this build trusts: 64 hex digits and a line feed (a build setting,
// CORVANE_HUB_PUBKEY_HEX).
std::string_view pinned_hub_key();

// Checks the catalogue document against `hub_key_hex` (64 hex digits, surrounding white space
// allowed). Every failure is TrackerError::Invalid.
std::expected<VerifiedCatalog, TrackerError> verify_catalog_envelope(const boost::json::value& doc,
                                                                     std::string_view hub_key_hex);

}  // namespace corvane_tracker_api
