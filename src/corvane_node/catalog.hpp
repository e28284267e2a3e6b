#pragma once
// The hub's signed catalogue of model profiles: fetched, checked against the pinned hub key,
// and reduced to the active entries whose manifest checks out and whose id is its derivation.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_node/texts.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_tracker_api/error.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/error/error.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_node::catalog {

struct ListedManifest {
  using Model = std::unique_ptr<corvane_types::manifest::ModelProfileManifest>;
  using Cloud = std::unique_ptr<corvane_types::manifest::CloudProfileManifest>;
  std::variant<Model, Cloud> value;

  const corvane_types::manifest::ModelProfileManifest* model() const;
  const corvane_types::manifest::CloudProfileManifest* cloud() const;
};

struct ProfileListing {
  std::string profile_id;
  std::string display_name;
  ListedManifest manifest;
};

// Why the catalogue could not be listed: the hub's answer (kept as the cause), or one entry that
// does not read (its profile id is the detail).
struct CatalogErrorSpec {
  enum class Kind : std::uint8_t { Tracker, Entry };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Tracker, texts::kCatalogTracker},
      {Kind::Entry, texts::kCatalogEntry},  // the profile id, then why
  };
  static constexpr Kind detail_kinds[] = {Kind::Entry};
  using Causes = platform::error::Causes<corvane_tracker_api::TrackerError>;
};
using CatalogError = platform::error::Error<CatalogErrorSpec>;

// GET "/api/v1/catalog" under the request envelope: the hub's catalogue document.
boost::asio::awaitable<corvane_tracker_api::JsonResult> fetch_catalog(
    const corvane_tracker_api::TrackerClient& tracker);
// fetch_catalog, then the signature check with `hub_key_hex`.
boost::asio::awaitable<
    std::expected<corvane_tracker_api::VerifiedCatalog, corvane_tracker_api::TrackerError>>
fetch_catalog_verified(const corvane_tracker_api::TrackerClient& tracker,
                       std::string_view hub_key_hex);

// The active, checked entries of a verified catalogue, in its order.
std::expected<std::vector<ProfileListing>, CatalogError> listings_from(
    const corvane_tracker_api::VerifiedCatalog& catalog);

// Fetches and checks the whole catalogue on every call, trusting only the pinned hub key.
boost::asio::awaitable<std::expected<std::vector<ProfileListing>, CatalogError>> active_profiles(
    const corvane_tracker_api::TrackerClient& tracker);
// The same with another key (tests sign with their own).
boost::asio::awaitable<std::expected<std::vector<ProfileListing>, CatalogError>>
active_profiles_with_key(const corvane_tracker_api::TrackerClient& tracker,
                         std::string_view hub_key_hex);

}  // namespace corvane_node::catalog
