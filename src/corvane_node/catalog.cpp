/*
 * Turns the hub's catalogue document into a list of profiles whose ids have been recomputed from
 * their manifests. Control runs in one line: active_profiles supplies the pinned key, the fetch
 * gets the document, the signature is verified, and only then does listings_from read entries. A
 * failed fetch or check surfaces as a Tracker error, while an active entry that does not read
 * surfaces as an Entry error. Either one ends the call without a partial list.
 */
#include "corvane_node/catalog.hpp"

#include "corvane_node/texts.hpp"

namespace corvane_node::catalog {

namespace asio = boost::asio;
namespace json = boost::json;
namespace cm = corvane_types::manifest;
namespace ta = corvane_tracker_api;

// The pointer is borrowed and lives as long as this object. It is null when the other kind is
// held, and also when the held unique_ptr is itself empty, as in a default-constructed value, so
// callers test it before use.
const cm::ModelProfileManifest* ListedManifest::model() const {
  const auto* m = std::get_if<Model>(&value);
  return m != nullptr ? m->get() : nullptr;
}

const cm::CloudProfileManifest* ListedManifest::cloud() const {
  const auto* c = std::get_if<Cloud>(&value);
  return c != nullptr ? c->get() : nullptr;
}

asio::awaitable<ta::JsonResult> fetch_catalog(const ta::TrackerClient& tracker) {
  auto get = tracker.get_json(std::string(texts::kCatalogPath), std::string("GET"));
  co_return co_await std::move(get);
}

asio::awaitable<std::expected<ta::VerifiedCatalog, ta::TrackerError>> fetch_catalog_verified(
    const ta::TrackerClient& tracker, std::string_view hub_key_hex) {
  // Copied before the first suspension, so the caller's view only has to stay valid until this
  // coroutine starts running.
  const std::string key(hub_key_hex);
  auto fetch = fetch_catalog(tracker);
  auto doc = co_await std::move(fetch);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return ta::verify_catalog_envelope(*doc, key);
}

namespace {

CatalogError entry_error(std::string id, std::string message) {
  return CatalogError::make<CatalogError::Kind::Entry>(std::move(id), std::move(message));
}

}  // namespace

std::expected<std::vector<ProfileListing>, CatalogError> listings_from(
    const ta::VerifiedCatalog& catalog) {
  std::vector<ProfileListing> out;
  for (const json::value& entry : catalog.profiles) {
    const json::object* obj = entry.if_object();
    // An entry that is not an object answers null for every key, so it is not skipped: it falls
    // through to the missing manifest error.
    auto member = [obj](std::string_view key) -> const json::value* {
      return obj != nullptr ? obj->if_contains(key) : nullptr;
    };
    const json::value* status = member("status");
    // Only a string other than "active" skips an entry, compared exactly: "Active" is skipped,
    // while an absent status or the number 7 counts as active.
    if (status != nullptr && status->is_string() && status->as_string() != "active") continue;
    const json::value* id_value = member("profile_id");
    // The placeholder lets errors name an entry without an id; the id comparison further down then
    // rejects it.
    std::string id = id_value != nullptr && id_value->is_string()
                         ? std::string(id_value->as_string())
                         : std::string(texts::kMissingId);
    const json::value* name_value = member("display_name");
    std::string name = name_value != nullptr && name_value->is_string()
                           ? std::string(name_value->as_string())
                           : id;
    const json::value* manifest = member("manifest");
    if (manifest == nullptr)
      return std::unexpected(entry_error(id, std::string(texts::kMissingManifest)));

    const json::value* family =
        manifest->is_object() ? manifest->as_object().if_contains("family") : nullptr;
    // The family picks the parser. A family other than "cloud" stays in the manifest and goes to
    // the model parser, which refuses it as an unknown field.
    if (family != nullptr && family->is_string() && family->as_string() == "cloud") {
      auto raw = cm::CloudProfileManifest::deserialize(*manifest);
      if (!raw) return std::unexpected(entry_error(id, raw.error().detail()));
      auto valid = std::move(*raw).validated();
      if (!valid) return std::unexpected(entry_error(id, valid.error().to_string()));
      // The id is recomputed from the validated manifest, so an entry cannot list one profile's id
      // over another's contents.
      if (valid->derive_profile_id() != id) {
        return std::unexpected(entry_error(id, std::string(texts::kCloudIdMismatch)));
      }
      out.push_back(ProfileListing{
          std::move(id), std::move(name),
          ListedManifest{std::make_unique<cm::CloudProfileManifest>(std::move(*valid))}});
      continue;
    }
    auto raw = cm::RawManifest::deserialize(*manifest);
    if (!raw) return std::unexpected(entry_error(id, raw.error().detail()));
    auto valid = cm::ModelProfileManifest::try_from(std::move(*raw));
    if (!valid) return std::unexpected(entry_error(id, valid.error().to_string()));
    if (valid->derive_profile_id() != id) {
      return std::unexpected(entry_error(id, std::string(texts::kModelIdMismatch)));
    }
    // The id is moved only here, after the last error path that still needs it.
    out.push_back(ProfileListing{
        std::move(id), std::move(name),
        ListedManifest{std::make_unique<cm::ModelProfileManifest>(std::move(*valid))}});
  }
  return out;
}

asio::awaitable<std::expected<std::vector<ProfileListing>, CatalogError>> active_profiles_with_key(
    const ta::TrackerClient& tracker, std::string_view hub_key_hex) {
  auto fetch = fetch_catalog_verified(tracker, hub_key_hex);
  auto catalog = co_await std::move(fetch);
  if (!catalog)
    co_return std::unexpected(CatalogError::make<CatalogError::Kind::Tracker>(catalog.error()));
  co_return listings_from(*catalog);
}

asio::awaitable<std::expected<std::vector<ProfileListing>, CatalogError>> active_profiles(
    const ta::TrackerClient& tracker) {
  auto call = active_profiles_with_key(tracker, ta::pinned_hub_key());
  co_return co_await std::move(call);
}

}  // namespace corvane_node::catalog
