/*
 * Checks that the development key is fixed and that a catalogue signature covers exactly three
 * members. The helper rebuilds the signed part from a document and verifies it with a hub's public
 * key, so a test can alter a copy of an issued document and see whether the signature still holds.
 */
#include "corvane_eligibility/testsupport/test_hub.hpp"

#include <gtest/gtest.h>

#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"

namespace corvane_eligibility::testsupport {
namespace {

bool catalog_signature_holds(const TestHub& hub, const boost::json::object& doc) {
  boost::json::object signed_part;
  // The signature itself and any extra member stay out of the verified bytes, because only these
  // names are copied.
  for (const char* k : {"catalogVersion", "generatedAt", "profiles"}) {
    if (!doc.contains(k)) return false;
    signed_part[k] = doc.at(k);
  }
  const auto bytes = corvane_types::canonical::canonical_json(signed_part);
  auto sig = platform::codec::base64_decode(doc.at("signature").as_string(),
                                            platform::codec::Base64Form::Standard);
  // Rendering and decoding can each fail, so both results are tested before they are dereferenced.
  return bytes && sig && hub.verifying_key().verify(*bytes, *sig);
}

TEST(TestHub, DevelopmentKeyIsFixed) {
  const TestHub a;
  const auto seed = development_hub_seed();
  const TestHub b{std::span<const std::uint8_t, 32>(seed)};
  EXPECT_EQ(a.public_key_hex(), b.public_key_hex());
  EXPECT_EQ(a.public_key_hex().size(), 64u);
  EXPECT_EQ(platform::codec::hex_decode(a.public_key_hex()).value(),
            std::vector<std::uint8_t>(a.signing_key().public_key().begin(),
                                      a.signing_key().public_key().end()));
}

TEST(TestHub, CatalogueIsSignedOverItsThreeMembers) {
  const TestHub hub;
  const boost::json::array profiles = {boost::json::object{{"z", 1}, {"a", "x"}}, "second"};
  const auto doc = hub.issue_catalog(3, "2025-03-01T12:00:00Z", profiles);
  EXPECT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc.at("catalogVersion").to_number<std::uint64_t>(), 3u);
  // A 64-byte signature takes 22 groups of three bytes, the last one padded, and 22 * 4 = 88
  // characters.
  EXPECT_EQ(doc.at("signature").as_string().size(), 88u);
  EXPECT_TRUE(catalog_signature_holds(hub, doc));

  auto extra = doc;
  extra["note"] = "not signed";
  EXPECT_TRUE(catalog_signature_holds(hub, extra));
  auto changed = doc;
  changed["catalogVersion"] = 4;
  EXPECT_FALSE(catalog_signature_holds(hub, changed));
  auto swapped = doc;
  auto& arr = swapped["profiles"].as_array();
  // Array order is part of the signed bytes, so the same two profiles in another order must fail.
  std::swap(arr[0], arr[1]);
  EXPECT_FALSE(catalog_signature_holds(hub, swapped));
  std::array<std::uint8_t, 32> other{};
  EXPECT_FALSE(catalog_signature_holds(TestHub(other), doc));
}

}  // namespace
}  // namespace corvane_eligibility::testsupport
