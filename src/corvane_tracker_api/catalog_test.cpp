/*
 * Checks catalogue verification with documents signed by a test hub. The fixture issues a normal
 * signed catalogue, signs arbitrary member values, and reduces a verification to a string:
 * "verified" or the error text. Tests start from a valid document, alter one thing and compare
 * that string, which also pins the order in which the checks run.
 */
#include "corvane_tracker_api/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"

namespace corvane_tracker_api {
namespace {

namespace json = boost::json;
using corvane_eligibility::testsupport::TestHub;

class CatalogTest : public ::testing::Test {
 protected:
  // The two entries differ in shape, and the nested object has its keys out of alphabetical order,
  // so canonical ordering has something to do.
  json::array sample_profiles() const {
    return json::parse(
               R"([{"id":"a","rank":1,"tags":["x","y"]},{"id":"b","nested":{"z":1,"a":2}}])")
        .as_array();
  }
  json::object signed_doc() const {
    return hub_.issue_catalog(7, "2026-01-02T03:04:05Z", sample_profiles());
  }
  std::string key() const { return hub_.public_key_hex(); }

  // Signs whatever the three members hold, floats aside.
  json::object sign_members(json::value version, json::value generated,
                            json::value profiles) const {
    // Signs the canonical bytes of the three members before the signature is added, the same bytes
    // the verifier rebuilds. It lets a test reach the type checks, which a document altered after
    // signing never does.
    json::object signed_part{
        {"catalogVersion", version}, {"generatedAt", generated}, {"profiles", profiles}};
    auto bytes = corvane_types::canonical::canonical_json(signed_part);
    EXPECT_TRUE(bytes.has_value());
    auto sig = hub_.sign(*bytes);
    signed_part["signature"] =
        platform::codec::base64_encode(sig, platform::codec::Base64Form::Standard);
    return signed_part;
  }

  // Also expects each error to be of kind Invalid, so the tests need to compare just the text.
  std::string failure(const json::value& doc, std::string_view key_text) const {
    auto r = verify_catalog_envelope(doc, key_text);
    if (r) return "verified";
    EXPECT_EQ(r.error().kind(), TrackerError::Kind::Invalid);
    return r.error().to_string();
  }
  std::string failure(const json::value& doc) const { return failure(doc, key()); }

  TestHub hub_;
};

TEST_F(CatalogTest, SignedDocumentVerifiesAndKeepsOrder) {
  auto r = verify_catalog_envelope(signed_doc(), key());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->catalog_version, 7u);
  EXPECT_EQ(r->generated_at, "2026-01-02T03:04:05Z");
  ASSERT_EQ(r->profiles.size(), 2u);
  EXPECT_EQ(r->profiles[0].at("id"), "a");
  EXPECT_EQ(r->profiles[1].at("id"), "b");
}

TEST_F(CatalogTest, ExtraMembersAndReorderedObjectsStillVerify) {
  auto doc = signed_doc();
  // An unsigned extra member is ignored.
  doc["extra"] = 99;
  auto& second = doc["profiles"].as_array()[1].as_object();
  // Same content as the original entry with the keys swapped at both levels. Canonical form makes
  // member order irrelevant, whereas array order counts, as the next test shows.
  json::object reordered{{"nested", json::object{{"a", 2}, {"z", 1}}}, {"id", "b"}};
  second = reordered;
  EXPECT_EQ(failure(doc), "verified");
}

TEST_F(CatalogTest, TamperingFailsTheSignature) {
  const std::string failed = "invalid response: catalog signature verification FAILED";
  auto swapped = signed_doc();
  auto& arr = swapped["profiles"].as_array();
  std::swap(arr[0], arr[1]);
  EXPECT_EQ(failure(swapped), failed);

  auto changed = signed_doc();
  changed["catalogVersion"] = 8;
  EXPECT_EQ(failure(changed), failed);

  auto deep = signed_doc();
  // A change three levels down, inside an array of a profile, must break the signature as surely
  // as one at the top.
  deep["profiles"].as_array()[0].as_object()["tags"].as_array()[1] = "Y";
  EXPECT_EQ(failure(deep), failed);

  auto stamp = signed_doc();
  stamp["generatedAt"] = "2026-01-02T03:04:06Z";
  EXPECT_EQ(failure(stamp), failed);

  // A well-formed key of another hub: it passes the key checks and fails only at the signature.
  TestHub other(std::array<std::uint8_t, 32>{9});
  EXPECT_EQ(failure(signed_doc(), other.public_key_hex()), failed);
}

TEST_F(CatalogTest, ShapeFailuresComeFirstInOrder) {
  // The signature "x" stands in the later rows merely to get past the first check; the failure
  // comes before it is decoded. The last two rows show that a floating-point number is refused
  // even when it is whole, as 3.0 is.
  const struct {
    const char* what;
    json::value doc;
    std::string text;
  } cases[] = {
      {"array", json::array{1, 2}, "catalog envelope missing signature"},
      {"no signature", json::object{{"catalogVersion", 1}}, "catalog envelope missing signature"},
      {"null signature", json::object{{"signature", nullptr}},
       "catalog envelope missing signature"},
      {"number signature", json::object{{"signature", 5}}, "catalog envelope missing signature"},
      {"no version",
       json::object{{"signature", "x"}, {"generatedAt", "t"}, {"profiles", json::array{}}},
       "missing catalogVersion"},
      {"no generatedAt",
       json::object{{"signature", "x"}, {"catalogVersion", 1}, {"profiles", json::array{}}},
       "missing generatedAt"},
      {"no profiles", json::object{{"signature", "x"}, {"catalogVersion", 1}, {"generatedAt", "t"}},
       "missing profiles"},
      {"float in profiles",
       json::object{{"signature", "x"},
                    {"catalogVersion", 1},
                    {"generatedAt", "t"},
                    {"profiles", json::array{json::object{{"w", 1.5}}}}},
       "canonical serialization rejected a value"},
      {"version 3.0",
       json::object{{"signature", "x"},
                    {"catalogVersion", 3.0},
                    {"generatedAt", "t"},
                    {"profiles", json::array{}}},
       "canonical serialization rejected a value"},
  };
  for (const auto& c : cases) {
    // A bad key must not be looked at before these.
    EXPECT_EQ(failure(c.doc, "zz"), std::string("invalid response: ") + c.text) << c.what;
  }
}

TEST_F(CatalogTest, KeyText) {
  const std::string k = key();
  EXPECT_EQ(failure(signed_doc(), std::string(" \n\t") + k + "\n  "), "verified");
  // U+3000 and U+2028 take three bytes each in UTF-8, so trimming has to work on characters and
  // not on bytes.
  EXPECT_EQ(failure(signed_doc(), std::string("\u3000") + k + "\u2028"), "verified");
  // The development key is the test hub's default key.
  EXPECT_EQ(failure(signed_doc(), pinned_hub_key()), "verified");
  // 62 digits decode cleanly to 31 bytes and fail the length check, while 63 digits, an odd
  // number, fail in the decoder and give the other message.
  EXPECT_EQ(failure(signed_doc(), k.substr(0, 62)),
            "invalid response: hub pubkey must be 32 bytes");
  EXPECT_TRUE(
      failure(signed_doc(), k.substr(0, 63)).starts_with("invalid response: hub pubkey hex: "));
  EXPECT_TRUE(failure(signed_doc(), std::string("g") + k.substr(1))
                  .starts_with("invalid response: hub pubkey hex: "));
  // Uppercase digits decode too.
  std::string upper = k;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure(signed_doc(), upper), "verified");
}

TEST_F(CatalogTest, PinnedKeyIsHexWithLineFeed) {
  const auto k = pinned_hub_key();
  // 64 digits and the line feed.
  ASSERT_EQ(k.size(), 65u);
  EXPECT_EQ(k.back(), '\n');
  EXPECT_EQ(std::string(k.substr(0, 64)), TestHub().public_key_hex());
}

TEST_F(CatalogTest, SignatureText) {
  auto doc = signed_doc();
  const std::string sig(doc["signature"].as_string());
  // 64 bytes encode to 88 characters: 21 groups of three, then one byte left over, which gives the
  // two padding signs.
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_TRUE(sig.ends_with("=="));
  // Replaces the signature text alone, so each failure below comes from decoding it or from its
  // length.
  auto with = [&](std::string s) {
    auto d = doc;
    d["signature"] = s;
    return failure(d);
  };
  const std::string base64 = "invalid response: signature base64: ";
  EXPECT_TRUE(with(sig.substr(0, 86)).starts_with(base64));  // padding removed
  std::string url = sig;
  // '-' and '_' belong to the URL alphabet, which the standard form refuses.
  url[0] = '-';
  EXPECT_TRUE(with(url).starts_with(base64));
  url[0] = '_';
  EXPECT_TRUE(with(url).starts_with(base64));
  // White space is trimmed from the key text but not from the signature.
  EXPECT_TRUE(with(std::string(" ") + sig).starts_with(base64));
  // 48 bytes is a multiple of three, so this encodes without padding and decodes without error,
  // leaving the length check to refuse it.
  std::vector<std::uint8_t> short_sig(48, 7);
  EXPECT_EQ(with(platform::codec::base64_encode(short_sig, platform::codec::Base64Form::Standard)),
            "invalid response: signature must be 64 bytes");
}

TEST_F(CatalogTest, MemberTypesCheckedAfterTheSignature) {
  // These documents are correctly signed with the wrong types in place, so the errors can come
  // only from the checks after verification.
  EXPECT_EQ(failure(sign_members(-1, "t", json::array{})),
            "invalid response: catalogVersion not a number");
  EXPECT_EQ(failure(sign_members("7", "t", json::array{})),
            "invalid response: catalogVersion not a number");
  EXPECT_EQ(failure(sign_members(1, 5, json::array{})),
            "invalid response: generatedAt not a string");
  EXPECT_EQ(failure(sign_members(1, "t", json::object{})),
            "invalid response: profiles not an array");
  // The largest uint64 does not fit int64 and must come through unchanged.
  auto big = verify_catalog_envelope(
      sign_members(json::value(std::uint64_t{18446744073709551615u}), "t", json::array{}), key());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->catalog_version, 18446744073709551615u);
  // Version 0 and an empty list of profiles are both valid.
  auto empty = verify_catalog_envelope(sign_members(0, "t", json::array{}), key());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.empty());
}

}  // namespace
}  // namespace corvane_tracker_api
