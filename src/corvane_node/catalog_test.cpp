/*
 * Runs the catalogue client against an in-process hub that serves a document signed by a test key.
 * The fixture wires up hub, identity and tracker; each test builds entries with the helpers and
 * passes them to list, which publishes them at the catalogue path and fetches them back through
 * active_profiles_with_key. The tests cover which entries are kept and in what order, that one bad
 * active entry fails the call, and that a signature is refused under a different key.
 */
#include "corvane_node/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_identity/installation.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "testbed/hub/hub_server.hpp"

namespace {

namespace cat = corvane_node::catalog;
namespace cm = corvane_types::manifest;
namespace json = boost::json;

// 64 characters, the hex length of a SHA-256 digest, reused wherever a manifest needs one.
const std::string kA(64, 'a');

// Gives an equal manifest on each call, so tests can derive the expected id from one call and
// compare the listing with another.
cm::ModelProfileManifest model_manifest() {
  auto d = [](const std::string& s) { return corvane_types::Sha256Digest::parse(s).value(); };
  return cm::ModelProfileManifest::create(
             "org/model", corvane_types::HfRevision::parse(std::string(40, 'b')).value(),
             {{"model.gguf", d(kA)}}, d(kA), d(kA), d(kA), {"Q4_K_M", 4},
             {"llama.cpp", "b1", d(kA)}, 1, {})
      .value();
}

cm::CloudProfileManifest cloud_manifest() {
  cm::CloudProfileManifest c;
  c.provider = cm::CloudProviderId::openrouter;
  c.model = "vendor/chat-model";
  c.context_tokens = 65536;
  c.max_output_tokens = 8192;
  return c;
}

json::value model_json() {
  return cm::RawManifest::from(model_manifest()).to_json();
}

// Drops the keys and keeps the values in member order, so it depends on to_json writing fields in
// the order the array reader takes them.
json::value array_form() {
  json::array a;
  // Kept in a local because the loop walks a reference into it.
  const json::value object = model_json();
  for (const auto& kv : object.as_object()) a.push_back(kv.value());
  return a;
}

// An argument left as nullopt omits the member altogether, which differs from a member holding
// JSON null.
json::object entry(std::optional<std::string> id, std::optional<json::value> manifest,
                   std::optional<json::value> status = std::nullopt,
                   std::optional<std::string> name = std::nullopt) {
  json::object e;
  if (status) e["status"] = *status;
  if (id) e["profile_id"] = *id;
  if (name) e["display_name"] = *name;
  if (manifest) e["manifest"] = *manifest;
  return e;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = testbed::hub::HubServer::start(io.executor(), nullptr,
                                         testbed::hub::HubServer::default_paths())
              .value();
    auto identity = corvane_identity::installation::InstallationIdentity::generate();
    // The hub has to know this identity's public key before the tracker, created with the same
    // identity, sends its first request.
    hub->trust_installation(identity.public_key());
    tracker = corvane_tracker_api::TrackerClient::create(hub->base_url(), identity).value();
  }

  // Publishes the entries under a fresh signature, then lists them. Without a key the check uses
  // the signer's own, so it passes; another key makes it fail.
  std::expected<std::vector<cat::ProfileListing>, cat::CatalogError> list(
      const json::array& profiles, std::string key = {}) {
    hub->reply("/api/v1/catalog",
               {200, json::serialize(signer.issue_catalog(3, "2026-01-01T00:00:00Z", profiles))});
    if (key.empty()) key = signer.public_key_hex();
    return io.run(cat::active_profiles_with_key(*tracker, key));
  }

  // Members are destroyed in reverse order, so the tracker and the hub go before the runner whose
  // executor the hub was started on.
  platform::http::testsupport::IoRunner io;
  corvane_eligibility::testsupport::TestHub signer;
  std::unique_ptr<testbed::hub::HubServer> hub;
  std::shared_ptr<corvane_tracker_api::TrackerClient> tracker;
};

TEST_F(CatalogTest, ListsActiveCheckedEntriesInOrder) {
  const std::string model_id = model_manifest().derive_profile_id();
  const std::string cloud_id = cloud_manifest().derive_profile_id();
  json::array profiles{
      entry(model_id, model_json(), json::value("active"), "Tiny"),
      // Not "active": skipped unread, broken as it is.
      entry("x", json::value("broken"), json::value("Active")),
      entry(std::nullopt, std::nullopt, json::value("retired")),
      entry(cloud_id, cloud_manifest().to_json(), json::value(7)),
      // No status counts as active; the array form of a model manifest reads like the object.
      entry(model_id, array_form()),
  };
  // Of the five entries the second and third are skipped, which leaves three in their original
  // order. The fourth has the status 7, not a string, and is therefore kept.
  auto r = list(profiles);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3U);
  EXPECT_EQ((*r)[0].profile_id, model_id);
  EXPECT_EQ((*r)[0].display_name, "Tiny");
  ASSERT_NE((*r)[0].manifest.model(), nullptr);
  EXPECT_EQ(*(*r)[0].manifest.model(), model_manifest());
  // No display name was given, so the id stands in for it.
  EXPECT_EQ((*r)[1].display_name, cloud_id);
  ASSERT_NE((*r)[1].manifest.cloud(), nullptr);
  EXPECT_EQ(*(*r)[1].manifest.cloud(), cloud_manifest());
  EXPECT_EQ((*r)[2].profile_id, model_id);  // repeats stay

  // A signed catalogue without entries is a success with an empty list, not an error.
  auto empty = list(json::array{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The hub's request carried the envelope.
  const auto seen = hub->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().envelope) << seen.back().envelope_error;
}

// Each case puts the faulty entry after a good one, which shows that profiles already gathered are
// not returned.
TEST_F(CatalogTest, OneBadActiveEntryFailsTheCall) {
  const std::string model_id = model_manifest().derive_profile_id();
  const std::string cloud_id = cloud_manifest().derive_profile_id();
  std::string upper = model_id;
  // Leaves the first five characters alone and upper-cases the rest, to show that ids are compared
  // with regard to case.
  for (std::size_t i = 5; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  auto extra = model_json().as_object();
  extra["extra"] = 1;
  auto family = model_json().as_object();
  family["family"] = "local";
  auto bad_cloud = cloud_manifest().to_json().as_object();
  // 10 is below the minimum of 1024. Validation runs before the id comparison, so the range
  // message is the one expected.
  bad_cloud["context_tokens"] = 10;
  const json::object good = entry(model_id, model_json());

  struct Case {
    json::object entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {entry(model_id, std::nullopt), "catalog entry " + model_id + ": missing manifest"},
      {entry(std::nullopt, model_json()),
       "catalog entry <missing-id>: profile_id does not match the manifest derivation"},
      {entry(upper, model_json()),
       "catalog entry " + upper + ": profile_id does not match the manifest derivation"},
      {entry(model_id, extra), "catalog entry " + model_id + ": unknown field `extra`, expected "},
      {entry(model_id, family),
       "catalog entry " + model_id + ": unknown field `family`, expected "},
      {entry(model_id, cloud_manifest().to_json()),
       "catalog entry " + model_id + ": profile_id does not match the cloud manifest derivation"},
      {entry(cloud_id, bad_cloud),
       "catalog entry " + cloud_id + ": context_tokens out of range (1024..=2_000_000)"},
  };
  for (const auto& c : cases) {
    auto r = list(json::array{good, c.entry});
    ASSERT_FALSE(r) << c.error;
    // Only the start is compared, because the unknown field messages continue with the list of
    // expected names.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
}

TEST_F(CatalogTest, SignatureFromAnotherKeyFails) {
  const auto other = corvane_identity::installation::InstallationIdentity::generate();
  std::string other_hex;
  // Two lower-case digits per byte with a leading zero, so 0x0a becomes "0a" and the length stays
  // fixed.
  for (auto b : other.public_key()) other_hex += fmt::format("{:02x}", b);
  auto r = list(json::array{entry(model_manifest().derive_profile_id(), model_json())}, other_hex);
  ASSERT_FALSE(r);
  // The check fails before any entry is read, so the kind is Tracker although the entry itself is
  // good.
  EXPECT_EQ(r.error().kind(), cat::CatalogError::Kind::Tracker);
  EXPECT_TRUE(r.error().to_string().starts_with("tracker: ")) << r.error().to_string();
}

}  // namespace
