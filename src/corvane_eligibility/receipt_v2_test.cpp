/*
 * Exercises the signed receipt: its canonical bytes, the two signatures over them, the digests and
 * the rules for reading one back from JSON. Most tests start from sample(), change a member or two
 * and compare the outcome with a fixed text or a recomputed hash. The signing order matters
 * throughout: the server signs the form without signatures, the requester then signs the form
 * holding the server's signature, and the receipt digest covers the form with both. Keys come from
 * constant seeds, so signatures can be compared between runs.
 */
#include "corvane_eligibility/receipt_v2.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/base64.hpp"

namespace corvane_eligibility::receipt_v2 {
namespace {

using platform::codec::Base64Form;
using platform::crypto::Ed25519SigningKey;
using platform::crypto::Ed25519VerifyingKey;

// Builds a key from a seed of 32 equal bytes. Different fill values stand for different signers,
// and the same value gives the same key again.
Ed25519SigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

// Decodes the signature text and checks it against the key's public half. A signature that does
// not decode gives false just like one that does not match, so a false result alone does not tell
// which step failed.
bool signature_holds(const Ed25519SigningKey& key, const std::vector<std::uint8_t>& bytes,
                     const std::string& signature) {
  auto sig = platform::codec::base64_decode(signature, Base64Form::UrlSafeNoPad);
  auto vk = Ed25519VerifyingKey::from_bytes(key.public_key());
  return sig && vk && vk->verify(bytes, *sig);
}

// A complete receipt apart from its two signatures, which are left for the tests to set. The
// cohort digest is computed from the peers here, so a test that replaces the peers afterwards has
// to deal with the digest itself.
ReceiptV2 sample() {
  ReceiptV2 r;
  r.request_id = "req-1";
  r.profile_id = "cvp1:" + std::string(64, 'b');
  r.preset = "unspecified";
  r.mode_id = "single";
  r.peers = {{"12D3KooWServer", "inst-server", "server"},
             {"12D3KooWRequester", "inst-req", "requester"}};
  r.cohort_digest = *ReceiptV2::cohort_digest_of(r.peers);
  r.started_at = "2025-03-01T12:00:00Z";
  r.ended_at = "2025-03-01T12:00:05.25Z";
  r.outcome = "ok";
  r.accepted_tokens = 17;
  r.verified_tokens = 0;
  r.endpoint_seconds = 5;
  r.usage_digest = "sha256:" + std::string(64, 'c');
  r.budgets = boost::json::object{{"max_tokens", 64}, {"deadline_ms", 30000}};
  return r;
}

// Compares the canonical text byte for byte for the four choices of signature members. A signature
// that is left out disappears with its key instead of being written as an empty string, which is
// what lets a signer and a checker arrive at the same bytes.
TEST(ReceiptV2, CanonicalFormOrderAndSignatureMembers) {
  ReceiptV2 r = sample();
  r.peers = {{"p", "i", "server"}};
  r.cohort_digest = "cd";
  // The keys go in as z, a and must come out as a, z, which shows that sorting reaches into nested
  // objects.
  r.budgets = boost::json::object{{"z", 1}, {"a", 2}};
  r.server_signature = "S";
  r.requester_signature = "R";
  const auto text = [](const std::optional<std::vector<std::uint8_t>>& b) {
    return std::string(b->begin(), b->end());
  };
  // Members are in byte order of their names: "request_id" precedes "requester_signature" because
  // '_' (0x5F) is lower than 'e' (0x65). Both signatures therefore fall between this head and the
  // tail, which begins with "started_at".
  const std::string head =
      R"({"accepted_tokens":17,"budgets":{"a":2,"z":1},"cohort_digest":"cd",)"
      R"("ended_at":"2025-03-01T12:00:05.25Z","endpoint_seconds":5,"mode_id":"single",)"
      R"("outcome":"ok","peers":[{"installation_id":"i","peer_id":"p","role":"server"}],)"
      R"("preset":"unspecified","profile_id":"cvp1:)" +
      std::string(64, 'b') + R"(","request_id":"req-1",)";
  const std::string tail = R"("started_at":"2025-03-01T12:00:00Z","usage_digest":"sha256:)" +
                           std::string(64, 'c') + R"(","verified_tokens":0})";
  EXPECT_EQ(text(r.canonical_with(true, true)),
            head + R"("requester_signature":"R","server_signature":"S",)" + tail);
  EXPECT_EQ(text(r.canonical_with(true, false)), head + R"("server_signature":"S",)" + tail);
  EXPECT_EQ(text(r.canonical_with(false, true)), head + R"("requester_signature":"R",)" + tail);
  EXPECT_EQ(text(r.canonical_with(false, false)), head + tail);
}

TEST(ReceiptV2, ServerAndRequesterSignatures) {
  const auto server = key_of(1);
  const auto requester = key_of(2);
  ReceiptV2 r = sample();
  r.server_signature = "stale";
  r.requester_signature = "stale";
  ASSERT_TRUE(r.sign_server(server));
  // An Ed25519 signature has 64 bytes. Unpadded base64 turns 63 of them into 84 symbols and the
  // last one into 2, giving 86.
  EXPECT_EQ(r.server_signature.size(), 86u);
  EXPECT_EQ(r.server_signature.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(signature_holds(server, *r.canonical_with(false, false), r.server_signature));
  EXPECT_FALSE(signature_holds(requester, *r.canonical_with(false, false), r.server_signature));

  // Deterministic, and blind to whatever the signature members held before.
  ReceiptV2 again = sample();
  ASSERT_TRUE(again.sign_server(server));
  EXPECT_EQ(again.server_signature, r.server_signature);

  ASSERT_TRUE(r.sign_requester(requester));
  // The requester signs the form that includes the server's signature, so sign_server has to run
  // first. Signing again as the server with another key would invalidate the countersignature.
  const auto covered = *r.canonical_with(true, false);
  EXPECT_TRUE(signature_holds(requester, covered, r.requester_signature));
  // The countersignature covers the server's signature but not itself.
  ReceiptV2 changed = r;
  changed.requester_signature = "other";
  EXPECT_TRUE(
      signature_holds(requester, *changed.canonical_with(true, false), r.requester_signature));
  // Swaps the first symbol for a different one whatever it was: 'A' becomes 'B', anything else
  // becomes 'A'. A fixed replacement could by chance equal the existing symbol and leave the text
  // unchanged.
  changed.server_signature[0] = changed.server_signature[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(
      signature_holds(requester, *changed.canonical_with(true, false), r.requester_signature));
  // Any changed member breaks the server's signature.
  ReceiptV2 tampered = r;
  tampered.accepted_tokens += 1;
  EXPECT_FALSE(signature_holds(server, *tampered.canonical_with(false, false), r.server_signature));
}

// The digest is "sha256:" (7 characters) followed by 64 lowercase hex digits, 71 in total, taken
// over the canonical form with both signatures.
TEST(ReceiptV2, DigestCoversBothSignatures) {
  ReceiptV2 r = sample();
  ASSERT_TRUE(r.sign_server(key_of(1)));
  ASSERT_TRUE(r.sign_requester(key_of(2)));
  const std::string d = *r.receipt_digest();
  ASSERT_EQ(d.size(), 71u);
  EXPECT_TRUE(d.starts_with("sha256:"));
  EXPECT_EQ(d.substr(7).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d, "sha256:" + Sha256Hex::value(*r.canonical_with(true, true)));
  // The same suffix is added to one signature at a time. The two digests must also differ from
  // each other, since the canonical text names the member that changed.
  ReceiptV2 a = r;
  a.server_signature += "x";
  ReceiptV2 b = r;
  b.requester_signature += "x";
  EXPECT_NE(*a.receipt_digest(), d);
  EXPECT_NE(*b.receipt_digest(), d);
  EXPECT_NE(*a.receipt_digest(), *b.receipt_digest());
}

// Canonical rendering refuses floating-point numbers, here 1.5 inside a nested array beside an
// acceptable integer 1. Each step reports the failure with its own phase in the text.
TEST(ReceiptV2, FloatInBudgetsFailsEveryCanonicalStep) {
  ReceiptV2 r = sample();
  r.budgets = boost::json::object{{"nested", boost::json::array{1, 1.5}}};
  r.server_signature = "keep";
  const auto s = r.sign_server(key_of(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "receipt canonical form: phase-1 canonical render failed");
  // A failed signing must leave the earlier signature in place, so the render has to succeed
  // before the member is overwritten.
  EXPECT_EQ(r.server_signature, "keep");
  EXPECT_EQ(r.sign_requester(key_of(2)).error().to_string(),
            "receipt canonical form: phase-2 canonical render failed");
  EXPECT_EQ(r.receipt_digest().error().to_string(),
            "receipt canonical form: final canonical render failed");
  EXPECT_EQ(r.canonical_with(true, true), std::nullopt);

  // Null budgets can be rendered, so the same receipt becomes signable again.
  r.budgets = nullptr;
  EXPECT_TRUE(r.sign_server(key_of(1)));
}

// The digest hashes a JSON array of "peer_id:role" labels in sorted order. Peer order therefore
// has no effect, a changed role does, and the installation id plays no part.
TEST(ReceiptV2, CohortDigest) {
  const std::vector<ReceiptPeer> peers = {{"B", "i1", "server"}, {"A", "i2", "requester"}};
  const std::vector<ReceiptPeer> swapped = {peers[1], peers[0]};
  const std::string d = *ReceiptV2::cohort_digest_of(peers);
  EXPECT_EQ(d, *ReceiptV2::cohort_digest_of(swapped));
  const std::string labels = R"(["A:requester","B:server"])";
  EXPECT_EQ(d,
            "sha256:" + Sha256Hex::value(std::vector<std::uint8_t>(labels.begin(), labels.end())));
  auto role = peers;
  role[0].role = "requester";
  EXPECT_NE(*ReceiptV2::cohort_digest_of(role), d);
  auto inst = peers;
  inst[0].installation_id = "changed";
  EXPECT_EQ(*ReceiptV2::cohort_digest_of(inst), d);
  // With no peers the hashed text is the two characters [], so an empty cohort still has a
  // well-defined digest.
  EXPECT_EQ(*ReceiptV2::cohort_digest_of({}),
            "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // Labels are written with standard JSON escaping.
  const std::vector<ReceiptPeer> odd = {{"a\"b", "i", "x"}};
  const std::string odd_labels = R"(["a\"b:x"])";
  EXPECT_EQ(*ReceiptV2::cohort_digest_of(odd),
            "sha256:" +
                Sha256Hex::value(std::vector<std::uint8_t>(odd_labels.begin(), odd_labels.end())));
}

TEST(ReceiptV2, Sha256HexValue) {
  const std::string abc = "abc";
  EXPECT_EQ(Sha256Hex::value(std::vector<std::uint8_t>(abc.begin(), abc.end())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Reading is strict about missing members and value types but ignores unknown members. A receipt
// or a peer may also be given as an array of values in declared order, where the length has to
// match.
TEST(ReceiptV2, ReadingRules) {
  const ReceiptV2 r = sample();
  const boost::json::value good = r.to_json();
  {
    auto back = ReceiptV2::from_json(good);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
  // Returns a changed copy and leaves the good document alone. An existing key is overwritten and
  // a new one is added, so the helper serves both wrong values and extra members.
  const auto with = [&](std::string_view key, boost::json::value v) {
    boost::json::value c = good;
    c.get_object()[key] = std::move(v);
    return c;
  };
  const auto without = [&](std::string_view key) {
    boost::json::value c = good;
    c.get_object().erase(key);
    return c;
  };
  // Takes the values in the order to_json wrote them, then cuts or pads to n. With 16 members, n =
  // 15 drops the last value and n = 17 adds one "extra".
  const auto positional = [&](std::size_t n) {
    boost::json::array a;
    for (const auto& m : good.get_object()) a.push_back(m.value());
    while (a.size() > n) a.pop_back();
    while (a.size() < n) a.push_back("extra");
    return boost::json::value(std::move(a));
  };
  struct Case {
    const char* name;
    boost::json::value v;
    std::string error;  // empty: reads
  };
  // An extra member is accepted by name, while an extra array element is refused. Counters span
  // the full unsigned 64-bit range, and 2.5 is refused instead of being rounded.
  const Case cases[] = {
      {"missing requester_signature", without("requester_signature"),
       "missing field `requester_signature`"},
      {"extra member", with("note", "hello"), ""},
      {"negative counter", with("accepted_tokens", -1),
       "invalid value: integer `-1`, expected u64"},
      {"fractional counter", with("accepted_tokens", 2.5),
       "invalid type: floating point `2.5`, expected u64"},
      {"counter at the top of u64", with("endpoint_seconds", UINT64_MAX), ""},
      {"budgets null", with("budgets", nullptr), ""},
      {"text member as number", with("outcome", 3), "invalid type: integer `3`, expected a string"},
      {"peers not an array", with("peers", "x"), "invalid type: string \"x\", expected a sequence"},
      {"peer positional", with("peers", boost::json::array{boost::json::array{"p", "i", "server"}}),
       ""},
      {"peer with an extra member",
       with("peers", boost::json::array{boost::json::object{
                         {"peer_id", "p"}, {"installation_id", "i"}, {"role", "r"}, {"x", 1}}}),
       ""},
      {"peer missing role",
       with("peers",
            boost::json::array{boost::json::object{{"peer_id", "p"}, {"installation_id", "i"}}}),
       "missing field `role`"},
      {"peer of the wrong kind", with("peers", boost::json::array{7}),
       "invalid type: integer `7`, expected struct ReceiptPeer"},
      {"positional 16", positional(16), ""},
      {"positional 15", positional(15),
       "invalid length 15, expected struct ReceiptV2 with 16 elements"},
      {"positional 17", positional(17), "invalid length 17, expected fewer elements in array"},
      {"not a record", boost::json::value("receipt"),
       "invalid type: string \"receipt\", expected struct ReceiptV2"},
  };
  // A successful read is mapped to an empty text, so accepted and refused cases share one
  // comparison.
  for (const auto& c : cases) {
    auto got = ReceiptV2::from_json(c.v);
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error) << c.name;
  }
  // Acceptance alone would not reveal two swapped string members, so the array form must also
  // yield an equal receipt.
  auto pos = ReceiptV2::from_json(positional(16));
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, r);
}

// Here the peer members keep their declared order, peer_id first, unlike the canonical form, where
// installation_id sorts ahead of it.
TEST(ReceiptV2, PeersMemberWrittenInDeclaredOrder) {
  boost::json::object o;
  write_peers(o, std::vector<ReceiptPeer>{{"p", "i", "server"}});
  EXPECT_EQ(boost::json::serialize(o),
            R"({"peers":[{"peer_id":"p","installation_id":"i","role":"server"}]})");
}

}  // namespace
}  // namespace corvane_eligibility::receipt_v2
