/*
 * Holds the two hand-written envelope forms to exact bytes, first against literal texts and then
 * against the generic canonical writer run over the object that value_from builds. Because the
 * envelope code writes its members itself, these comparisons are what catches a wrong member order
 * or a differing escape. One test also signs the payload with a fresh installation key and
 * verifies it, and the last one checks the identity's wrapper around the canonical writer.
 */
#include "corvane_identity/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "corvane_identity/canonical.hpp"
#include "corvane_identity/installation.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_identity::envelope {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The quote in the id becomes \" and the backslash in the digest becomes two, while the slashes in
// the path stay as they are.
TEST(PayloadCanonicalJson, MembersSortedNoWhitespaceStandardEscaping) {
  const auto bytes =
      payload_canonical_json("inst\"id", "POST", "/api/v1/peers/lookup", "2023-11-14T22:13:20.5Z",
                             "00112233445566778899aabbccddeeff", "sha256:ab\\cd");
  EXPECT_EQ(text_of(bytes),
            "{\"bodyDigest\":\"sha256:ab\\\\cd\",\"installationId\":\"inst\\\"id\",\"method\":"
            "\"POST\",\"nonce\":\"00112233445566778899aabbccddeeff\",\"path\":\"/api/v1/peers/"
            "lookup\",\"ts\":\"2023-11-14T22:13:20.5Z\"}");
}

TEST(PayloadCanonicalJson, TakesTextsUnchanged) {
  const auto bytes = payload_canonical_json("", "get", "/a\nb", "", "", "\xc3\xa9\x01");
  EXPECT_EQ(text_of(bytes),
            "{\"bodyDigest\":\"\xc3\xa9\\u0001\",\"installationId\":\"\",\"method\":\"get\","
            "\"nonce\":\"\",\"path\":\"/a\\nb\",\"ts\":\"\"}");
}

TEST(SignedEnvelope, WritesSevenMembersInDeclaredOrderAndItsSignatureVerifies) {
  const auto identity = installation::InstallationIdentity::generate();
  SignedEnvelope envelope{installation::installation_id_for(identity.public_key()),
                          "POST",
                          "/api/v1/lease",
                          "2023-11-14T22:13:20Z",
                          "0123456789abcdef0123456789abcdef",
                          "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          ""};
  const auto payload =
      payload_canonical_json(envelope.installationId, envelope.method, envelope.path, envelope.ts,
                             envelope.nonce, envelope.bodyDigest);
  const auto signature = identity.sign(payload);
  // The payload takes no signature argument, so filling this field after signing cannot change the
  // signed bytes.
  envelope.signature = "sig";

  const boost::json::value json = boost::json::value_from(envelope);
  const auto& object = json.as_object();
  // Boost.JSON objects iterate in insertion order, so this list shows the order in which
  // tag_invoke added the members.
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installationId", "method", "path", "ts", "nonce",
                                            "bodyDigest", "signature"}));
  EXPECT_EQ(object.at("signature").as_string(), "sig");

  // The payload bytes are the canonical form of the envelope without its signature.
  boost::json::object unsigned_part = object;
  unsigned_part.erase("signature");
  EXPECT_EQ(canonical::canonical_json(unsigned_part).value(), payload);
  const auto verifier =
      platform::crypto::Ed25519VerifyingKey::from_bytes(identity.public_key()).value();
  EXPECT_TRUE(verifier.verify(payload, signature));
}

TEST(SignedEnvelope, CanonicalFormIsTheCanonicalWritersOfTheObject) {
  // The second case mixes a quote, a newline, a backslash, the control byte 01, DEL and a two-byte
  // character; the third leaves all seven texts empty.
  const SignedEnvelope cases[] = {
      {"id", "GET", "/api/v1/peers", "2023-11-14T22:13:20Z", "00ff", "sha256:e3", "c2ln=="},
      {"i\"d", "get", "/a\nb\\c\x01\x7f", "", "", "\xc3\xa9", "s/+="},
      {},
  };
  for (const auto& envelope : cases) {
    const auto generic = canonical::canonical_json(boost::json::value_from(envelope)).value();
    EXPECT_EQ(canonical_json(envelope), text_of(generic)) << envelope.path;
  }
  EXPECT_EQ(canonical_json(cases[0]),
            R"({"bodyDigest":"sha256:e3","installationId":"id","method":"GET","nonce":"00ff",)"
            R"("path":"/api/v1/peers","signature":"c2ln==","ts":"2023-11-14T22:13:20Z"})");
}

TEST(CanonicalWrapper, SameBytesOrAFailureWithoutDetail) {
  // Member names sort by byte value, so "A" (0x41) comes before "a" (0x61) and "b"; the array
  // keeps its own order.
  const boost::json::value value = boost::json::parse(R"({"b":1,"A":[true,null],"a":-2})");
  EXPECT_EQ(text_of(canonical::canonical_json(value).value()), R"({"A":[true,null],"a":-2,"b":1})");
  // 1.0 is parsed as a double, which the writer refuses even though its value is whole and it sits
  // two levels down.
  const boost::json::value with_float = boost::json::parse(R"({"x":[{"y":1.0}]})");
  EXPECT_EQ(canonical::canonical_json(with_float).error(),
            canonical::CanonicalFailed::make<canonical::CanonicalFailed::Kind::Refused>());
}

}  // namespace
}  // namespace corvane_identity::envelope
