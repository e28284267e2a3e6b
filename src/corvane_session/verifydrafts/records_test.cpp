// The signed round records: strict readers, the signing preimage, signatures and their checks,
// and the two predicates on forms and pairings.

#include "corvane_session/verifydrafts/records.hpp"

#include <gtest/gtest.h>

#include "corvane_session/test_support.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "platform/codec/base64.hpp"

namespace corvane_session::verifydrafts {
namespace {

using namespace corvane_session::testing;
using negotiation::Backend;
using negotiation::Preset;

// A round trip proves the baseline frame good first; the refused frames below, apart from the
// non-objects and the empty object, are that frame with its keys or one value changed.
TEST(StrictReaders, RequestNeedsExactlyItsThirteenKeys) {
  const auto req = request(1, 1, std::string(GENESIS_PREFIX_HASH), {5, 6, 7});
  const auto good = req.to_json();
  EXPECT_EQ(VerifyDrafts::parse(good), req);

  using K = VerifyDraftsParseError::Kind;
  // The detail is empty for the kinds that carry none, and otherwise is the key name or the
  // reader's message.
  struct Case {
    const char* what;
    boost::json::value frame;
    K kind;
    std::string detail;
  };
  // Erases from a copy, so the good frame stays whole for the next case.
  auto without = [&](std::initializer_list<std::string_view> keys) {
    auto o = good;
    for (auto k : keys) o.erase(k);
    return boost::json::value(o);
  };
  // Replaces the value under a key the frame already has. The key set stays right, so a refusal
  // must come from reading the value or from the window rule.
  auto with = [&](std::string_view key, boost::json::value v) {
    auto o = good;
    o[key] = std::move(v);
    return boost::json::value(o);
  };
  // "zeta" goes in before "alpha", so a reader that reported the first unknown key it met would
  // name the wrong one.
  auto extra = good;
  extra["zeta"] = 1;
  extra["alpha"] = 1;
  // The keys "nonce" and "seq" are erased together, and "seq" is expected because it is declared
  // third and "nonce" tenth. 4294967296 is 2^32, one more than a 32-bit unsigned field holds. The
  // value 1.0 is whole yet still refused, since an integer field does not take a floating-point
  // value.
  const Case cases[] = {
      {"array", boost::json::array{}, K::NotObject, ""},
      {"string", "x", K::NotObject, ""},
      {"empty object", boost::json::object{}, K::MissingKey, "session_id"},
      {"no seq, no nonce", without({"nonce", "seq"}), K::MissingKey, "seq"},
      {"no signature", without({"signature"}), K::MissingKey, "signature"},
      {"unknown keys", extra, K::UnknownKey, "alpha"},
      {"seq 1.0", with("seq", 1.0), K::Malformed,
       "invalid type: floating point `1.0`, expected u64"},
      {"deadline too big", with("deadline_ms", 4294967296ULL), K::Malformed,
       "invalid value: integer `4294967296`, expected u32"},
      {"token too big", with("window_tokens", boost::json::array{1, 4294967296ULL}), K::Malformed,
       "invalid value: integer `4294967296`, expected u32"},
      {"window not a list", with("window_tokens", "1,2"), K::Malformed,
       "invalid type: string \"1,2\", expected a sequence"},
      {"sender null", with("sender", nullptr), K::Malformed,
       "invalid type: null, expected a string"},
      {"empty window", with("window_tokens", boost::json::array{}), K::EmptyWindow, ""},
  };
  for (const auto& c : cases) {
    auto r = VerifyDrafts::parse(c.frame);
    // Must stop the test here on an unexpected success, because calling error() on a result that
    // holds a value is undefined.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().detail(), c.detail) << c.what;
  }
}

// An optional member of the result may be null, but its key may not be left out.
TEST(StrictReaders, ResultNeedsItsNullableKeysPresent) {
  const auto req = request(1, 1, std::string(GENESIS_PREFIX_HASH), {5, 6, 7});
  const auto res = answer(req, 1, 3, std::nullopt);
  EXPECT_EQ(VerifyDraftsResult::parse(res.to_json()), res);
  auto o = res.to_json();
  // The value erased here was null, so the failure shows that absence and null are told apart.
  o.erase("correction");
  auto r = VerifyDraftsResult::parse(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            VerifyDraftsParseError::make<VerifyDraftsParseError::Kind::MissingKey>("correction"));
  o = res.to_json();
  // A negative number is a type error for this unsigned member and is not taken as "none".
  o["divergence_point"] = -1;
  EXPECT_EQ(VerifyDraftsResult::parse(o).error().kind(), VerifyDraftsParseError::Kind::Malformed);
}

TEST(Signing, PreimageIsCanonicalWithoutTheSignature) {
  const auto req = request(1, 1, std::string(GENESIS_PREFIX_HASH), {5, 6, 7});
  const auto res = answer(req, 1, 3, std::nullopt);
  auto bytes = signing_preimage(res);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // The missing correction is signed as an explicit null, so signer and checker must both write it
  // that way.
  EXPECT_NE(text.find(R"("correction":null)"), std::string::npos) << text;
  // Searches for the bare word, so a leftover key would be caught even with an empty value.
  EXPECT_EQ(text.find("signature"), std::string::npos) << text;
  // The written record less its "signature" member, in canonical form.
  auto o = res.to_json();
  o.erase("signature");
  EXPECT_EQ(text, text_of(o));

  // A 64-byte signature is 21 groups of three bytes and one byte over. That makes 22 groups of
  // four characters, 88 in all, the last ending in two padding signs.
  EXPECT_EQ(req.signature.size(), 88U);
  EXPECT_TRUE(req.signature.ends_with("=="));
  EXPECT_TRUE(verify_verify_drafts_signature(req, proposer().verifying));
  EXPECT_TRUE(verify_verify_drafts_result_signature(res, verifier().verifying));
}

// The check compares the sender with the key first, then decodes the base64, then counts the
// bytes, and verifies the signature last. Cases that break two things at once pin this order.
TEST(Signing, ChecksFailInOrderWithTheirTexts) {
  const auto good = request(1, 1, std::string(GENESIS_PREFIX_HASH), {5, 6, 7});
  using K = SignatureCheckError::Kind;
  // 63 bytes divide evenly into 21 groups, giving 84 characters with no padding. The text is valid
  // base64, so the length check is what has to refuse it.
  const auto sixty_three = platform::codec::base64_encode(std::vector<std::uint8_t>(63, 1),
                                                          platform::codec::Base64Form::Standard);
  struct Case {
    const char* what;
    std::function<void(VerifyDrafts&)> change;
    // A pointer, so that a case can be checked against a different key while the record stays
    // untouched.
    const platform::crypto::Ed25519VerifyingKey* key;
    K kind;
    std::string text;
  };
  const auto* p = &proposer().verifying;
  // Cutting to 86 characters removes exactly the two padding signs and leaves the data characters
  // intact. The deadline case keeps a well-formed signature and changes a signed value, so it gets
  // as far as the signature verification.
  const Case cases[] = {
      {"unpadded", [](VerifyDrafts& r) { r.signature.resize(86); }, p, K::NotBase64,
       "verify_drafts signature is not valid base64"},
      {"63 bytes", [&](VerifyDrafts& r) { r.signature = sixty_three; }, p, K::NotSixtyFourBytes,
       "verify_drafts signature is not 64 bytes"},
      {"white space", [](VerifyDrafts& r) { r.signature.insert(10, " "); }, p, K::NotBase64,
       "verify_drafts signature is not valid base64"},
      {"URL-safe alphabet", [](VerifyDrafts& r) { r.signature[0] = '-'; }, p, K::NotBase64,
       "verify_drafts signature is not valid base64"},
      {"extra padding", [](VerifyDrafts& r) { r.signature += "=="; }, p, K::NotBase64,
       "verify_drafts signature is not valid base64"},
      {"deadline changed", [](VerifyDrafts& r) { r.deadline_ms += 1; }, p, K::Bad, "bad_signature"},
      {"another installation signs as itself",
       [](VerifyDrafts& r) {
         // The sender is changed before signing again, so the signature covers the new sender. The
         // record is consistent in itself, and what fails is the match with the session's key.
         r.sender = stranger().installation_id;
         resign(r, stranger());
       },
       p, K::SenderMismatch, "verify_drafts sender is not the authenticated session key"},
      {"another installation's garbage before any base64",
       [](VerifyDrafts& r) {
         // The signature is not base64 either, so this result shows that the sender is compared
         // before any decoding.
         r.sender = stranger().installation_id;
         r.signature = "%%%";
       },
       p, K::SenderMismatch, "verify_drafts sender is not the authenticated session key"},
      {"checked with another key", [](VerifyDrafts&) {}, &stranger().verifying, K::SenderMismatch,
       "verify_drafts sender is not the authenticated session key"},
      {"signed by another key under the right sender",
       [](VerifyDrafts& r) { r.signature = *sign_verify_drafts(r, stranger().signing); }, p, K::Bad,
       "bad_signature"},
  };
  for (const auto& c : cases) {
    // Starts again from the good record, so that one case's change cannot leak into the next.
    auto r = good;
    c.change(r);
    auto v = verify_verify_drafts_signature(r, *c.key);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().kind(), c.kind) << c.what;
    EXPECT_EQ(v.error().to_string(), c.text) << c.what;
  }
}

// The signature is checked over bytes rebuilt from the parsed record, not over the text received,
// so the sender's member order has no effect.
TEST(Signing, KeyOrderOfTheFrameTextDoesNotMatter) {
  const auto req = request(4, 2, std::string(GENESIS_PREFIX_HASH), {9});
  // The same members in declared, not byte, order.
  std::string text = "{";
  const char* keys[] = {"session_id",
                        "protocol_version",
                        "seq",
                        "round",
                        "profile_id",
                        "parent_prefix_hash",
                        "generation_params_hash",
                        "window_tokens",
                        "proposer_id",
                        "nonce",
                        "deadline_ms",
                        "sender",
                        "signature"};
  const auto o = req.to_json();
  for (const char* k : keys) {
    // The text holds just the opening brace, size 1, before the first member, so no comma is
    // written there.
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(k) + "\":" + text_of(o.at(k));
  }
  text += "}";
  auto back = VerifyDrafts::parse(value_of(text));
  ASSERT_TRUE(back);
  EXPECT_TRUE(verify_verify_drafts_signature(*back, proposer().verifying));
  // A repeated key: the frame parser keeps its last occurrence, which is the one signed.
  auto repeated = VerifyDrafts::parse(value_of(R"({"deadline_ms":1,)" + text.substr(1)));
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(verify_verify_drafts_signature(*repeated, proposer().verifying));
}

// Signing through the installation identity and through the bare key must agree, as both start
// from the same seed and Ed25519 signatures are deterministic.
TEST(Signing, PinCarrierSignedWithTheInstallationKey) {
  negotiation::WirePinCarrier c;
  c.session_id = kSessionId;
  c.protocol_version = std::string(PROTOCOL_VERSION);
  c.seq = 1;
  c.profile_id = kProfileId;
  c.generation_params_hash = params_hash();
  c.prompt_tokens = {1};
  // Derived from the prompt tokens, so it has to come after they are set.
  c.pin_commitment = negotiation::pin_commitment_of(c.prompt_tokens);
  c.nonce = nonce_of(1);
  c.deadline_ms = 1;
  const auto identity = corvane_identity::installation::InstallationIdentity::from_seed(
      std::span<const std::uint8_t, 32>(proposer().signing.seed()));
  c.sender = proposer().installation_id;
  // Signed last, once the other members have their final values; a later change to a signed member
  // invalidates it.
  c.signature = *sign_pin_carrier(c, identity);
  EXPECT_EQ(c.signature, *sign_pin_carrier(c, proposer().signing));
  EXPECT_TRUE(verify_pin_carrier_signature(c, proposer().verifying));
  // The commitment and signature are left as they were, and the error reported is the signature's.
  c.prompt_tokens = {2};
  EXPECT_EQ(verify_pin_carrier_signature(c, proposer().verifying).error().to_string(),
            "bad_signature");
  // The tokens are still the altered ones, so two things are now wrong; the sender text shows
  // which check comes first.
  c.sender = "x";
  EXPECT_EQ(verify_pin_carrier_signature(c, proposer().verifying).error().to_string(),
            "pin_carrier sender is not the authenticated session key");
}

TEST(BadInput, DeepOrLargeValuesGiveReaderErrors) {
  // As deep as the frame parser lets through.
  std::string deep = std::string(120, '[') + std::string(120, ']');
  auto o = request(1, 1, std::string(GENESIS_PREFIX_HASH), {1}).to_json();
  // A string is expected, so the reader refuses at the outermost array and the message does not
  // mention the depth.
  o["nonce"] = value_of(deep);
  auto r = VerifyDrafts::parse(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "malformed verify-drafts frame: invalid type: sequence, expected a string");
  o = request(1, 1, std::string(GENESIS_PREFIX_HASH), {1}).to_json();
  // The window itself is a list, so the error comes from its second element and names the element
  // type, u32.
  o["window_tokens"] = value_of("[1,[2]]");
  EXPECT_EQ(VerifyDrafts::parse(o).error().detail(), "invalid type: sequence, expected u32");
  o["window_tokens"] = value_of("[1,2.5]");
  EXPECT_EQ(VerifyDrafts::parse(o).error().detail(),
            "invalid type: floating point `2.5`, expected u32");

  // Passed over unread by a lenient record, refused by a strict one.
  auto offer = value_of(R"({"session_id":"s","protocol_version":"p","preset":"fast",)"
                        R"("budget":{"max_endpoints":1,"max_endpoint_seconds":1,)"
                        R"("max_output_tokens":1},"verifier_backend":"cpu","profile_id":"x",)"
                        R"("generation_params_hash":"y","deep":)" +
                        deep + "}");
  // The same deep value sits under a key the offer does not have, and the read still succeeds.
  EXPECT_TRUE(negotiation::SessionOffer::from_json(offer));
  auto lease = value_of(R"({"lease":"x","deep":)" + deep + "}");
  // The lease reader refuses the key by name, listing the one it knows.
  EXPECT_EQ(negotiation::WireSessionLease::from_json(lease).error().to_string(),
            "unknown field `deep`, expected `lease`");
  // Deeper than that never becomes a value.
  EXPECT_FALSE(platform::json::parse(std::string(100000, '[')));
}

TEST(Forms, ProfileIdIsLowercaseHexAfterItsPrefix) {
  // The length and prefix are right, so the upper-case digits are the sole reason for refusal. The
  // 63 and 65 digit cases sit one either side of the accepted length.
  std::string upper_hex = "cvp1:" + std::string(64, 'A');
  const std::pair<std::string, bool> cases[] = {
      {kProfileId, true},
      {"CVP1:" + std::string(64, 'a'), false},
      {upper_hex, false},
      {"cvp1:" + std::string(63, 'a'), false},
      {"cvp1:" + std::string(65, 'a'), false},
      {"cvp2:" + std::string(64, 'a'), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_profile_id_form(text), expected) << text;
}

TEST(Forms, EligibleBatchVerifierEchoesAndStaysWithinTheOffer) {
  const negotiation::SessionOffer offer{kSessionId,       std::string(PROTOCOL_VERSION),
                                        Preset::verified, {8, 120, 4096},
                                        Backend::cpu,     kProfileId,
                                        params_hash()};
  // Grants exactly what the offer asks and a window of 32, so the baseline itself tests that the
  // upper limits are inclusive.
  const negotiation::SessionAccept accept{kSessionId,
                                          std::string(PROTOCOL_VERSION),
                                          Preset::verified,
                                          {8, 120, 4096},
                                          {Backend::cpu, true, 32}};
  // Must hold before the table means anything: a refused case then fails because of its own single
  // change.
  EXPECT_TRUE(eligible_batch_verifier(offer, accept));
  struct Case {
    const char* what;
    std::function<void(negotiation::SessionAccept&)> change;
    bool eligible;
  };
  // The refused budgets exceed the offer by one: 9 against 8, 121 against 120, 4097 against 4096.
  // Windows 0 and 33 lie just outside the range, while the first case takes its lower end, 1, with
  // a smaller grant.
  const Case cases[] = {
      {"smaller grant, window 1",
       [](auto& a) {
         a.budget = {1, 1, 1};
         a.engine.batch_window_max = 1;
       },
       true},
      {"other session", [](auto& a) { a.session_id += "x"; }, false},
      {"other protocol", [](auto& a) { a.protocol_version = "v0"; }, false},
      {"other preset", [](auto& a) { a.preset = Preset::fast; }, false},
      {"window 0", [](auto& a) { a.engine.batch_window_max = 0; }, false},
      {"window 33", [](auto& a) { a.engine.batch_window_max = 33; }, false},
      {"9 endpoints of 8", [](auto& a) { a.budget.max_endpoints = 9; }, false},
      {"more seconds", [](auto& a) { a.budget.max_endpoint_seconds = 121; }, false},
      {"more tokens", [](auto& a) { a.budget.max_output_tokens = 4097; }, false},
      {"no batch verify", [](auto& a) { a.engine.batch_verify = false; }, false},
      {"vulkan for cpu", [](auto& a) { a.engine.backend = Backend::vulkan; }, false},
  };
  for (const auto& c : cases) {
    // Changes a copy, since the cases share one baseline accept.
    auto a = accept;
    c.change(a);
    EXPECT_EQ(eligible_batch_verifier(offer, a), c.eligible) << c.what;
  }
}

}  // namespace
}  // namespace corvane_session::verifydrafts
