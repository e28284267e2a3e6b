// The proposer's coordinator: each step of result admission with its verdict, tracking,
// violations and poison; the verifier timings and the lie rule.

#include "corvane_session/verifydrafts/coordinator.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane_session/test_support.hpp"

namespace corvane_session::verifydrafts {
namespace {

using namespace corvane_session::testing;

// Owned copy of the genesis hash, used both as the parent of first requests and as the expected
// value while nothing has been committed.
const std::string kGenesis(GENESIS_PREFIX_HASH);

// Builds a new coordinator with no request, no violations and the genesis hash, so a test that
// calls it inherits no counts from another.
VerifyDraftsCoordinator coordinator() {
  auto c = VerifyDraftsCoordinator::create(
      CoordinatorConfig{kSessionId, kProfileId, params_hash(), verifier().verifying});
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Flattens a verdict to one line so that tables can compare text. The prefix "poisoning "
// separates a second violation from a first one with the same cause.
std::string describe(const ResultVerdict& v) {
  if (const auto* a = std::get_if<ResultAccepted>(&v)) {
    std::string out = "accepted";
    for (auto t : a->tokens) out += " " + std::to_string(t);
    return out;
  }
  if (const auto* x = std::get_if<ResultViolated>(&v))
    return std::string(x->poisoned ? "poisoning " : "") + "violation " + x->violation.to_string();
  switch (std::get<ResultIgnored>(v).reason) {
    case IgnoreReason::no_request:
      return "ignored no request";
    case IgnoreReason::stale:
      return "ignored stale";
    case IgnoreReason::poisoned:
      return "ignored poisoned";
  }
  // Reached only if the reason holds none of the listed values, as the switch has no default.
  return {};
}

TEST(CoordinatorConfig, RefusesBadForms) {
  // The length is right and only the case is wrong: 64 uppercase hex digits must be refused.
  auto bad_profile = VerifyDraftsCoordinator::create(CoordinatorConfig{
      kSessionId, "cvp1:" + std::string(64, 'A'), params_hash(), verifier().verifying});
  EXPECT_EQ(bad_profile.error().to_string(), "profile id must be cvp1:<64 hex>");
  // The profile id is valid here, so creation gets as far as the hash check.
  auto bad_hash = VerifyDraftsCoordinator::create(
      CoordinatorConfig{kSessionId, kProfileId, "abc", verifier().verifying});
  EXPECT_EQ(bad_hash.error().to_string(), "generation-params hash must be 64 lowercase hex chars");
  EXPECT_EQ(coordinator().committed_prefix_hash(), kGenesis);
  EXPECT_EQ(coordinator().verifier_peer_id(), verifier().peer_id);
}

// Each row breaks one rule and keeps the earlier ones satisfied, so the expected text shows which
// check stopped the reply. Rows that alter a signed field sign again, or the signature check would
// hide the rule under test.
TEST(CoordinatorResult, EachStepAndItsVerdict) {
  // Five draft tokens in round 1, so accepted lengths below 5, equal to 5 and above 5 can all be
  // tried.
  const auto req = request(2, 1, kGenesis, {10, 11, 12, 13, 14});
  struct Case {
    const char* what;
    std::function<boost::json::value()> reply;
    std::string expected;
    std::string peer = verifier().peer_id;
  };
  // Makes a reply factory from a valid answer and one alteration. Passing false for `sign` leaves
  // the old signature in place or lets the alteration sign for itself.
  auto changed = [&](std::function<void(VerifyDraftsResult&)> change, bool sign = true) {
    // Captures by value because `change` and `sign` are parameters that end with the outer call,
    // while the factory runs later in the loop.
    return [=] {
      // The starting point has seq 1, two accepted tokens and correction 7, which implies the
      // tokens 10 11 7.
      auto r = answer(req, 1, 2, 7);
      change(r);
      if (sign) resign(r);
      return boost::json::value(r.to_json());
    };
  };
  auto keep = [](VerifyDraftsResult&) {};
  const Case cases[] = {
      {"two of five and a correction", changed(keep), "accepted 10 11 7"},
      {"whole window, no correction",
       [&] { return boost::json::value(answer(req, 1, 5, std::nullopt).to_json()); },
       "accepted 10 11 12 13 14"},
      {"whole window and a bonus token",
       [&] { return boost::json::value(answer(req, 1, 5, 99).to_json()); },
       "accepted 10 11 12 13 14 99"},
      {"none accepted", [&] { return boost::json::value(answer(req, 1, 0, 3).to_json()); },
       "accepted 3"},
      {"not a result", [] { return boost::json::value("ok"); },
       "violation result does not parse: verify-drafts frame is not a JSON object"},
      {"missing correction",
       [&] {
         // The key itself is required. A result without a correction still parses when written by
         // to_json, as the whole-window row shows, but erasing the key does not.
         auto o = answer(req, 1, 2, 7).to_json();
         o.erase("correction");
         return boost::json::value(o);
       },
       "violation result does not parse: verify-drafts frame lacks the key `correction`"},
      {"changed after signing", changed([](VerifyDraftsResult& r) { r.verify_pass_ms = 1; }, false),
       "violation result signature: bad_signature"},
      {"signed by another key",
       changed(
           [](VerifyDraftsResult& r) {
             // Only the signing key changes and the sender still names the verifier, so the
             // signature itself fails.
             r.signature = *sign_verify_drafts_result(r, stranger().signing);
           },
           false),
       "violation result signature: bad_signature"},
      {"another sender",
       changed(
           [](VerifyDraftsResult& r) {
             // Here the sender changes as well and the stranger's signature fits it. The refusal
             // then concerns the sender, with a different text from the row above.
             r.sender = stranger().installation_id;
             resign(r, stranger());
           },
           false),
       "violation result signature: verify_drafts_result sender is not the authenticated session "
       "key"},
      {"from another peer", changed(keep),
       "violation result came from another peer than the verifier", stranger().peer_id},
      {"another nonce", changed([](VerifyDraftsResult& r) { r.nonce_echo = nonce_of(5); }),
       "violation nonce_echo differs from the outstanding request"},
      {"another session", changed([](VerifyDraftsResult& r) { r.session_id = "vd-x"; }),
       "violation result session_id differs from the request"},
      {"another protocol", changed([](VerifyDraftsResult& r) { r.protocol_version = "v2"; }),
       "violation result protocol_version differs from the request"},
      {"another round", changed([](VerifyDraftsResult& r) { r.round = 2; }),
       "violation result round differs from the request"},
      {"beyond the window", changed([](VerifyDraftsResult& r) {
         // Six exceeds the window of five, so the length check answers before the divergence check
         // is reached.
         r.accepted_prefix_len = 6;
         r.divergence_point.reset();
       }),
       "violation accepted_prefix_len exceeds the window"},
      {"divergence after the accepted",
       changed([](VerifyDraftsResult& r) { r.divergence_point = 3; }),
       "violation divergence_point does not fit accepted_prefix_len"},
      {"no divergence on a partial window",
       changed([](VerifyDraftsResult& r) { r.divergence_point.reset(); }),
       "violation divergence_point does not fit accepted_prefix_len"},
      {"divergence on a whole window", changed([](VerifyDraftsResult& r) {
         // A fully accepted window has no point of divergence, so even the value 5, equal to the
         // accepted length, is refused.
         r.accepted_prefix_len = 5;
         r.divergence_point = 5;
       }),
       "violation divergence_point does not fit accepted_prefix_len"},
      {"hash not of the accepted tokens", changed([](VerifyDraftsResult& r) { r.correction = 8; }),
       "violation new_prefix_hash does not follow from the chain"},
  };
  for (const auto& c : cases) {
    // A coordinator per case keeps every violation the first one; a shared one would be poisoned
    // at the second bad row.
    auto co = coordinator();
    ASSERT_TRUE(co.track_request(req));
    const auto verdict = co.admit_result(c.reply(), c.peer);
    EXPECT_EQ(describe(verdict), c.expected) << c.what;
    if (std::holds_alternative<ResultAccepted>(verdict)) {
      EXPECT_FALSE(co.outstanding());
      EXPECT_EQ(co.last_accepted_seq(), 1U);
      EXPECT_EQ(co.last_accepted_round(), 1U);
      EXPECT_NE(co.committed_prefix_hash(), kGenesis);
    } else {
      // A violation leaves the request in flight and the chain unmoved, so a correct answer can
      // still be admitted afterwards.
      EXPECT_TRUE(co.outstanding()) << c.what;
      EXPECT_EQ(co.committed_prefix_hash(), kGenesis) << c.what;
    }
  }
}

// Separates replies that are merely late or unasked for, which cost the verifier nothing, from
// those that answer the current request wrongly.
TEST(CoordinatorResult, IgnoresWhatAnswersNothingOutstanding) {
  auto co = coordinator();
  const auto first = request(1, 1, kGenesis, {1, 2});
  // Signed and well formed, but sent before its request is tracked. The same reply is then
  // accepted and, on a third delivery, stale.
  const auto stray = answer(first, 1, 2, std::nullopt);
  EXPECT_EQ(describe(co.admit_result(stray.to_json(), verifier().peer_id)), "ignored no request");

  ASSERT_TRUE(co.track_request(first));
  EXPECT_EQ(describe(co.admit_result(stray.to_json(), verifier().peer_id)), "accepted 1 2");
  // The same result again is stale, not a violation.
  EXPECT_EQ(describe(co.admit_result(stray.to_json(), verifier().peer_id)), "ignored stale");

  // A request replaced before its answer came: the late answer is stale.
  const auto second = request(2, 2, co.committed_prefix_hash(), {3});
  // Both requests build on the hash committed by the first round. Tracking the third settles the
  // second, whose nonce then marks its answer as stale.
  const auto third = request(3, 3, co.committed_prefix_hash(), {4});
  ASSERT_TRUE(co.track_request(second));
  ASSERT_TRUE(co.track_request(third));
  EXPECT_EQ(
      describe(co.admit_result(answer(second, 2, 1, std::nullopt).to_json(), verifier().peer_id)),
      "ignored stale");
  // A seq not above the last accepted one.
  EXPECT_EQ(
      describe(co.admit_result(answer(third, 1, 1, std::nullopt).to_json(), verifier().peer_id)),
      "violation result seq differs from the request");
  // Seq 0 is also below the accepted 1. The stale reply in between was not counted, so this is the
  // second violation and it poisons.
  EXPECT_EQ(
      describe(co.admit_result(answer(third, 0, 1, std::nullopt).to_json(), verifier().peer_id)),
      "poisoning violation result seq differs from the request");

  // The two violations left the third request outstanding, and poison does not prevent abandoning
  // it. The second call finds nothing left.
  EXPECT_TRUE(co.abandon_outstanding_request());
  EXPECT_FALSE(co.abandon_outstanding_request());
}

TEST(CoordinatorResult, SecondViolationPoisons) {
  auto co = coordinator();
  const auto req = request(1, 1, kGenesis, {1});
  ASSERT_TRUE(co.track_request(req));
  // The reply is correct except for its nonce. That nonce was never settled, so it counts as a
  // violation and is not ignored as stale.
  auto bad = answer(req, 1, 1, std::nullopt);
  bad.nonce_echo = nonce_of(77);
  resign(bad);
  EXPECT_EQ(describe(co.admit_result(bad.to_json(), verifier().peer_id)),
            "violation nonce_echo differs from the outstanding request");
  EXPECT_FALSE(co.poison());
  EXPECT_EQ(co.violations_of(verifier().peer_id), 1U);
  EXPECT_EQ(describe(co.admit_result(bad.to_json(), verifier().peer_id)),
            "poisoning violation nonce_echo differs from the outstanding request");
  EXPECT_EQ(co.poison(), "verify_result_violation");
  // Once poisoned, even the right answer to the outstanding request is ignored, and the next
  // request cannot be tracked.
  EXPECT_EQ(
      describe(co.admit_result(answer(req, 1, 1, std::nullopt).to_json(), verifier().peer_id)),
      "ignored poisoned");
  EXPECT_EQ(co.track_request(request(2, 2, kGenesis, {1})).error(),
            TrackError::make<TrackError::Kind::Poisoned>());
}

// One coordinator serves all the cases, because a refused request changes nothing in it.
TEST(CoordinatorTrack, RefusesARequestOfAnotherSession) {
  auto co = coordinator();
  struct Case {
    std::function<void(VerifyDrafts&)> change;
    std::string field;
  };
  const Case cases[] = {
      {[](VerifyDrafts& r) {
         // Two fields are wrong at once, which fixes the order of the checks: the session id is
         // reported first.
         r.session_id = "x";
         r.profile_id = kOtherProfileId;
       },
       "session_id"},
      {[](VerifyDrafts& r) { r.profile_id = kOtherProfileId; }, "profile_id"},
      {[](VerifyDrafts& r) { r.generation_params_hash = kGenesis; }, "generation_params_hash"},
  };
  for (const auto& c : cases) {
    auto r = request(1, 1, kGenesis, {1});
    c.change(r);
    EXPECT_EQ(co.track_request(r).error(),
              TrackError::make<TrackError::Kind::FieldMismatch>(c.field));
  }
  EXPECT_FALSE(co.outstanding());
}

// Stores copies of both ids, as the string views it receives need not outlive the call.
struct RecordingTelemetry {
  std::vector<std::pair<std::string, std::string>> lies;
  void verify_ms_lie(std::string_view session, std::string_view peer) {
    lies.emplace_back(session, peer);
  }
};
static_assert(VerifyTelemetry<RecordingTelemetry>);

TEST(VerifierTimings, SmoothsWithAQuarterAndCountsImpossibleVerifyTimes) {
  VerifierTimings timings;
  EXPECT_EQ(timings.record_round("v", 100).second, 100.0);
  EXPECT_EQ(timings.record_round("v", 200).second, 125.0);
  EXPECT_EQ(timings.tracker("v").alpha, 0.25);
  // Asking for an unknown verifier creates its entry, still without an average.
  EXPECT_FALSE(timings.tracker("w").average_ms);
  VerifierTimings half(0.5);
  half.record_round("v", 100);
  EXPECT_EQ(half.record_round("v", 200).second, 150.0);

  RecordingTelemetry telemetry;
  // The slack is inclusive: with 100 measured, a reported 125 is allowed and 126 is the first lie.
  EXPECT_FALSE(apply_lie_rule(timings, telemetry, kSessionId, "v", 125, 100));
  EXPECT_TRUE(apply_lie_rule(timings, telemetry, kSessionId, "v", 126, 100));
  // The limit saturates here. Plain addition would wrap UINT64_MAX + 25 to 24 and turn this round
  // into a lie.
  EXPECT_FALSE(apply_lie_rule(timings, telemetry, kSessionId, "v", UINT32_MAX, UINT64_MAX));
  EXPECT_EQ(timings.tracker("v").lies, 1U);
  ASSERT_EQ(telemetry.lies.size(), 1U);
  EXPECT_EQ(telemetry.lies[0], std::make_pair(kSessionId, std::string("v")));
}

}  // namespace
}  // namespace corvane_session::verifydrafts
