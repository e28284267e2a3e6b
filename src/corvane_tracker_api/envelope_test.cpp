#include "corvane_tracker_api/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_tracker_api {
namespace {

using corvane_identity::installation::InstallationIdentity;

constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

InstallationIdentity identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  return InstallationIdentity::from_seed(seed);
}

std::string decode_text(std::string_view token) {
  auto bytes = platform::codec::base64_decode(token, platform::codec::Base64Form::UrlSafeNoPad);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(EnvelopeTest, TokenIsCanonicalAndVerifies) {
  const auto id = identity();
  const boost::json::object body{{"profileId", "cvp1:x"}, {"leaseId", "L"}};
  auto text = body_text(body);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"leaseId":"L","profileId":"cvp1:x"})");

  const auto e = sign_envelope(id, "POST", "/api/v1/peers/lease", *text);
  auto token = envelope_token(e);
  ASSERT_TRUE(token);
  const std::string json = decode_text(*token);
  EXPECT_EQ(json.find_first_of(" \n\t"), std::string::npos);
  const auto v = boost::json::parse(json).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bodyDigest", "installationId", "method", "nonce",
                                            "path", "signature", "ts"}));
  EXPECT_EQ(std::string(v.at("installationId").as_string()),
            corvane_identity::installation::installation_id_for(id.public_key()));
  EXPECT_EQ(v.at("method"), "POST");
  EXPECT_EQ(v.at("path"), "/api/v1/peers/lease");
  EXPECT_EQ(v.at("nonce").as_string().size(), 32u);
  EXPECT_TRUE(std::string(v.at("ts").as_string()).ends_with("Z"));
  EXPECT_EQ(std::string(v.at("bodyDigest").as_string()),
            std::string("sha256:") +
                std::string(platform::codec::hex_encode(platform::crypto::sha256(*text))));

  const std::string sig_text(v.at("signature").as_string());
  EXPECT_EQ(sig_text.size(), 88u);
  auto sig = platform::codec::base64_decode(sig_text, platform::codec::Base64Form::Standard);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(id.public_key());
  ASSERT_TRUE(key);
  const auto payload = corvane_identity::envelope::payload_canonical_json(
      e.installationId, e.method, e.path, e.ts, e.nonce, e.bodyDigest);
  EXPECT_TRUE(key->verify(payload, *sig));
  auto other = payload;
  other.back() ^= 1;
  EXPECT_FALSE(key->verify(other, *sig));
}

TEST(EnvelopeTest, GetInAnyCaseSignsTheEmptyBody) {
  for (std::string_view m : {"GET", "get", "Get", "gEt"}) EXPECT_TRUE(signs_empty_body(m)) << m;
  for (std::string_view m : {"POST", "GETS", "GE", "", "PUT"})
    EXPECT_FALSE(signs_empty_body(m)) << m;
  const auto e = sign_envelope(identity(), "get", "/api/v1/peers", "");
  EXPECT_EQ(e.bodyDigest, kEmptyDigest);
  EXPECT_EQ(e.method, "get");
}

TEST(EnvelopeTest, FreshNonceEachTime) {
  const auto a = sign_envelope(identity(), "GET", "/api/v1/peers", "");
  const auto b = sign_envelope(identity(), "GET", "/api/v1/peers", "");
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.signature, b.signature);
}

TEST(EnvelopeTest, BodyTextSortsNestedMembersAndKeepsFloats) {
  auto text = body_text(boost::json::parse(R"({"b":{"y":1,"x":[2.5,{"d":0,"c":1}]},"a":null})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":null,"b":{"x":[2.5,{"c":1,"d":0}],"y":1}})");
}

}  // namespace
}  // namespace corvane_tracker_api
