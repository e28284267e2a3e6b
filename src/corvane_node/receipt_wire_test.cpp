// The job receipt as served and as countersigned.
#include "corvane_node/receipt_wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>

#include "corvane_identity/installation.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane_node::receipt_wire {
namespace {

using namespace std::chrono_literals;
using corvane_identity::installation::installation_id_for;
using corvane_identity::installation::peer_id_for;
using platform::crypto::Ed25519SigningKey;

// The same byte fills all 32 seed bytes, so the keys, and the peer and installation ids derived
// from them, are equal on every run.
Ed25519SigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

const Ed25519SigningKey kServer = key_of(1);
const Ed25519SigningKey kRequester = key_of(2);
const std::string kServerPeer = peer_id_for(kServer.public_key());
const std::string kRequesterPeer = peer_id_for(kRequester.public_key());
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Builds a receipt signed by kServer for a job of kRequester. The counts stand in the order prompt
// tokens, completion tokens, prefill ms, decode ms. Accepted tokens are taken from the completion
// tokens, so the receipt agrees with its own usage whatever counts a test passes.
JobReceipt served(std::chrono::milliseconds length = 1999ms, UsageCounts usage = {12, 34, 5, 678}) {
  ReceiptContext c{
      .requester = {kRequesterPeer, installation_id_for(kRequester.public_key()), "ignored"},
      .started = kStart,
      .ended = kStart + length,
      .request_id = "req-1",
      .profile_id = "cvp1:" + std::string(64, 'a'),
      .key = &kServer,
      .outcome = "stop",
      .accepted_tokens = usage.completion_tokens,
      .usage = usage,
      .deadline_ms = 1000,
      .max_tokens = 64,
  };
  // The profile text must outlive the call only.
  static std::string profile;
  profile = "cvp1:" + std::string(64, 'a');
  c.profile_id = profile;
  return build_server_receipt(c).value();
}

// Pins the served form member by member. The start, 1,700,000,000 seconds after the epoch, prints
// without a fraction, while the end 1999 ms later keeps its milliseconds.
TEST(ServerReceipt, MembersAsServed) {
  const auto r = served();
  EXPECT_EQ(r.request_id, "req-1");
  EXPECT_EQ(r.preset, "unspecified");
  EXPECT_EQ(r.mode_id, "single");
  // Stops the test when the count is wrong, since the lines below index both peers.
  ASSERT_EQ(r.peers.size(), 2U);
  // The context gave "ignored" as the requester's last member, yet the role reads "requester": the
  // builder sets roles itself.
  EXPECT_EQ(r.peers[0].role, "requester");
  EXPECT_EQ(r.peers[0].peer_id, kRequesterPeer);
  EXPECT_EQ(r.peers[1].role, "server");
  EXPECT_EQ(r.peers[1].peer_id, kServerPeer);
  EXPECT_EQ(r.peers[1].installation_id, installation_id_for(kServer.public_key()));
  EXPECT_EQ(r.started_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(r.ended_at, "2023-11-14T22:13:21.999Z");
  // 1999 ms is cut to 1 whole second, not rounded to 2.
  EXPECT_EQ(r.endpoint_seconds, 1U);
  EXPECT_EQ(r.verified_tokens, 34U);
  EXPECT_EQ(r.accepted_tokens, 34U);
  // The digest covers exactly these bytes, with sorted keys and no spaces. The same four numbers
  // in another layout would hash differently, so both sides of a receipt depend on this one
  // spelling.
  const std::string usage_json =
      R"({"completion_tokens":34,"decode_ms":678,"prefill_ms":5,"prompt_tokens":12})";
  EXPECT_EQ(r.usage_digest, "sha256:" + platform::codec::hex_encode(platform::crypto::sha256(usage_json)));
  EXPECT_EQ(boost::json::serialize(r.budgets), R"({"deadline_ms":1000,"max_tokens":64})");
  // Building signs for the server only; the requester's signature stays empty until countersign
  // fills it.
  EXPECT_TRUE(r.requester_signature.empty());
  EXPECT_FALSE(r.server_signature.empty());

  // An end 400 ms before the start still gives 0 seconds, not a negative or wrapped count.
  EXPECT_EQ(served(-400ms).endpoint_seconds, 0U);
  // A run without usage still carries a digest, that of four zeros, so the countersigning side has
  // something to compare with counts it never received.
  const auto none = served(1s, {});
  EXPECT_EQ(none.verified_tokens, 0U);
  EXPECT_EQ(none.usage_digest, usage_digest_of(0, 0, 0, 0));
  // Round trip through the record form is exact.
  EXPECT_EQ(receipt_to_wire(wire_to_receipt(r).value()).value(), r);
}

// Each case alters one good receipt and expects either a countersignature or one exact refusal
// text. The texts are compared whole, so a change of wording or of the order of checks shows up
// here.
TEST(Countersign, ChecksInOrderAndTheirTexts) {
  const auto ok = served();
  using Change = std::function<void(JobReceipt&)>;
  struct Case {
    Change change;
    std::optional<std::string> negotiated;
    std::string error;  // empty: countersigned
  };
  // Drops the old server signature and signs the altered record anew. Without this the altered
  // receipts that are meant to pass would fail on a circuit session, and later checks could be
  // hidden behind the signature refusal.
  auto resign = [](JobReceipt& r) {
    auto rec = wire_to_receipt(r).value();
    rec.server_signature.clear();
    ASSERT_TRUE(rec.sign_server(kServer));
    r = receipt_to_wire(rec).value();
  };
  // The cases that are not signed again also show the order: the unknown word "Deep", the missing
  // server role, the other server peer and the other installation are each refused by their own
  // text, before the signature is looked at.
  const Case cases[] = {
      {[](JobReceipt&) {}, std::nullopt, ""},
      {[&](JobReceipt& r) { r.preset = "deep"; resign(r); }, std::nullopt,
       "receipt claims preset deep but no SessionOffer rode this session"},
      {[&](JobReceipt& r) { r.preset = "deep"; resign(r); }, "deep", ""},
      {[](JobReceipt& r) { r.preset = "Deep"; }, std::nullopt,
       "receipt preset \"Deep\" is outside the frozen vocabulary"},
      {[](JobReceipt&) {}, "deep", "receipt preset unspecified != negotiated deep"},
      {[](JobReceipt& r) { r.peers[1].role = "requester"; }, std::nullopt, "receipt has no server peer"},
      {[](JobReceipt& r) { r.peers[1].peer_id = kRequesterPeer; }, std::nullopt,
       "receipt server " + kRequesterPeer + " != session peer " + kServerPeer},
      {[](JobReceipt& r) { r.peers[0].installation_id = "someone-else"; }, std::nullopt,
       "receipt requester is another installation"},
      // Only the first server member counts.
      {[&](JobReceipt& r) {
         r.peers.push_back({"other", "x", "server"});
         // The cohort digest is computed from the peers, so it is renewed after the new peer is
         // added and before signing. With the old digest the case would end in the cohort mismatch
         // tested further down.
         r.cohort_digest = corvane_eligibility::receipt_v2::ReceiptV2::cohort_digest_of(
                               wire_to_receipt(r).value().peers)
                               .value();
         resign(r);
       },
       std::nullopt, ""},
      // A receipt names the job's requester, and its server really signed it.
      {[&](JobReceipt& r) {
         // Leaves the server as the only peer. Digest and signature are both renewed, so the
         // absent requester is the one thing left to refuse.
         r.peers.erase(r.peers.begin());
         r.cohort_digest = corvane_eligibility::receipt_v2::ReceiptV2::cohort_digest_of(
                               wire_to_receipt(r).value().peers)
                               .value();
         resign(r);
       },
       std::nullopt, "receipt has no requester peer"},
      {[](JobReceipt& r) { r.accepted_tokens += 1; }, std::nullopt,
       "receipt server signature does not verify with the key of " + kServerPeer},
      {[](JobReceipt& r) { r.server_signature = "AAAA"; }, std::nullopt,
       "receipt server signature does not verify with the key of " + kServerPeer},
      {[&](JobReceipt& r) { r.cohort_digest = "sha256:" + std::string(64, '0'); resign(r); },
       std::nullopt, "receipt cohort digest does not match its peers"},
      {[&](JobReceipt& r) { r.endpoint_seconds = 9; resign(r); }, std::nullopt,
       "receipt endpoint seconds do not match its start and end"},
  };
  // The session's key read once by the caller decides every case as the key read here does.
  // A session that proved its peer takes the receipt as that peer's own: only the signature
  // cases come out otherwise, countersigned.
  const auto session_key = key_of_peer(kServerPeer);
  ASSERT_TRUE(session_key);
  const std::string bad_signature = "receipt server signature does not verify";
  const struct {
    const char* name;
    SessionProof proof;
  } sessions[] = {{"a circuit, the key read from the peer id", {}},
                  {"a circuit, the session's key given", {false, &*session_key}},
                  {"a direct session", {true, nullptr}}};
  for (const auto& session : sessions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(session.name);
      // Each run alters its own copy, because ok is shared by all sessions and cases.
      auto r = ok;
      c.change(r);
      auto signed_r = countersign(r, kRequester, kServerPeer, c.negotiated, std::nullopt,
                                  std::nullopt, session.proof);
      // The raised token count and the "AAAA" signature are the two cases meant here: both
      // circuits refuse them and the direct session accepts them. The cohort and endpoint refusals
      // stay the same in all three sessions.
      const bool signature_case = c.error.starts_with(bad_signature);
      if (c.error.empty() || (signature_case && session.proof.peer_proven)) {
        ASSERT_TRUE(signed_r) << signed_r.error().to_string();
        EXPECT_FALSE(signed_r->requester_signature.empty());
        auto without = *signed_r;
        // Puts the former requester signature back, so that comparing whole receipts proves it was
        // the only member touched.
        without.requester_signature = r.requester_signature;
        EXPECT_EQ(without, r);  // nothing else changes
      } else {
        ASSERT_FALSE(signed_r) << c.error;
        EXPECT_EQ(signed_r.error().to_string(), c.error);
      }
    }
  }
  // The usage the requester saw must be the one that was signed.
  EXPECT_TRUE(countersign(ok, kRequester, kServerPeer, std::nullopt, UsageCounts{12, 34, 5, 678}));
  // One completion token more, 35 against the signed 34, is enough to change the digest.
  EXPECT_EQ(countersign(ok, kRequester, kServerPeer, std::nullopt, UsageCounts{12, 35, 5, 678})
                .error()
                .to_string(),
            "receipt usage digest does not match the usage the server sent");
}

TEST(Countersign, TheSignedCountsMustSayWhatTheUsageSaysAndStayWithinTheBudget) {
  const UsageCounts one{5, 1, 1, 1};
  // Accepted tokens the usage never had, under an honest digest.
  auto inflated = served(1999ms, one);
  {
    // Filled in by hand because served copies the accepted tokens from the usage. Here 5000 tokens
    // are claimed over a usage of 1: the digest matches and the signature is genuine, so only the
    // comparison of the counts can refuse it.
    ReceiptContext c{
        .requester = {kRequesterPeer, installation_id_for(kRequester.public_key()), "requester"},
        .started = kStart,
        .ended = kStart + 1999ms,
        .request_id = "req-1",
        .profile_id = inflated.profile_id,
        .key = &kServer,
        .outcome = "stop",
        .accepted_tokens = 5000,
        .usage = one,
        .deadline_ms = 1000,
        .max_tokens = 64,
    };
    inflated = build_server_receipt(c).value();
  }
  EXPECT_EQ(countersign(inflated, kRequester, kServerPeer, std::nullopt, one).error().to_string(),
            "receipt token counts do not match the usage the server sent");
  // Consistent, and more than was asked for.
  const UsageCounts many{5, 5000, 1, 1};
  // Accepted and completion tokens are both 5000, so nothing but the budget argument can refuse
  // this receipt, and without that argument it passes.
  const auto greedy = served(1999ms, many);
  EXPECT_TRUE(countersign(greedy, kRequester, kServerPeer, std::nullopt, many));
  EXPECT_EQ(countersign(greedy, kRequester, kServerPeer, std::nullopt, many, 16).error().to_string(),
            "receipt claims 5000 completion tokens, over the request's budget of 16");
  // The limit is inclusive: 5000 tokens against a budget of 5000 pass.
  EXPECT_TRUE(countersign(greedy, kRequester, kServerPeer, std::nullopt, many, 5000));
  // No usage frame seen: only a receipt of no usage passes.
  EXPECT_TRUE(countersign(served(1999ms, {}), kRequester, kServerPeer, std::nullopt, UsageCounts{}));
  EXPECT_FALSE(countersign(served(1999ms, one), kRequester, kServerPeer, std::nullopt, UsageCounts{}));
}

TEST(FinalDigest, CoversEveryMemberAndBothSignatures) {
  const auto signed_r = countersign(served(), kRequester, kServerPeer, std::nullopt).value();
  const auto digest = final_digest(signed_r).value();
  EXPECT_THAT(digest, ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));
  // Flipping the lowest bit of the first character keeps the signature's length, so the digest
  // must depend on the content. Both signatures are filled by now, which indexing them needs.
  const std::function<void(JobReceipt&)> changes[] = {
      [](JobReceipt& r) { r.requester_signature[0] ^= 1; },
      [](JobReceipt& r) { r.server_signature[0] ^= 1; },
      [](JobReceipt& r) { r.outcome = "length"; },
      [](JobReceipt& r) { r.endpoint_seconds += 1; },
  };
  for (const auto& change : changes) {
    auto r = signed_r;
    change(r);
    // The altered receipts no longer fit their signatures and still get a digest: final_digest
    // hashes and does not verify.
    EXPECT_NE(final_digest(r).value(), digest);
  }
}

}  // namespace
}  // namespace corvane_node::receipt_wire
