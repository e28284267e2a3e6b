// The verifier gate: its configuration checks, each admission check with the refusal it gives,
// the commit path, the commit memory, the deadline grace and the poison.

#include "corvane_session/verifydrafts/gate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane_session/test_support.hpp"

namespace corvane_session::verifydrafts {
namespace {

using namespace corvane_session::testing;
using negotiation::Backend;

// The gate reads no clock, so the tests derive each instant from this fixed one. Deadlines, expiry
// and grace can then be checked to the exact millisecond.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Serves as the starting prefix hash, and in some cases as a well-formed hash that is simply not
// the session's params hash.
const std::string kGenesis(GENESIS_PREFIX_HASH);

// The baseline that the cases alter one field at a time. The values are positional and follow
// GateConfig's field order, so a field added in the middle must be added here at the same place.
// UINT64_MAX leaves the session without a reachable expiry, and the 1 after it is the first result
// seq. The peer is proven unless a test asks otherwise, so failed commits count by default.
GateConfig config(PeerProof proof = PeerProof::proven) {
  return GateConfig{params(),
                    kSessionId,
                    kProfileId,
                    params_hash(),
                    kGenesis,
                    verifier().installation_id,
                    {Backend::cpu, true, 32},
                    proposer().verifying,
                    {1, 120, 4096},
                    UINT64_MAX,
                    1,
                    proof};
}

// For configs that create accepts; refused ones are tested by calling create directly. The
// streamed error is evaluated only when the expectation fails, so a successful result is not asked
// for its error.
VerifyDraftsGate gate_of(GateConfig c = config()) {
  auto g = VerifyDraftsGate::create(std::move(c));
  EXPECT_TRUE(g) << g.error().to_string();
  return std::move(*g);
}

// Wraps a seed edit as a callback that fits a case's `before` field. Each run starts from an empty
// seed, so only what the case fills in differs from a fresh gate.
std::function<void(VerifyDraftsGate&)> seeded(std::function<void(GatePreStateSeed&)> fill) {
  // `fill` is captured by copy because the returned callback runs long after this call's argument
  // is gone.
  return [fill](VerifyDraftsGate& g) {
    GatePreStateSeed seed;
    fill(seed);
    g.seed_pre_state(seed);
  };
}

// "admitted 1", "reject bad_frame -", "cancel round_mismatch 3".
std::string describe(const AdmitVerdict& v) {
  // Turns a verdict into one string, so that a table can state kind, wire word and round together.
  // A "-" means the refusal carries no round, as with a frame refused before its round was taken
  // from it.
  if (const auto* a = std::get_if<Admitted>(&v)) return fmt::format("admitted {}", a->round);
  if (const auto* r = std::get_if<RejectionFrame>(&v))
    return fmt::format("reject {} {}", negotiation::wire_word(r->code),
                       r->round ? std::to_string(*r->round) : "-");
  // With the other two alternatives returned above, only the cancel is left. An alternative added
  // to the variant would make std::get throw here.
  const auto& c = std::get<CancelRoundFrame>(v);
  return fmt::format("cancel {} {}", negotiation::wire_word(c.reason), c.round);
}
// Overload for commit verdicts, with the same wording plus "already committed", which carries no
// round because AlreadyCommitted has no fields.
std::string describe(const CommitVerdict& v) {
  if (const auto* c = std::get_if<Committed>(&v)) return fmt::format("committed {}", c->round);
  if (std::holds_alternative<AlreadyCommitted>(v)) return "already committed";
  if (const auto* r = std::get_if<RejectionFrame>(&v))
    return fmt::format("reject {} {}", negotiation::wire_word(r->code),
                       r->round ? std::to_string(*r->round) : "-");
  const auto& c = std::get<CancelRoundFrame>(v);
  return fmt::format("cancel {} {}", negotiation::wire_word(c.reason), c.round);
}

// Uses one instant for both arrival and current time, so a deadline of 1000 ms ends at exactly now
// + 1000. Tests that need a delay between the two call admit_verify_drafts themselves.
AdmitVerdict admit(VerifyDraftsGate& g, const boost::json::value& frame, std::uint64_t now = kNow,
                   std::string_view peer = proposer().peer_id) {
  return g.admit_verify_drafts(frame, now, now, peer);
}
// Serialises the request as it stands and does not sign it. A test that edits a request must
// resign it first, or the signature check answers instead of the check under test.
AdmitVerdict admit(VerifyDraftsGate& g, const VerifyDrafts& r, std::uint64_t now = kNow) {
  return admit(g, r.to_json(), now);
}

// The proposer's commit for the stored result of the outstanding round.
CommitPrefix commit_for(const VerifyDraftsGate& g) {
  // Needs a round in phase verified: both optionals are dereferenced without a check. Call it
  // after complete_dispatch and before the round is committed or dropped. The returned commit
  // holds its own copies, so it can still be used once the gate has let go of the round.
  const auto& o = *g.outstanding();
  const auto& res = *o.result;
  return CommitPrefix{
      kSessionId,          o.round,    o.parent_prefix_hash, res.accepted_tokens(o.window_tokens),
      res.new_prefix_hash, kProfileId, params_hash(),        proposer().installation_id};
}

// Admits round `round` on top of the committed chain and stores an engine answer for it.
void verify_round(VerifyDraftsGate& g, std::uint64_t round, std::vector<std::uint32_t> window,
                  std::uint32_t accepted, std::optional<std::uint32_t> next) {
  // The round number doubles as the seq, so both rise together from call to call. The parent is
  // read from the gate, which makes the helper work after a commit as well as after a dropped
  // round.
  const auto r = request(round, round, g.committed_prefix_hash(), std::move(window));
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller's later
  // expectations still run.
  ASSERT_EQ(describe(admit(g, r)), fmt::format("admitted {}", round));
  ASSERT_TRUE(g.complete_dispatch(accepted, next, 5));
}

// Each case changes one field of an accepted config, so the error can only come from that field.
// Window sizes 1, 0 and 33, with the baseline's 32 accepted elsewhere, pin both ends of the
// allowed range.
TEST(GateConfig, RefusesAnUnusableSession) {
  struct Case {
    const char* what;
    std::function<void(GateConfig&)> change;
    std::string error;  // empty: accepted
  };
  // The upper-case case keeps 64 hex characters and is wrong only in letter case. The quoted case
  // shows that a quote and a newline in the refused hash are escaped in the message rather than
  // printed raw.
  const Case cases[] = {
      {"window 1", [](GateConfig& c) { c.engine.batch_window_max = 1; }, ""},
      {"upper-case initial hash", [](GateConfig& c) { c.initial_prefix_hash[0] = 'E'; },
       "committed prefix hash must be 64 lowercase hex chars: "
       "\"E3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""},
      {"quoted initial hash", [](GateConfig& c) { c.initial_prefix_hash = "a\"b\n"; },
       R"(committed prefix hash must be 64 lowercase hex chars: "a\"b\n")"},
      {"window 0", [](GateConfig& c) { c.engine.batch_window_max = 0; },
       "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)"},
      {"window 33", [](GateConfig& c) { c.engine.batch_window_max = 33; },
       "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)"},
      {"no endpoints", [](GateConfig& c) { c.budget.max_endpoints = 0; },
       "session budget fields must all be >= 1"},
      {"no seconds", [](GateConfig& c) { c.budget.max_endpoint_seconds = 0; },
       "session budget fields must all be >= 1"},
      {"no tokens", [](GateConfig& c) { c.budget.max_output_tokens = 0; },
       "session budget fields must all be >= 1"},
  };
  for (const auto& c : cases) {
    // A new config for each case keeps one case's change from leaking into the next.
    auto cfg = config();
    c.change(cfg);
    auto g = VerifyDraftsGate::create(std::move(cfg));
    // Success maps to the empty string, so accepted and refused configs share one comparison.
    EXPECT_EQ(g ? std::string() : g.error().to_string(), c.error) << c.what;
  }
}

// Every case runs on its own gate with one departure from a good request. The expected string also
// shows how far the request got: "-" for a wrong peer, an oversized frame or one that does not
// parse, and the request's round for the checks after that.
TEST(GateAdmission, EachCheckRefusesWithItsWord) {
  struct Case {
    const char* what;
    std::function<boost::json::value()> frame;
    std::string expected;
    // `configure` edits the config before the gate is created; `before` acts on the finished gate,
    // for seeding state or charging time.
    std::function<void(GateConfig&)> configure = {};
    std::function<void(VerifyDraftsGate&)> before = {};
    std::string peer = proposer().peer_id;
    // Arrival time only. The current time stays kNow for all cases, so an earlier value here
    // models a request that waited before being looked at.
    std::uint64_t received = kNow;
  };
  // Signs again after the edit by default, so the request gets past the signature check and
  // reaches the one the case is about. Passing false keeps the old signature, or one the case made
  // itself.
  auto req = [](std::function<void(VerifyDrafts&)> change, bool sign = true) {
    return [change, sign] {
      auto r = request(1, 1, kGenesis, {1, 2, 3});
      change(r);
      if (sign) resign(r);
      return boost::json::value(r.to_json());
    };
  };
  auto keep = [](VerifyDrafts&) {};
  // Token counts are checked against the engine's window and against what is left of the budget.
  // With 90 of 100 tokens used, a window of 10 makes exactly 100 and is admitted, while 11 makes
  // 101 and is overloaded.
  auto window = [&](std::size_t n) {
    return req([n](VerifyDrafts& r) { r.window_tokens.assign(n, 7); });
  };
  // The allowance counts from arrival, and the endpoint budget must hold it plus the 250 ms grace.
  // With 2 s, 1750 + 250 = 2000 fits and 1751 does not; after 751 ms spent, 1000 + 250 + 751 =
  // 2001 is too much. An allowance of 20000 that arrived at kNow - 20000 ends at kNow and is
  // already exceeded; arriving 1 ms later it is admitted.
  auto deadline = [&](std::uint32_t ms) {
    return req([ms](VerifyDrafts& r) { r.deadline_ms = ms; });
  };
  // In the case with seconds beyond 64 bits, UINT64_MAX / 999 seconds times 1000 does not fit in
  // 64 bits. A wrapped product would be a small budget, far below the time already charged, and
  // the request would be refused; admission shows that the arithmetic saturates.
  const Case cases[] = {
      {"well formed", req(keep), "admitted 1"},
      {"another peer on the session", req(keep), "reject bad_frame -", {}, {}, stranger().peer_id},
      {"frame over 256 KiB",
       req([](VerifyDrafts& r) { r.window_tokens.assign(30000, UINT32_MAX); }),
       "reject payload_too_large -"},
      {"missing key",
       [] {
         // Edited as JSON because the struct cannot leave a field out.
         auto o = request(1, 1, kGenesis, {1}).to_json();
         o.erase("nonce");
         return boost::json::value(o);
       },
       "reject bad_frame -"},
      {"not a request", [] { return boost::json::value("verify"); }, "reject bad_frame -"},
      {"unknown key",
       [] {
         // The frame reader is strict: a key it does not know refuses the frame even though all
         // the required ones are present.
         auto o = request(1, 1, kGenesis, {1}).to_json();
         o["extra"] = true;
         return boost::json::value(o);
       },
       "reject bad_frame -"},
      {"empty window", window(0), "reject bad_frame -"},
      {"protocol version", req([](VerifyDrafts& r) { r.protocol_version = "cvp-cooperative-v0"; }),
       "reject bad_frame 1"},
      {"parent upper case", req([](VerifyDrafts& r) { r.parent_prefix_hash[3] = 'B'; }),
       "reject bad_frame 1"},
      {"params hash short", req([](VerifyDrafts& r) { r.generation_params_hash.pop_back(); }),
       "reject bad_frame 1"},
      {"profile form", req([](VerifyDrafts& r) { r.profile_id = "cvp1:xyz"; }),
       "reject bad_frame 1"},
      {"changed after signing", req([](VerifyDrafts& r) { r.deadline_ms = 1; }, false),
       "reject bad_frame 1"},
      {"signed by another key",
       req([](VerifyDrafts& r) { r.signature = *sign_verify_drafts(r, stranger().signing); },
           false),
       "reject bad_frame 1"},
      {"another sender",
       req(
           [](VerifyDrafts& r) {
             // Sender and signature agree with each other here, so the refusal comes from neither
             // belonging to the session's proposer.
             r.sender = stranger().installation_id;
             resign(r, stranger());
           },
           false),
       "reject bad_frame 1"},
      {"another session", req([](VerifyDrafts& r) { r.session_id = "vd-other"; }),
       "reject bad_frame 1"},
      {"another params hash", req([](VerifyDrafts& r) { r.generation_params_hash = kGenesis; }),
       "reject bad_frame 1"},
      {"poisoned", req(keep), "reject cancelled_by_peer 1", {}, seeded([](GatePreStateSeed& s) {
         s.poisoned_by_profile_mismatch = true;
       })},
      {"expired", req(keep), "reject expired_token 1", {}, seeded([](GatePreStateSeed& s) {
         // Expiry is the first instant that no longer counts: a session expiring at kNow is over
         // at kNow, and the next case, one millisecond later, is admitted.
         s.session_expiry_ms = kNow;
       })},
      {"not yet expired", req(keep), "admitted 1", {}, seeded([](GatePreStateSeed& s) {
         s.session_expiry_ms = kNow + 1;
       })},
      {"seq replayed", req(keep), "reject replayed_request 1", {}, seeded([](GatePreStateSeed& s) {
         // The request carries seq 1 as well, so an equal seq is already a replay; it has to be
         // higher than the last one seen from that sender.
         s.sender_seqs = {{proposer().installation_id, 1}};
       })},
      {"nonce of the pin carrier",
       req(keep),
       "reject replayed_request 1",
       {},
       seeded([](GatePreStateSeed& s) { s.seen_nonces = {nonce_of(1001)}; })},
      {"other profile", req([](VerifyDrafts& r) { r.profile_id = kOtherProfileId; }),
       "reject profile_mismatch 1"},
      {"round already admitted",
       req(keep),
       "cancel round_mismatch 1",
       {},
       seeded([](GatePreStateSeed& s) { s.last_admitted_round = 1; })},
      {"round 0", req([](VerifyDrafts& r) { r.round = 0; }), "cancel round_mismatch 0"},
      {"parent not committed",
       req([](VerifyDrafts& r) { r.parent_prefix_hash = std::string(64, 'd'); }),
       "cancel parent_mismatch 1"},
      {"32 tokens", window(32), "admitted 1"},
      {"33 tokens", window(33), "reject payload_too_large 1"},
      {"5 tokens on a 4-token engine", window(5), "reject payload_too_large 1",
       [](GateConfig& c) { c.engine.batch_window_max = 4; }},
      {"10 of the last 10 tokens", window(10), "admitted 1",
       [](GateConfig& c) { c.budget.max_output_tokens = 100; },
       seeded([](GatePreStateSeed& s) { s.tokens_used = 90; })},
      {"11 of the last 10 tokens", window(11), "reject overloaded 1",
       [](GateConfig& c) { c.budget.max_output_tokens = 100; },
       seeded([](GatePreStateSeed& s) { s.tokens_used = 90; })},
      {"1750 ms of 2 s", deadline(1750), "admitted 1",
       [](GateConfig& c) { c.budget.max_endpoint_seconds = 2; }},
      {"1751 ms of 2 s", deadline(1751), "reject overloaded 1",
       [](GateConfig& c) { c.budget.max_endpoint_seconds = 2; }},
      {"time already spent", deadline(1000), "reject overloaded 1",
       [](GateConfig& c) { c.budget.max_endpoint_seconds = 2; },
       [](VerifyDraftsGate& g) { g.charge_endpoint_ms(751); }},
      {"seconds beyond 64-bit milliseconds", deadline(120000), "admitted 1",
       [](GateConfig& c) { c.budget.max_endpoint_seconds = UINT64_MAX / 999; },
       [](VerifyDraftsGate& g) { g.charge_endpoint_ms(UINT64_MAX); }},
      {"deadline passed on arrival",
       deadline(20000),
       "reject deadline_exceeded 1",
       {},
       {},
       proposer().peer_id,
       kNow - 20000},
      {"deadline 1 ms ahead",
       deadline(20000),
       "admitted 1",
       {},
       {},
       proposer().peer_id,
       kNow - 19999},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    if (c.configure) c.configure(cfg);
    auto g = gate_of(std::move(cfg));
    // Runs after creation, since seeding and charging act on a live gate, and before the frame, so
    // the verdict sees the changed state.
    if (c.before) c.before(g);
    const auto frame = c.frame();
    const auto verdict = g.admit_verify_drafts(frame, c.received, kNow, c.peer);
    EXPECT_EQ(describe(verdict), c.expected) << c.what;
    const bool admitted = std::holds_alternative<Admitted>(verdict);
    // A refused or cancelled request must leave no trace of a round: the phase stays idle and
    // nothing is outstanding.
    EXPECT_EQ(g.phase(), admitted ? GatePhase::admitted : GatePhase::idle) << c.what;
    EXPECT_EQ(g.outstanding().has_value(), admitted) << c.what;
    if (const auto* r = std::get_if<RejectionFrame>(&verdict)) {
      EXPECT_EQ(r->session_id, kSessionId);
      // A refusal quotes the committed prefix hash, and nothing has been committed in these cases.
      EXPECT_EQ(r->prefix_hash, kGenesis);
    }
  }
}

TEST(GateAdmission, FrameOfExactly256KiBIsRead) {
  // A nonce long enough to bring the written frame to the limit, then one byte more.
  auto sized = [](std::size_t total) {
    // Each added 'n' is one byte in the written JSON, so padding by total - base hits the size
    // exactly. That needs total to be at least base. Signing again must not change the length,
    // which the size expectation below confirms.
    auto r = request(1, 1, kGenesis, {1});
    const std::size_t base = text_of(r.to_json()).size();
    r.nonce.append(total - base, 'n');
    resign(r);
    EXPECT_EQ(text_of(r.to_json()).size(), total);
    return r;
  };
  auto g = gate_of();
  EXPECT_EQ(describe(admit(g, sized(MAX_FRAME_BYTES))), "admitted 1");
  // A second gate, because the first now has a round outstanding and would no longer be in the
  // same state for the larger frame.
  auto h = gate_of();
  EXPECT_EQ(describe(admit(h, sized(MAX_FRAME_BYTES + 1))), "reject payload_too_large -");
}

// The asked allowance is held between DEADLINE_MIN_MS and DEADLINE_MAX_MS instead of being
// refused: 0 and 999 become 1000, and 500000 becomes 120000.
TEST(GateAdmission, AdmittedDeadlineIsTheClampedAllowance) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 1000}, {999, 1000}, {1000, 1000}, {20000, 20000}, {120000, 120000}, {500000, 120000}};
  auto roomy = config();
  // The longest allowance reserves 120000 + 250 = 120250 ms, so the budget is raised to keep it
  // from refusing a case that is only about clamping.
  roomy.budget.max_endpoint_seconds = 1000;
  for (const auto& [asked, allowed] : cases) {
    auto g = gate_of(roomy);
    auto r = request(1, 1, kGenesis, {1}, asked);
    // Arrival lies 10 ms before the current instant to show which of the two the deadline counts
    // from. An asked 0 ends at kNow - 10 + 1000 = kNow + 990, not kNow + 1000.
    auto v = g.admit_verify_drafts(r.to_json(), kNow - 10, kNow, proposer().peer_id);
    ASSERT_TRUE(std::holds_alternative<Admitted>(v)) << asked << ": " << describe(v);
    EXPECT_EQ(std::get<Admitted>(v).deadline_ms, kNow - 10 + allowed) << asked;
    EXPECT_EQ(g.outstanding()->deadline_ms, kNow - 10 + allowed);
  }
}

// One gate is used throughout, so the order of the steps matters. While round 1 is outstanding, a
// repeated round, nonce or seq still gets its own answer, and only an otherwise good request is
// told that the gate is busy.
TEST(GateAdmission, OneRoundAtATimeUntilItsDeadlinePassesTheGrace) {
  auto g = gate_of();
  const auto first = request(1, 1, kGenesis, {1, 2}, 1000);
  ASSERT_EQ(describe(admit(g, first)), "admitted 1");
  // Same round again with fresh seq and nonce: the round was admitted.
  EXPECT_EQ(describe(admit(g, request(2, 1, kGenesis, {1, 2}))), "cancel round_mismatch 1");
  // The next round while round 1 is outstanding.
  EXPECT_EQ(describe(admit(g, request(3, 2, kGenesis, {1, 2}))), "reject bad_frame 2");
  // The outstanding request's own nonce under a new seq and round.
  auto same_nonce = request(4, 3, kGenesis, {1, 2});
  same_nonce.nonce = first.nonce;
  // The edit breaks the signature, so the request is signed again; otherwise the refusal would be
  // bad_frame rather than the replay.
  resign(same_nonce);
  EXPECT_EQ(describe(admit(g, same_nonce)), "reject replayed_request 3");
  // A fresh round and nonce with the seq already admitted.
  auto same_seq = request(1, 4, kGenesis, {1, 2});
  // A nonce not used before leaves the seq as the only thing repeated. With the first request's
  // nonce the same wire word would come back and prove nothing about the seq.
  same_seq.nonce = nonce_of(999);
  resign(same_seq);
  EXPECT_EQ(describe(admit(g, same_seq)), "reject replayed_request 4");

  // Round 1 was asked with 1000 ms at kNow, so it holds the gate up to kNow + 1249, and the first
  // request at kNow + 1250 replaces it.
  const std::uint64_t deadline = kNow + 1000;
  EXPECT_EQ(describe(admit(g, request(5, 5, kGenesis, {1}), deadline + ROUND_GRACE_MS - 1)),
            "reject bad_frame 5");
  EXPECT_EQ(g.phase(), GatePhase::admitted);
  // The dropped round did not move the chain, so the new request still builds on the genesis hash.
  // Rounds only have to rise; the gap from 1 to 6 is accepted.
  EXPECT_EQ(describe(admit(g, request(6, 6, kGenesis, {1}), deadline + ROUND_GRACE_MS)),
            "admitted 6");
  EXPECT_EQ(g.outstanding()->round, 6U);
}

// Unlike a commit mismatch, one signed request naming another profile is enough to poison. The two
// requests after it are well formed with fresh seqs, so the poison alone refuses them, each with
// its own round.
TEST(GateAdmission, ProfileMismatchPoisonsForGood) {
  auto g = gate_of();
  auto other = request(1, 1, kGenesis, {1});
  other.profile_id = kOtherProfileId;
  resign(other);
  EXPECT_EQ(describe(admit(g, other)), "reject profile_mismatch 1");
  EXPECT_EQ(g.poison(), "profile_mismatch");
  EXPECT_EQ(describe(admit(g, request(2, 1, kGenesis, {1}))), "reject cancelled_by_peer 1");
  EXPECT_EQ(describe(admit(g, request(3, 2, kGenesis, {1}))), "reject cancelled_by_peer 2");
}

TEST(GateDispatch, ResultFollowsTheEngineAnswer) {
  auto g = gate_of();
  // A fresh gate has no round, so an engine answer is an error and not a result.
  EXPECT_EQ(g.complete_dispatch(0, std::nullopt, 0).error().kind(),
            DispatchError::Kind::NothingToDispatch);
  ASSERT_EQ(describe(admit(g, request(1, 1, kGenesis, {5, 6, 7}))), "admitted 1");
  ASSERT_TRUE(g.dispatch_ready());
  // The engine accepts 5 and 6 of {5, 6, 7} and puts 9 in place of 7. The divergence point is
  // therefore index 2, the correction is 9, and the new hash covers {5, 6, 9} on top of the
  // parent.
  auto res = g.complete_dispatch(2, 9, 14);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->seq, 1U);
  EXPECT_EQ(res->round, 1U);
  EXPECT_EQ(res->divergence_point, 2U);
  EXPECT_EQ(res->correction, 9U);
  EXPECT_EQ(res->new_prefix_hash,
            compute_prefix_hash(kGenesis, std::vector<std::uint32_t>{5, 6, 9}));
  EXPECT_EQ(res->nonce_echo, nonce_of(1001));
  EXPECT_EQ(res->sender, verifier().installation_id);
  EXPECT_EQ(res->verify_pass_ms, 14U);
  // Storing a result uses up a seq, and the round stops being ready for dispatch, so the engine is
  // not asked twice.
  EXPECT_EQ(g.next_result_seq(), 2U);
  EXPECT_EQ(g.phase(), GatePhase::verified);
  EXPECT_FALSE(g.dispatch_ready());

  auto whole = gate_of();
  ASSERT_EQ(describe(admit(whole, request(1, 1, kGenesis, {5, 6, 7}))), "admitted 1");
  // With the whole window accepted and no next token there is no point of divergence and nothing
  // to correct, so both fields stay empty.
  auto all = whole.complete_dispatch(3, std::nullopt, 0);
  EXPECT_FALSE(all->divergence_point);
  EXPECT_FALSE(all->correction);

  auto over = gate_of();
  ASSERT_EQ(describe(admit(over, request(1, 1, kGenesis, {5, 6, 7}))), "admitted 1");
  auto e = over.complete_dispatch(4, 1, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "engine accepted 4 of 3 window tokens");
  EXPECT_FALSE(over.outstanding());
  EXPECT_EQ(over.phase(), GatePhase::idle);
  // The impossible answer dropped the round without using a seq, so the next good result still
  // goes out as 1.
  EXPECT_EQ(over.next_result_seq(), 1U);
}

// Each case starts from round 1 verified with {5, 6, 9}, changes the matching commit and states
// the verdict. A round at or below the last committed one is a round mismatch, while round 2
// against outstanding round 1 is a commit mismatch.
TEST(GateCommit, EachCheckAndItsVerdict) {
  struct Case {
    const char* what;
    std::function<void(CommitPrefix&)> change;
    std::string expected;
    std::function<void(VerifyDraftsGate&)> before = {};
  };
  const Case cases[] = {
      {"the verified tokens", [](CommitPrefix&) {}, "committed 1"},
      {"poisoned", [](CommitPrefix&) {}, "reject cancelled_by_peer 1",
       seeded([](GatePreStateSeed& s) { s.poisoned_by_profile_mismatch = true; })},
      {"another session", [](CommitPrefix& c) { c.session_id = "vd-x"; }, "reject bad_frame 1"},
      {"another params hash", [](CommitPrefix& c) { c.generation_params_hash = kGenesis; },
       "reject bad_frame 1"},
      {"another sender", [](CommitPrefix& c) { c.sender = stranger().installation_id; },
       "reject bad_frame 1"},
      {"another profile", [](CommitPrefix& c) { c.profile_id = kOtherProfileId; },
       "reject profile_mismatch 1"},
      {"round 0", [](CommitPrefix& c) { c.round = 0; }, "cancel round_mismatch 0"},
      {"a round not admitted after the outstanding one dropped", [](CommitPrefix&) {},
       "cancel round_mismatch 1", [](VerifyDraftsGate& g) { g.abandon_outstanding(); }},
      {"previous hash not committed",
       [](CommitPrefix& c) { c.previous_prefix_hash = std::string(64, 'e'); },
       "cancel parent_mismatch 1"},
      {"fewer tokens", [](CommitPrefix& c) { c.accepted_token_ids.pop_back(); },
       "cancel commit_mismatch 1"},
      {"tokens with the result's hash altered",
       [](CommitPrefix& c) { c.new_prefix_hash = std::string(64, 'f'); },
       "cancel commit_mismatch 1"},
      {"a later round", [](CommitPrefix& c) { c.round = 2; }, "cancel commit_mismatch 2"},
  };
  for (const auto& c : cases) {
    auto g = gate_of();
    verify_round(g, 1, {5, 6, 7}, 2, 9);
    // The commit is built first because `before` may abandon the round it is read from, and the
    // case's own change comes last.
    auto commit = commit_for(g);
    if (c.before) c.before(g);
    c.change(commit);
    const auto verdict = g.apply_prefix_commit(commit);
    EXPECT_EQ(describe(verdict), c.expected) << c.what;
    if (std::holds_alternative<Committed>(verdict)) {
      EXPECT_EQ(g.committed_prefix_hash(), commit.new_prefix_hash);
      EXPECT_EQ(g.last_committed_round(), 1U);
      // Two accepted tokens plus the correction. Tokens are charged when the commit lands, which
      // is why the other branch expects 0 after a verified but uncommitted round.
      EXPECT_EQ(g.tokens_used(), 3U);
      EXPECT_EQ(g.phase(), GatePhase::committed);
      EXPECT_FALSE(g.outstanding());
    } else {
      EXPECT_EQ(g.committed_prefix_hash(), kGenesis) << c.what;
      EXPECT_EQ(g.tokens_used(), 0U) << c.what;
    }
    // A commit mismatch ends the round, so the proposer has to request a new one. The peer is
    // proven here, and a single mismatch stays below the count that poisons.
    if (c.expected.starts_with("cancel commit_mismatch")) {
      EXPECT_FALSE(g.outstanding()) << c.what;
      EXPECT_EQ(g.phase(), GatePhase::idle);
      EXPECT_FALSE(g.poison()) << "one failed commit does not poison";
    }
  }
}

TEST(GateCommit, CommitBeforeTheResultFailsAndDropsTheRound) {
  auto g = gate_of();
  ASSERT_EQ(describe(admit(g, request(1, 1, kGenesis, {5}))), "admitted 1");
  // The tokens and hash are consistent with each other and with the window; the commit fails only
  // because the engine has not answered yet.
  const CommitPrefix early{kSessionId,
                           1,
                           kGenesis,
                           {5},
                           *compute_prefix_hash(kGenesis, std::vector<std::uint32_t>{5}),
                           kProfileId,
                           params_hash(),
                           proposer().installation_id};
  EXPECT_EQ(describe(g.apply_prefix_commit(early)), "cancel commit_mismatch 1");
  EXPECT_FALSE(g.outstanding());
  EXPECT_EQ(g.phase(), GatePhase::idle);
}

TEST(GateCommit, RepeatsAndTheCommitMemory) {
  auto g = gate_of(config());
  std::vector<CommitPrefix> commits;
  // One round more than the memory holds, each a single accepted token with no correction, so
  // tokens used and rounds committed both end at 1025.
  for (std::uint64_t round = 1; round <= COMMIT_MEMORY + 1; ++round) {
    verify_round(g, round, {static_cast<std::uint32_t>(round)}, 1, std::nullopt);
    // Kept before it is applied, because a successful commit clears the outstanding round that
    // commit_for reads.
    commits.push_back(commit_for(g));
    ASSERT_EQ(describe(g.apply_prefix_commit(commits.back())), fmt::format("committed {}", round));
  }
  EXPECT_EQ(g.tokens_used(), COMMIT_MEMORY + 1);
  const auto hash = g.committed_prefix_hash();
  // The last commit again changes nothing; with another hash it is a round mismatch.
  EXPECT_EQ(describe(g.apply_prefix_commit(commits.back())), "already committed");
  // A repeat is recognised by round and new hash together, so the same round with another hash
  // does not pass as one.
  auto altered = commits.back();
  altered.new_prefix_hash = std::string(64, '0');
  EXPECT_EQ(describe(g.apply_prefix_commit(altered)),
            fmt::format("cancel round_mismatch {}", COMMIT_MEMORY + 1));
  // Round 1 has left the memory of the 1024 latest; round 2 is still in it.
  EXPECT_EQ(describe(g.apply_prefix_commit(commits[0])), "cancel round_mismatch 1");
  EXPECT_EQ(describe(g.apply_prefix_commit(commits[1])), "already committed");
  // Repeats and round mismatches leave the chain and the token count alone. Nor do they count
  // towards the poison, even though the peer is proven and two of them were cancelled.
  EXPECT_EQ(g.committed_prefix_hash(), hash);
  EXPECT_EQ(g.tokens_used(), COMMIT_MEMORY + 1);
  EXPECT_FALSE(g.poison());
}

// The count belongs to the sender and outlives the round: the first mismatch drops round 1, the
// second comes on round 2 and poisons.
TEST(GateCommit, SecondFailedCommitFromAProvenPeerPoisons) {
  auto g = gate_of(config(PeerProof::proven));
  verify_round(g, 1, {5, 6}, 2, std::nullopt);
  auto bad = commit_for(g);
  bad.accepted_token_ids = {5};
  EXPECT_EQ(describe(g.apply_prefix_commit(bad)), "cancel commit_mismatch 1");
  EXPECT_FALSE(g.poison());
  // Round 1 was dropped uncommitted, so round 2 is built on the genesis hash again.
  verify_round(g, 2, {5, 6}, 2, std::nullopt);
  bad = commit_for(g);
  bad.accepted_token_ids = {6};
  EXPECT_EQ(describe(g.apply_prefix_commit(bad)), "cancel commit_mismatch 2");
  EXPECT_EQ(g.poison(), "commit_mismatch");
  EXPECT_EQ(describe(admit(g, request(3, 3, kGenesis, {1}))), "reject cancelled_by_peer 3");

  // A new gate, since the first is already poisoned. For a proven peer a commit naming another
  // profile poisons at once, with no first warning.
  auto p = gate_of(config(PeerProof::proven));
  verify_round(p, 1, {5}, 1, std::nullopt);
  auto other_profile = commit_for(p);
  other_profile.profile_id = kOtherProfileId;
  EXPECT_EQ(describe(p.apply_prefix_commit(other_profile)), "reject profile_mismatch 1");
  EXPECT_EQ(p.poison(), "profile_mismatch");
}

// Over a relayed circuit anyone running the relay can write unsigned commits in the proposer's
// name; they are refused like any other but never count against the proposer.
TEST(GateCommit, CommitsOnAClaimedPeerNeverPoison) {
  auto g = gate_of(config(PeerProof::claimed));
  // Three failed commits are one more than the two that poison a session with a proven peer.
  for (std::uint64_t round = 1; round <= 3; ++round) {
    verify_round(g, round, {5, 6}, 2, std::nullopt);
    auto forged = commit_for(g);
    forged.accepted_token_ids = {9, 9};
    EXPECT_EQ(describe(g.apply_prefix_commit(forged)),
              fmt::format("cancel commit_mismatch {}", round));
  }
  verify_round(g, 4, {5}, 1, std::nullopt);
  // The profile refusal leaves round 4 and its result in place, which is what lets commit_for
  // build the real commit at the end and have it accepted.
  auto forged_profile = commit_for(g);
  forged_profile.profile_id = kOtherProfileId;
  EXPECT_EQ(describe(g.apply_prefix_commit(forged_profile)), "reject profile_mismatch 4");
  EXPECT_FALSE(g.poison());
  // The proposer's own commit still lands.
  EXPECT_EQ(describe(g.apply_prefix_commit(commit_for(g))), "committed 4");
}

}  // namespace
}  // namespace corvane_session::verifydrafts
