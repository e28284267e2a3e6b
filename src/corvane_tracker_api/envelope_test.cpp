/*
 * Checks the envelope functions against fixed digests, a real Ed25519 verification and the general
 * canonical JSON writer. The helpers build one identity from a constant seed, so envelopes made
 * through `fresh` differ only in their inputs, nonce and time. One test fills its envelopes by
 * hand and calls `sign` directly, which makes the signed bytes reproducible.
 */
#include "corvane_tracker_api/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "corvane_identity/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_tracker_api {
namespace {

using corvane_identity::installation::InstallationIdentity;

// The SHA-256 of zero bytes, with the digest prefix.
constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

InstallationIdentity identity() {
  // A constant seed gives the same key pair on each call, so separately built identities agree.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  return InstallationIdentity::from_seed(seed);
}

std::string id_of(const InstallationIdentity& id) {
  return corvane_identity::installation::installation_id_for(id.public_key());
}

corvane_identity::envelope::SignedEnvelope fresh(std::string_view method, std::string_view path,
                                                 std::string_view body) {
  const auto id = identity();
  return sign_envelope(id, id_of(id), method, path, body);
}

std::string decode_text(std::string_view token) {
  auto bytes = platform::codec::base64_decode(token, platform::codec::Base64Form::UrlSafeNoPad);
  EXPECT_TRUE(bytes);
  // A failed decode is recorded above, then yields an empty string, so the missing result is never
  // dereferenced.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(EnvelopeTest, TokenIsCanonicalAndVerifies) {
  const auto id = identity();
  // The members are given out of name order on purpose; the expected text has them swapped.
  const boost::json::object body{{"profileId", "cvp1:x"}, {"leaseId", "L"}};
  auto text = body_text(body);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"leaseId":"L","profileId":"cvp1:x"})");

  const auto e = sign_envelope(id, id_of(id), "POST", "/api/v1/peers/lease", *text);
  const std::string json = decode_text(envelope_token(e));
  // None of the values put in holds a space, so whitespace found here could only come from the
  // writer.
  EXPECT_EQ(json.find_first_of(" \n\t"), std::string::npos);
  const auto v = boost::json::parse(json).as_object();
  // The parsed object keeps the members in the order of the text, so this list shows the order in
  // which they were written: "signature" falls between "path" and "ts".
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bodyDigest", "installationId", "method", "nonce",
                                            "path", "signature", "ts"}));
  EXPECT_EQ(std::string(v.at("installationId").as_string()),
            corvane_identity::installation::installation_id_for(id.public_key()));
  EXPECT_EQ(v.at("method"), "POST");
  EXPECT_EQ(v.at("path"), "/api/v1/peers/lease");
  // 16 nonce bytes at two hex digits each.
  EXPECT_EQ(v.at("nonce").as_string().size(), 32u);
  EXPECT_TRUE(std::string(v.at("ts").as_string()).ends_with("Z"));
  EXPECT_EQ(std::string(v.at("bodyDigest").as_string()),
            std::string("sha256:") +
                std::string(platform::codec::hex_encode(platform::crypto::sha256(*text))));

  const std::string sig_text(v.at("signature").as_string());
  // A 64-byte signature takes 22 groups of up to three bytes, and 22 * 4 = 88 characters with
  // padding.
  EXPECT_EQ(sig_text.size(), 88u);
  auto sig = platform::codec::base64_decode(sig_text, platform::codec::Base64Form::Standard);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(id.public_key());
  ASSERT_TRUE(key);
  // The payload is rebuilt from the six unsigned members, and the key comes from the public half
  // alone, as a verifier would do it.
  const auto payload = corvane_identity::envelope::payload_canonical_json(
      e.installationId, e.method, e.path, e.ts, e.nonce, e.bodyDigest);
  EXPECT_TRUE(key->verify(payload, *sig));
  auto other = payload;
  // Flips the lowest bit of the closing brace, turning '}' into '|': a change of one bit must
  // break the signature.
  other.back() ^= 1;
  EXPECT_FALSE(key->verify(other, *sig));
}

TEST(EnvelopeTest, GetInAnyCaseSignsTheEmptyBody) {
  for (std::string_view m : {"GET", "get", "Get", "gEt"}) EXPECT_TRUE(signs_empty_body(m)) << m;
  // "GETS" and "GE" fail on length, while "PUT" has the right length and fails on its letters.
  for (std::string_view m : {"POST", "GETS", "GE", "", "PUT"})
    EXPECT_FALSE(signs_empty_body(m)) << m;
  const auto e = fresh("get", "/api/v1/peers", "");
  EXPECT_EQ(e.bodyDigest, kEmptyDigest);
  // The method is signed as given; it is not raised to upper case.
  EXPECT_EQ(e.method, "get");
}

// Both calls have equal inputs and may fall on the same timestamp, so the nonce is what must set
// them apart. Since it is part of the signed payload, the signatures differ too.
TEST(EnvelopeTest, FreshNonceEachTime) {
  const auto a = fresh("GET", "/api/v1/peers", "");
  const auto b = fresh("GET", "/api/v1/peers", "");
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.signature, b.signature);
}

// The envelope is written without a JSON tree; its bytes must still be those of the canonical
// writer over the JSON objects, escapes included, and the signature that of those bytes.
TEST(EnvelopeTest, TokenAndSignatureAreThoseOfTheCanonicalObjects) {
  const auto id = identity();
  struct Case {
    std::string_view method, path, ts, nonce, body;
  };
  // The second path mixes a quote, a backslash, a newline, a control byte, DEL and a two-byte
  // UTF-8 letter. The slash before its last 'e' ends the hex escape, which would otherwise take in
  // that letter. The third case has empty members.
  const Case cases[] = {
      {"GET", "/api/v1/peers", "2026-01-01T00:00:00Z", "00112233445566778899aabbccddeeff", ""},
      {"POST", "/api/v1/a\"b\\c\nd\x01\x7f\xc3\xa9/e", "2026-01-01T00:00:00.5Z", "ff", "{}"},
      {"", "", "", "", "null"},
  };
  for (const auto& c : cases) {
    // The initializers follow the member order of the struct. The last one presets the signature
    // with text that must not reach the signed bytes.
    corvane_identity::envelope::SignedEnvelope e{
        id_of(id),         std::string(c.method), std::string(c.path),
        std::string(c.ts), std::string(c.nonce),  body_digest(c.body),
        "ignored"};
    const auto signed_e = sign(id, e);

    // Holds the same six values as a JSON tree, without the preset signature, to serve as the
    // reference for the payload.
    boost::json::object payload{{"installationId", e.installationId},
                                {"method", e.method},
                                {"path", e.path},
                                {"ts", e.ts},
                                {"nonce", e.nonce},
                                {"bodyDigest", e.bodyDigest}};
    const auto payload_bytes = corvane_identity::canonical::canonical_json(payload).value();
    EXPECT_EQ(signed_e.signature,
              platform::codec::base64_encode(id.sign(payload_bytes),
                                             platform::codec::Base64Form::Standard))
        << c.path;
    // Adding the seventh member turns the payload object into the full envelope, the reference for
    // the token.
    payload["signature"] = signed_e.signature;
    const auto token_bytes = corvane_identity::canonical::canonical_json(payload).value();
    EXPECT_EQ(envelope_token(signed_e), platform::codec::base64_encode(
                                            token_bytes, platform::codec::Base64Form::UrlSafeNoPad))
        << c.path;
    // Ed25519 is deterministic: the same texts give the same token.
    EXPECT_EQ(envelope_token(sign(id, e)), envelope_token(signed_e));
  }
  EXPECT_EQ(body_digest(""), kEmptyDigest);
  // Two bytes are a body like any other: "{}" does not share the digest of the empty body.
  EXPECT_EQ(body_digest("{}"),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(EnvelopeTest, BodyTextSortsNestedMembersAndKeepsFloats) {
  // Objects are sorted at each depth, also inside an array, but array elements stay in place: 2.5
  // remains ahead of the object whose "c" and "d" swap.
  auto text = body_text(boost::json::parse(R"({"b":{"y":1,"x":[2.5,{"d":0,"c":1}]},"a":null})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":null,"b":{"x":[2.5,{"c":1,"d":0}],"y":1}})");
}

}  // namespace
}  // namespace corvane_tracker_api
