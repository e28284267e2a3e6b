/*
 * Exercises the lease reader and verifier from both ends: a test hub builds and signs wire text,
 * from_wire splits and decodes it, and verify checks the result against a key and a given time.
 * The signature covers a form rebuilt from the parsed fields, not the received bytes, so many
 * tests compare what the reader accepts with what signed_payload writes. Parsing and verifying are
 * separate steps: malformed text fails in the first, while a wrong signature, bad dates or a bad
 * profile id fail in the second. Table tests pin exact messages, and seeded random runs cover
 * round trips and damage.
 */
#include "corvane_eligibility/lease.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <random>
#include <set>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "platform/codec/base64.hpp"
#include "platform/json/write.hpp"

namespace corvane_eligibility::lease {
namespace {

using platform::codec::Base64Form;
using testsupport::TestHub;

// The sample lease is issued at this instant and expires at 12:05:00Z, so verifying at kNow leaves
// five minutes to spare.
constexpr std::string_view kNow = "2025-03-01T12:00:00Z";

// Returns a view, not a copy, so the text must outlive the span. Passing a temporary string is
// fine inside one call expression, because the temporary lives until that full expression ends.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// A wire lease over a payload JSON text of our own, signed over what the reader will rebuild.
std::string wire_for(const TestHub& hub, std::string_view payload_json) {
  // The text is read first because the signature has to cover the rebuilt payload. Signing the raw
  // text would fail for arrays, extra members or a different member order.
  auto parsed = read_lease_json(payload_json);
  // Text that can't be read has no rebuilt form to sign. A 64-byte filler keeps the signature
  // segment decodable, so from_wire gets as far as the JSON step and reports the error under test.
  const std::vector<std::uint8_t> sig =
      parsed ? hub.sign(parsed->signed_payload()) : std::vector<std::uint8_t>(64, 0);
  return TestHub::lease_wire(bytes_of(payload_json), sig);
}

// A wire text that parses against expectation yields a marker rather than an access to a missing
// error, so the table comparison fails with a readable difference.
std::string error_text(std::string_view wire) {
  auto r = EligibilityLease::from_wire(wire);
  return r ? std::string("<parsed>") : r.error().to_string();
}

class LeaseTest : public ::testing::Test {
 protected:
  TestHub hub;
  // The fixture is built anew for each test, so a test may change the sample without affecting the
  // others.
  EligibilityLease sample = TestHub::sample_lease(kNow);

  // Replaces the member if the key exists and appends it otherwise, so one helper produces both
  // wrong values and unknown members. It starts from the sample as it is at the time of the call.
  std::string payload_with(std::string_view key, boost::json::value v) const {
    auto o = TestHub::lease_json(sample);
    o[key] = std::move(v);
    return boost::json::serialize(o);
  }
  std::string payload_without(std::string_view key) const {
    auto o = TestHub::lease_json(sample);
    o.erase(key);
    return boost::json::serialize(o);
  }
};

TEST_F(LeaseTest, IssuedLeaseParsesAndVerifies) {
  // A weight other than the default 1 makes queue_weight part of the signed bytes, so this round
  // trip covers that member too.
  sample.queue_weight = 3;
  const std::string wire = hub.issue_lease(sample);
  auto lease = EligibilityLease::from_wire(wire);
  ASSERT_TRUE(lease) << lease.error().to_string();
  // Ed25519 signing is deterministic, so signing the same payload again gives the very signature
  // that the wire carries and the whole lease can be compared for equality.
  const auto sig = hub.sign(sample.signed_payload());
  EligibilityLease expected = sample;
  // The wire uses the URL-safe alphabet, but the parsed lease holds its signature in the standard
  // one, so the expected value has to be encoded that way.
  expected.issuer_signature = platform::codec::base64_encode(sig, Base64Form::Standard);
  EXPECT_EQ(*lease, expected);
  EXPECT_TRUE(lease->verify(hub.verifying_key(), kNow));
  // The same lease does not verify under another hub key.
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  EXPECT_EQ(lease->verify(TestHub(other).verifying_key(), kNow).error(),
            LeaseError::make<LeaseError::Kind::SignatureInvalid>());
}

// Pins the exact signed bytes: keys sorted, no spaces, queue_weight left out at its default of 1
// and no issuer_signature. Any change to this text would invalidate signatures made over the old
// form.
TEST_F(LeaseTest, SignedPayloadIsTheCanonicalFormWithoutDefaultWeight) {
  EXPECT_EQ(
      text_of(sample.signed_payload()),
      R"({"audit_epoch":7,"can_consume":true,"can_host":true,"challenge_id":"challenge-1",)"
      R"("expires_at":"2025-03-01T12:05:00Z",)"
      R"("installation_id":"8eU1GnrdyXfTHMy7ycRZkExyEbR5WvDBKFMaQCEkjt8d",)"
      R"("issued_at":"2025-03-01T12:00:00Z","lease_expires_at":"2025-03-01T12:05:00Z",)"
      R"("model_profile_id":"cvp1:)" +
          std::string(64, 'a') +
          R"(","nonce":"nonce-1","peer_id":"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo",)"
          R"("slots":2,"verified_capacity":"gpu_mid"})");
  // Zero is not the default, so it must be written. Dropping it would let a reader restore 1, and
  // two different leases would share one signature. Sorting places it between peer_id and slots.
  sample.queue_weight = 0;
  EXPECT_NE(
      text_of(sample.signed_payload())
          .find(
              R"("peer_id":"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo","queue_weight":0,"slots":2)"),
      std::string::npos);
}

TEST_F(LeaseTest, AHubThatSignsTheDefaultWeightIsRefused) {
  // Payload without the member and payload with "queue_weight":1 read the same.
  const auto a = read_lease_json(payload_without("queue_weight"));
  const auto b = read_lease_json(payload_with("queue_weight", 1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->queue_weight, 1);
  EXPECT_EQ(*a, *b);
  // A signature over a form that includes the default weight fails.
  auto o = TestHub::lease_json(sample);
  // Sorted keys make the text differ from the real signed form only by the extra queue_weight
  // member, so the failure below can be put down to that member alone.
  platform::json::WriteOptions sorted;
  sorted.order = platform::json::KeyOrder::sorted;
  const std::string with_weight = platform::json::to_text(o, sorted).value();
  ASSERT_NE(with_weight.find("\"queue_weight\":1"), std::string::npos);
  // The payload itself parses, since an explicit weight of 1 is legal. Verification then rebuilds
  // the bytes without the member, and the signature made over the longer text no longer matches.
  const std::string wire =
      TestHub::lease_wire(bytes_of(boost::json::serialize(o)), hub.sign(bytes_of(with_weight)));
  auto lease = EligibilityLease::from_wire(wire);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->verify(hub.verifying_key(), kNow).error().to_string(),
            "lease signature invalid");
}

// Covers the steps before JSON: finding the first '.', then decoding the signature segment, then
// the payload segment. Messages are compared in full, including the symbol code and its offset.
TEST_F(LeaseTest, WireFormErrors) {
  const std::string good = hub.issue_lease(sample);
  // The base64 alphabets contain no '.', so the first one in a good wire is the separator.
  const std::size_t dot = good.find('.');
  const std::string payload_seg = good.substr(0, dot);
  const std::string sig_seg = good.substr(dot + 1);
  // Offsets count from the start of the segment, not of the wire. Text appended to a good wire is
  // therefore reported at the length of the signature segment, and the '+' in "ab+c" at 2. "abcde"
  // has one symbol beyond a group of four, and its 6 bits can't fill a byte. In "AB==", A is 0 and
  // B is 1, so the 12 bits hold one byte and leave 0001 over, which is refused as non-zero
  // trailing bits.
  const struct {
    const char* name;
    std::string wire;
    std::string expected;
  } cases[] = {
      {"no separator", payload_seg, "malformed wire lease: missing '.' separator"},
      {"second dot lands in the signature", good + ".x",
       "malformed wire lease: signature: Invalid symbol 46, offset " +
           std::to_string(sig_seg.size()) + "."},
      {"trailing newline", good + "\n",
       "malformed wire lease: signature: Invalid symbol 10, offset " +
           std::to_string(sig_seg.size()) + "."},
      {"trailing space", good + " ",
       "malformed wire lease: signature: Invalid symbol 32, offset " +
           std::to_string(sig_seg.size()) + "."},
      {"standard alphabet in the payload", "ab+c." + sig_seg,
       "malformed wire lease: payload: Invalid symbol 43, offset 2."},
      {"standard alphabet in the signature", payload_seg + ".ab/c",
       "malformed wire lease: signature: Invalid symbol 47, offset 2."},
      {"single leftover symbol", payload_seg + ".abcde",
       "malformed wire lease: signature: Invalid input length: 5"},
      {"missing padding", payload_seg + ".AB", "malformed wire lease: signature: Invalid padding"},
      {"non-zero trailing bits",
       payload_seg + ".AB==", "malformed wire lease: signature: Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.wire), c.expected) << c.name;

  // A bad signature segment wins over a bad payload.
  EXPECT_EQ(error_text(TestHub::lease_wire(bytes_of("{"), {}) + "!"),
            "malformed wire lease: signature: Invalid symbol 33, offset 0.");
  // An empty payload reaches the JSON step.
  EXPECT_TRUE(error_text("." + sig_seg).starts_with("malformed wire lease: json: "));
}

TEST_F(LeaseTest, PaddedSegmentsParseTheSame) {
  // The payload is serialized once and used for both wires, so the two leases can differ only
  // through how their segments were encoded.
  const std::string payload = boost::json::serialize(TestHub::lease_json(sample));
  const auto sig = hub.sign(sample.signed_payload());
  const std::string padded =
      platform::codec::base64_encode(bytes_of(payload), Base64Form::UrlSafe) + "." +
      platform::codec::base64_encode(sig, Base64Form::UrlSafe);
  // Guards the test's own premise. A 64-byte signature is 21 groups of three plus one byte, so its
  // padded form ends in "==" whatever the payload length.
  ASSERT_NE(padded.find('='), std::string::npos);
  auto a = EligibilityLease::from_wire(padded);
  auto b = EligibilityLease::from_wire(TestHub::lease_wire(bytes_of(payload), sig));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->verify(hub.verifying_key(), kNow));
}

// The reader does not check the signature's length. An empty segment decodes to no bytes and is
// stored as empty text, and it is verify that refuses it.
TEST_F(LeaseTest, EmptySignatureParsesButDoesNotVerify) {
  const std::string payload = boost::json::serialize(TestHub::lease_json(sample));
  auto lease = EligibilityLease::from_wire(TestHub::lease_wire(bytes_of(payload), {}));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->issuer_signature, "");
  EXPECT_EQ(lease->verify(hub.verifying_key(), kNow).error().to_string(),
            "lease signature invalid");
}

// These cases pass an empty signature because only parsing is under test and verify is never
// called.
TEST_F(LeaseTest, ReaderRules) {
  // Builds a fresh object on each call, so the helpers below can alter their result without
  // disturbing one another.
  const auto o = [&] { return TestHub::lease_json(sample); };
  // The object holds 14 members, and its values in iteration order make the positional form. The
  // extra string brings the array to 15 elements, which is still accepted.
  const std::string positional15 = [&] {
    boost::json::array a;
    for (auto& m : o()) a.push_back(m.value());
    a.push_back("ignored");
    return boost::json::serialize(a);
  }();
  const std::string positional14 = [&] {
    boost::json::array a;
    for (auto& m : o()) a.push_back(m.value());
    return boost::json::serialize(a);
  }();
  // Removing one value leaves 13, below the shortest accepted array, and the error names that
  // length.
  const std::string positional13 = [&] {
    boost::json::array a;
    for (auto& m : o()) a.push_back(m.value());
    a.pop_back();
    return boost::json::serialize(a);
  }();
  // An unknown member nested `levels` deep; with the outer object that makes levels + 1.
  const auto nested_unknown = [&](std::size_t levels) {
    auto s = boost::json::serialize(o());
    s.pop_back();
    return s + R"(,"deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // Spliced in as text because a JSON object value can't hold the same key twice.
  const std::string duplicate_nonce = [&] {
    auto s = boost::json::serialize(o());
    s.pop_back();
    return s + R"(,"nonce":"again"})";
  }();

  // For accepted payloads detail_contains stays empty and is not looked at. For refused ones it is
  // only a fragment, so the line and column that follow need not be spelled out.
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    std::string detail_contains;
  };
  // Numbers are judged by kind before range: 2.0 is refused as floating point although its value
  // is whole, while 256 and -1 are integers outside 0 to 255. Null does not stand for an absent
  // member, so it is refused even for queue_weight, which may be left out.
  const Case cases[] = {
      {"slots 256", payload_with("slots", 256), false, "json: invalid value: integer `256`"},
      {"slots -1", payload_with("slots", -1), false, "json: invalid value: integer `-1`"},
      {"slots 2.0", payload_with("slots", 2.0), false, "json: invalid type: floating point"},
      {"queue_weight null", payload_with("queue_weight", nullptr), false,
       "json: invalid type: null"},
      {"issuer_signature null", payload_with("issuer_signature", nullptr), false,
       "json: invalid type: null"},
      {"can_host as text", payload_with("can_host", "true"), false, "json: invalid type: string"},
      {"audit_epoch max", payload_with("audit_epoch", UINT64_MAX), true, ""},
      {"audit_epoch negative", payload_with("audit_epoch", -1), false, "json: invalid value"},
      {"extra member ignored", payload_with("zzz", boost::json::array{1, 2}), true, ""},
      {"duplicate nonce", duplicate_nonce, false, "json: duplicate field `nonce` at line 1 column"},
      {"missing nonce", payload_without("nonce"), false,
       "json: missing field `nonce` at line 1 column"},
      {"missing slots", payload_without("slots"), false, "json: missing field `slots`"},
      {"capacity word", payload_with("verified_capacity", "gpu_high"), true, ""},
      {"capacity object form",
       payload_with("verified_capacity", boost::json::object{{"cpu", nullptr}}), true, ""},
      {"capacity unknown word", payload_with("verified_capacity", "tpu"), false,
       "json: unknown variant `tpu`, expected one of `cpu`, `gpu_entry`, `gpu_mid`, `gpu_high`"},
      {"capacity number", payload_with("verified_capacity", 1), false, "json: invalid type"},
      {"positional 15", positional15, true, ""},
      {"positional 14", positional14, true, ""},
      {"positional 13", positional13, false, "json: invalid length 13"},
      {"trailing whitespace", boost::json::serialize(o()) + " \t\r\n", true, ""},
      {"trailing characters", boost::json::serialize(o()) + "x", false,
       "json: trailing characters"},
      {"unknown member within the depth limit", nested_unknown(126), true, ""},
      {"unknown member nested too deep", nested_unknown(127), false,
       "json: recursion limit exceeded"},
      {"not an object", "42", false,
       "json: invalid type: integer `42`, expected struct EligibilityLease"},
  };
  for (const auto& c : cases) {
    auto r = EligibilityLease::from_wire(TestHub::lease_wire(bytes_of(c.payload), {}));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().to_string());
    // The error is read only on refusal. The kind check makes sure that every reader failure
    // reaches the caller as Malformed, whatever the JSON detail says.
    if (!r) {
      EXPECT_EQ(r.error().kind(), LeaseError::Kind::Malformed) << c.name;
      EXPECT_NE(r.error().detail().find(c.detail_contains), std::string::npos)
          << c.name << ": " << r.error().detail();
    }
  }
}

TEST_F(LeaseTest, PositionalAndCapacityFormsVerify) {
  // An array carries no names, so its elements must follow the declared member order. Once read it
  // gives the same fields as the object, and so the same signed bytes.
  boost::json::array a;
  for (auto& m : TestHub::lease_json(sample)) a.push_back(m.value());
  auto lease = EligibilityLease::from_wire(wire_for(hub, boost::json::serialize(a)));
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->verify(hub.verifying_key(), kNow));

  // An extra member is not covered by the signature.
  auto extra = EligibilityLease::from_wire(
      TestHub::lease_wire(bytes_of(payload_with("note", "x")), hub.sign(sample.signed_payload())));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->verify(hub.verifying_key(), kNow));

  // A payload issuer_signature is replaced by the wire signature.
  auto replaced = EligibilityLease::from_wire(TestHub::lease_wire(
      bytes_of(payload_with("issuer_signature", "AAAA")), hub.sign(sample.signed_payload())));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->issuer_signature, "AAAA");
  EXPECT_TRUE(replaced->verify(hub.verifying_key(), kNow));
}

// Fixes which error wins when several apply. The signature is checked before the profile id, and
// expiry is decided before lease_expires_at is parsed, so an expired lease with a broken lease end
// still reports expiry.
TEST_F(LeaseTest, VerifyChecksInOrder) {
  const auto key = hub.verifying_key();
  // Each case changes its own copy of the sample. With sign false the signature still belongs to
  // the unchanged sample, which makes the signature and the changed field wrong together.
  struct Case {
    const char* name;
    std::function<void(EligibilityLease&)> change;
    bool sign;  // re-sign after the change
    std::string now;
    std::string expected;  // empty: passes
  };
  // The length is right at 64 digits and only the last one is uppercase, so a check of length or
  // of case-insensitive hex would miss it.
  const std::string upper_id = "cvp1:" + std::string(63, 'a') + "A";
  // The sample expires at 12:05:00 and 120 s of skew are allowed, so 12:07:00 passes. 12:07:00.9
  // passes too, since the overrun counts in whole seconds, and 12:07:01 is 1 s over.
  // 14:07:01+02:00 is that same instant. A lease end of 12:04:00 plus 60 s just reaches
  // expires_at, while 12:03:59 falls 1 s short. Midnight is 11 h 53 min after 12:07:00, hence
  // 42780 s.
  const Case cases[] = {
      {"valid", [](auto&) {}, true, std::string(kNow), ""},
      {"uppercase hex in profile id", [&](auto& l) { l.model_profile_id = upper_id; }, true,
       std::string(kNow), "invalid model profile id: \"" + upper_id + "\""},
      {"bad signature wins over bad id", [&](auto& l) { l.model_profile_id = upper_id; }, false,
       std::string(kNow), "lease signature invalid"},
      {"short profile id", [](auto& l) { l.model_profile_id = "cvp1:abc"; }, true,
       std::string(kNow), "invalid model profile id: \"cvp1:abc\""},
      {"id quoted with escapes", [](auto& l) { l.model_profile_id = "a\"b\n"; }, true,
       std::string(kNow), R"(invalid model profile id: "a\"b\n")"},
      {"120 s past expiry passes", [](auto&) {}, true, "2025-03-01T12:07:00Z", ""},
      {"120.9 s past expiry passes", [](auto&) {}, true, "2025-03-01T12:07:00.9Z", ""},
      {"121 s past expiry", [](auto&) {}, true, "2025-03-01T12:07:01Z",
       "lease expired 1s beyond the skew allowance"},
      {"offsets honoured", [](auto&) {}, true, "2025-03-01T14:07:01+02:00",
       "lease expired 1s beyond the skew allowance"},
      {"future issue and expiry pass", [](auto&) {}, true, "2024-01-01T00:00:00Z", ""},
      {"expires 60 s beyond the lease",
       [](auto& l) { l.lease_expires_at = "2025-03-01T12:04:00Z"; }, true, std::string(kNow), ""},
      {"expires 61 s beyond the lease",
       [](auto& l) { l.lease_expires_at = "2025-03-01T12:03:59Z"; }, true, std::string(kNow),
       "expires_at exceeds lease_expires_at + 60s by 1s"},
      {"expiry before an unparseable lease end", [](auto& l) { l.lease_expires_at = "never"; },
       true, "2025-03-02T00:00:00Z", "lease expired 42780s beyond the skew allowance"},
      {"unparseable lease end", [](auto& l) { l.lease_expires_at = "never"; }, true,
       std::string(kNow), "unparseable RFC 3339 timestamp: \"never\""},
      {"unparseable expires_at", [](auto& l) { l.expires_at = "soon"; }, true, std::string(kNow),
       "unparseable RFC 3339 timestamp: \"soon\""},
      {"unparseable now", [](auto&) {}, true, "now", "unparseable RFC 3339 timestamp: \"now\""},
      {"issued_at is never read", [](auto& l) { l.issued_at = "not a date"; }, true,
       std::string(kNow), ""},
  };
  for (const auto& c : cases) {
    EligibilityLease l = sample;
    c.change(l);
    // Signing has to come after the change. Otherwise each altered field would be reported as an
    // invalid signature and the later checks would never be reached.
    const auto sig = c.sign ? hub.sign(l.signed_payload()) : hub.sign(sample.signed_payload());
    l.issuer_signature = platform::codec::base64_encode(sig, Base64Form::Standard);
    const auto r = l.verify(key, c.now);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.expected) << c.name;
  }
  EligibilityLease bad = sample;
  // A stored signature that can't be decoded counts as an invalid signature, not as a malformed
  // lease, because that kind belongs to the wire reader.
  bad.issuer_signature = "not base64";
  EXPECT_EQ(bad.verify(key, kNow).error(), LeaseError::make<LeaseError::Kind::SignatureInvalid>());
}

// Every single flipped byte, in the payload JSON or in the signature, is caught.
TEST_F(LeaseTest, AnyFlippedByteFails) {
  // At weight 1 a flip inside the key would turn the member into an ignored unknown one, the
  // default would restore 1, and the signature would still hold.
  sample.queue_weight = 4;  // every member then matters to the signature
  const std::string payload = boost::json::serialize(TestHub::lease_json(sample));
  const auto sig = hub.sign(sample.signed_payload());
  // The undamaged wire must pass first, or every refusal below would prove nothing.
  ASSERT_TRUE(EligibilityLease::from_wire(TestHub::lease_wire(bytes_of(payload), sig))
                  ->verify(hub.verifying_key(), kNow));
  // Damage may end in two ways: the reader refuses it as Malformed, or it parses and the signature
  // fails. Any other verify error would mean that a changed field had got past the signature
  // check.
  const auto check = [&](const std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& s,
                         const std::string& where) {
    auto lease = EligibilityLease::from_wire(TestHub::lease_wire(p, s));
    if (!lease) {
      EXPECT_EQ(lease.error().kind(), LeaseError::Kind::Malformed) << where;
      return;
    }
    const auto r = lease->verify(hub.verifying_key(), kNow);
    ASSERT_FALSE(r) << where << " was accepted";
    EXPECT_EQ(r.error(), LeaseError::make<LeaseError::Kind::SignatureInvalid>()) << where;
  };
  const std::vector<std::uint8_t> p(payload.begin(), payload.end());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // 0x01 turns a character into its neighbour, such as '4' into '5', and often leaves valid
    // JSON. 0x20 swaps the case of ASCII letters, as in 'a' to 'A', which tests that names and
    // values are compared exactly.
    for (std::uint8_t bit : {0x01, 0x20}) {
      auto q = p;
      q[i] ^= bit;
      check(q, sig, "payload byte " + std::to_string(i));
    }
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto s = sig;
    s[i] ^= 0x01;
    check(p, s, "signature byte " + std::to_string(i));
  }
}

std::string random_text(std::mt19937_64& rng) {
  // Quotes, backslashes and newlines need JSON escapes. The multi-byte characters are whole
  // pieces, so however they are joined the text stays valid UTF-8.
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", "\"", "\\", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", ":", "-", "/"};
  std::string s;
  // Gives 0 to 11 pieces, so empty strings occur as well.
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

// Bounded randomized run: random leases round-trip through the wire form and verify; random
// damage to a wire text is either refused or leaves a lease whose signature still holds.
TEST_F(LeaseTest, RandomizedWireRoundTripAndDamage) {
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 rng(0x1ea5e);
  const auto key = hub.verifying_key();
  for (int i = 0; i < 300; ++i) {
    // The dates and the profile id stay those of the sample, because random ones would make verify
    // fail for reasons other than the round trip.
    EligibilityLease l = sample;
    l.peer_id = random_text(rng);
    l.installation_id = random_text(rng);
    l.challenge_id = random_text(rng);
    l.nonce = random_text(rng);
    l.can_host = rng() % 2;
    l.can_consume = rng() % 2;
    l.slots = static_cast<std::uint8_t>(rng());
    // Weights 0, 1 and 2 cover both the omitted default and written values on either side of it.
    l.queue_weight = static_cast<std::uint8_t>(rng() % 3);
    l.audit_epoch = rng();
    l.verified_capacity = static_cast<CapacityClass>(rng() % 4);
    auto back = EligibilityLease::from_wire(hub.issue_lease(l));
    ASSERT_TRUE(back) << back.error().to_string();
    // The generated lease has no signature of its own, so it takes over the one from the wire
    // before the two are compared as a whole.
    l.issuer_signature = back->issuer_signature;
    ASSERT_EQ(*back, l);
    ASSERT_TRUE(back->verify(key, kNow));
  }

  const std::string good = hub.issue_lease(sample);
  const auto original = sample.signed_payload();
  // Mixes the URL-safe symbols with the separator, padding and characters that the decoder
  // refuses, so that edits reach different failures.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=.+/ \n";
  for (int i = 0; i < 3000; ++i) {
    std::string w = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An edit can erase everything that is left. The emptiness test stops the loop before a
    // remainder by zero.
    for (int e = 0; e < edits && !w.empty(); ++e) {
      const std::size_t at = rng() % w.size();
      switch (rng() % 3) {
        case 0:
          w[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          w.erase(at, 1 + rng() % 4);
          break;
        default:
          w.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
    }
    auto lease = EligibilityLease::from_wire(w);
    if (!lease) {
      ASSERT_EQ(lease.error().kind(), LeaseError::Kind::Malformed);
      continue;
    }
    // Edits can cancel out or leave the signed fields as they were, so acceptance is not an error
    // in itself. What must hold is that an accepted lease still has exactly the original signed
    // content.
    if (lease->verify(key, kNow)) {
      ASSERT_EQ(lease->signed_payload(), original) << "accepted a changed lease: " << w;
    }
  }
}

// Bounded randomized run over the payload JSON itself (the damage above mostly breaks the
// base64): every refusal is a malformed-lease error at a line and column; whatever is accepted
// keeps the signature made over it and reads back the same from its signed form.
TEST_F(LeaseTest, RandomizedPayloadJson) {
  std::mt19937_64 rng(0xf00d);
  const auto key = hub.verifying_key();
  // The three seeds cover a weight at its default, a weight that is signed, and a nested unknown
  // member that the reader has to skip.
  std::vector<std::string> seeds = {
      boost::json::serialize(TestHub::lease_json(sample)), payload_with("queue_weight", 3),
      payload_with("extra", boost::json::parse(R"({"a":[1,{"b":null}]})"))};
  // The two bytes of one UTF-8 character are picked separately, so broken sequences arise, next to
  // a control character and a byte that is never valid in UTF-8.
  static const std::string alphabet = "{}[]\":,.-+eE0123456789 \nnulltruefalse\\u\x01\xc3\xa9\xff";
  std::set<std::string> outcomes;
  for (int i = 0; i < 1500; ++i) {
    std::string t = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t.erase(at, 1 + rng() % 3);
          break;
        case 1:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          t[at] = alphabet[rng() % alphabet.size()];
      }
    }
    // The helper signs whatever the reader makes of the damaged text, so each accepted text
    // carries a matching signature and the later assertions can rely on it.
    auto lease = EligibilityLease::from_wire(wire_for(hub, t));
    if (!lease) {
      ASSERT_EQ(lease.error().kind(), LeaseError::Kind::Malformed) << t;
      ASSERT_NE(lease.error().detail().find(" at line "), std::string::npos)
          << lease.error().detail();
      // Sixteen characters separate the reasons but leave out positions: "json: invalid ty" and
      // "json: invalid va" count as two outcomes, while the same error at two columns counts once.
      outcomes.insert(lease.error().detail().substr(0, 16));
      continue;
    }
    outcomes.insert("ok");
    const auto payload = lease->signed_payload();
    // The signature holds; the other checks may still refuse the damaged fields.
    const auto checked = lease->verify(key, kNow);
    // A damaged date or profile id may still be refused here, since those checks come after the
    // signature.
    if (!checked) {
      ASSERT_NE(checked.error().kind(), LeaseError::Kind::SignatureInvalid) << t;
    }
    // Reading the signed form back shows that it loses nothing: a weight it leaves out must return
    // as 1.
    auto again = read_lease_json(text_of(payload));
    ASSERT_TRUE(again) << again.error().to_string();
    // The signed form does not contain the signature, so it is copied over before the full
    // comparison.
    again->issuer_signature = lease->issuer_signature;
    EXPECT_EQ(*again, *lease) << t;
  }
  EXPECT_GT(outcomes.size(), 10u);  // the damage reached many different paths
  EXPECT_TRUE(outcomes.count("ok"));
}

}  // namespace
}  // namespace corvane_eligibility::lease
