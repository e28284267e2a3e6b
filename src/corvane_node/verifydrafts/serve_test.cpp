// The verifier's opening and offer phase between two real nodes over loopback QUIC, and the pin
// carrier's admission.
#include "corvane_node/verifydrafts/serve.hpp"

#include <gtest/gtest.h>

#include "corvane_session/test_support.hpp"
#include "platform/async/task.hpp"

namespace corvane_node::verifydrafts {
namespace {

using namespace std::chrono_literals;
namespace ts = corvane_session::testing;
using corvane_identity::installation::InstallationIdentity;
using corvane_transport::libp2p_backend::Libp2pListener;
using corvane_transport::libp2p_backend::Libp2pTransport;
using R = neg::SessionRejectReason;

// Repeats one byte over the whole seed, so a key pair follows from a single number and either end
// can derive the same identity again without passing keys around.
std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// The baseline offer, which passes every check against config(); tests break one thing in it at a
// time. Its budget asks for more than the verifier grants in the last two numbers, so that the
// accept test can see them cut down.
neg::SessionOffer offer() {
  return neg::SessionOffer{ts::kSessionId, std::string(corvane_session::PROTOCOL_VERSION),
                           neg::Preset::fast, neg::SessionBudget{2, 1000, 100000}, Backend::cpu,
                           ts::kProfileId, ts::params_hash()};
}

// The signing key uses the same seed as the listener in exchange(), so the key the verifier signs
// with is also the identity the proposer dials.
VerifyDraftsServeConfig config() {
  VerifyDraftsServeConfig c(platform::crypto::Ed25519SigningKey::from_seed(seed_of(0x22)),
                            ts::kProfileId);
  // The backend has to equal the one in offer(), or the baseline would be refused with
  // backend_mismatch. The accept test expects these three values back unchanged.
  c.engine = EngineDisclosure{Backend::cpu, true, 8};
  c.offer_timeout = 20s;
  return c;
}

// What the proposer saw after sending its frames: the verifier's answer or how the wire ended.
struct Exchange {
  // An error here may come from the dial, a send or the final receive; the kind tells them apart.
  std::expected<boost::json::value, WireError> answer;
  // Stays default-constructed when no session or no first frame arrived, because the offer phase
  // that fills it did not run.
  VerifyDraftsServeReport report;
  std::optional<AcceptedOffer> accepted;
};

// One session: the proposer (seed 0x11) sends `frames`, the verifier (seed 0x22) runs the offer
// phase on the first of them.
Exchange exchange(const std::vector<boost::json::value>& frames,
                  const VerifyDraftsServeConfig& cfg = config()) {
  auto server_key = platform::crypto::Ed25519SigningKey::from_seed(seed_of(0x22));
  auto transport = Libp2pTransport::create(server_key).value();
  // Port 0 lets the system pick a free port, so the proposer must ask the listener for the actual
  // address.
  auto listener =
      platform::async::block_on(transport.listen_with("127.0.0.1:0", false)).value().value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  // The verifier has to run as its own task because the block_on below holds this thread until the
  // proposer is done. The lambda captures locals by reference, so the task must be joined before
  // this function returns.
  auto server = platform::async::spawn(
      [&]() -> awaitable<std::pair<VerifyDraftsServeReport, std::optional<AcceptedOffer>>> {
        VerifyDraftsServeReport report;
        auto s = co_await listener.accept(20s);
        if (!s) co_return std::pair{report, std::optional<AcceptedOffer>()};
        auto wire = QuicVerifyWire::over_session(std::move(*s));
        auto first = co_await wire.recv_json(20s);
        if (!first) co_return std::pair{report, std::optional<AcceptedOffer>()};
        // The first frame is already off the wire, so it is handed over together with the wire;
        // otherwise the offer phase would wait for an offer that had already been read.
        PrefacedWire<QuicVerifyWire> pre(std::move(wire), std::move(*first));
        auto acc = co_await run_offer_phase(pre, cfg, std::nullopt, *telemetry, report);
        co_return std::pair{report, std::move(acc)};
      });
  auto answer = platform::async::block_on([&]() -> awaitable<std::expected<boost::json::value, WireError>> {
                  auto me = InstallationIdentity::from_seed(seed_of(0x11));
                  auto addr = listener.listen_addr();
                  auto w = co_await dial_quic(me, addr, server_key.public_key(), 10s);
                  // A failed dial is reported as Transport, so it can't pass for the Closed that
                  // the tests of a silent ending expect.
                  if (!w)
                    co_return std::unexpected(
                        WireError::make<WireError::Kind::Transport>(w.error().to_string()));
                  for (const auto& f : frames) {
                    auto sent = co_await w->send_json(f, 10s);
                    if (!sent) co_return std::unexpected(sent.error());
                  }
                  // Waits longer than the verifier's 20 s offer timeout, so that the verifier's
                  // own ending is seen before this receive gives up.
                  co_return co_await w->recv_json(30s);
                }()).value();
  // Ends even when the dial failed: the verifier's accept then gives up after 20 s and returns an
  // untouched report.
  auto [report, accepted] = server.join_blocking().value();
  return Exchange{std::move(answer), std::move(report), std::move(accepted)};
}

// Sends the baseline offer with a changed field and expects the same reason in two places: the
// reject the proposer reads and the verifier's own report.
TEST(VerifierOffer, EachRefusalReasonIsAnsweredWithItsReject) {
  struct Case {
    std::string name;
    std::function<void(neg::SessionOffer&)> change;
    R reason;
  } cases[] = {
      // Preset comes first, even when the profile is wrong too.
      {"deep", [](auto& o) { o.preset = neg::Preset::deep; o.profile_id = ts::kOtherProfileId; },
       R::preset_unavailable},
      {"profile", [](auto& o) { o.profile_id = ts::kOtherProfileId; }, R::profile_mismatch},
      {"params", [](auto& o) { o.generation_params_hash = std::string(64, '0'); }, R::params_mismatch},
      {"backend", [](auto& o) { o.verifier_backend = Backend::vulkan; }, R::backend_mismatch},
      {"budget", [](auto& o) { o.budget.max_endpoints = 0; }, R::budget_infeasible},
  };
  for (const auto& c : cases) {
    // The changed offer is kept because the expected reject below echoes its protocol version.
    auto o = offer();
    c.change(o);
    auto ex = exchange({o.to_json()});
    ASSERT_TRUE(ex.answer.has_value()) << c.name << ": " << ex.answer.error().to_string();
    auto reject = neg::SessionReject::from_json(*ex.answer);
    ASSERT_TRUE(reject.has_value()) << c.name;
    EXPECT_EQ(*reject, (neg::SessionReject{ts::kSessionId, o.protocol_version, c.reason})) << c.name;
    EXPECT_EQ(ex.report.reason, ServeEndReason::rejected(c.reason)) << c.name;
    EXPECT_EQ(ex.report.session_id, ts::kSessionId);
    EXPECT_FALSE(ex.report.accepted);
  }
}

TEST(VerifierOffer, AcceptsWithTheBudgetCutToTheCeilingAndTheEngineDisclosed) {
  auto ex = exchange({offer().to_json()});
  ASSERT_TRUE(ex.answer.has_value()) << ex.answer.error().to_string();
  auto accept = neg::SessionAccept::from_json(*ex.answer);
  ASSERT_TRUE(accept.has_value());
  // A limit within the ceiling stays as asked and a larger one is lowered to it: 2 stays 2, 1000
  // becomes 600 and 100000 becomes 4096.
  EXPECT_EQ(accept->budget, (neg::SessionBudget{2, 600, 4096}));
  EXPECT_EQ(accept->engine, (EngineDisclosure{Backend::cpu, true, 8}));
  EXPECT_TRUE(ex.report.accepted);
  ASSERT_TRUE(ex.accepted.has_value());
  EXPECT_EQ(ex.accepted->params_hash, ts::params_hash());
  // The proposer's key came from the authenticated peer id.
  EXPECT_EQ(ex.accepted->proposer_key.bytes(), ts::proposer().signing.public_key());
}

// Unlike the refusals above, these endings send no reject: the proposer only sees the wire close,
// and the cause stands in the verifier's report alone. The last two cases send a good offer, so
// the fault lies purely in the verifier's configuration.
TEST(VerifierOffer, EndsWithoutAnswerOnABadOfferOrABadOwnSetup) {
  auto other_version = offer();
  other_version.protocol_version = "CVP-cooperative-v1";
  auto bad_engine = config();
  // 33 lies outside the range named in the expected message, so the disclosure fails before it
  // could be sent to a proposer.
  bad_engine.engine.batch_window_max = 33;
  auto bad_floor = config();
  // The ceiling for output tokens is 4096, as the accept test shows, so with a floor of 5000 no
  // budget could satisfy both.
  bad_floor.budget_floor.max_output_tokens = 5000;
  struct Case {
    std::string name;
    boost::json::value frame;
    VerifyDraftsServeConfig cfg;
    ServeEndReason reason;
  } cases[] = {
      {"version", other_version.to_json(), config(),
       ServeEndReason::of(ServeEndReason::Kind::bad_offer, "protocol version")},
      {"schema", boost::json::value{{"session_id", 1}}, config(),
       ServeEndReason::of(ServeEndReason::Kind::bad_offer, "offer failed schema")},
      {"window", offer().to_json(), bad_engine,
       ServeEndReason::of(ServeEndReason::Kind::misconfigured,
                          "engine disclosure invalid (batch_window_max out of 1..=WINDOW_CAP)")},
      {"floor", offer().to_json(), bad_floor,
       ServeEndReason::of(ServeEndReason::Kind::misconfigured, "budget floor exceeds the ceiling")},
  };
  for (const auto& c : cases) {
    auto ex = exchange({c.frame}, c.cfg);
    ASSERT_FALSE(ex.answer.has_value()) << c.name;
    // Closed rules out a receive that timed out or a dial that failed, either of which would also
    // leave no answer.
    EXPECT_EQ(ex.answer.error().kind(), WireError::Kind::Closed) << c.name;
    EXPECT_EQ(ex.report.reason, c.reason) << c.name;
    EXPECT_FALSE(ex.report.accepted);
  }
}

// Runs read_session_open alone, with the first frame passed in and later ones read from the wire.
// An offer ends the opening; a lease may come before it, but only once.
TEST(VerifierOpening, FramesBeforeTheOfferComeInTheOneAllowedOrder) {
  // The text is no real lease, yet the opening takes it: at this stage only the carrier's shape
  // and place are judged.
  auto lease = neg::WireSessionLease{"lease-text"}.to_json();
  // Lacks most of a carrier's fields but is still recognised as a pin carrier, so the error is
  // BadPinCarrier and not one about the offer.
  boost::json::value pin{{"pin_commitment", "x"}, {"prompt_tokens", boost::json::array{}}};
  // The lease field itself is well formed; the additional key alone makes the carrier bad.
  boost::json::value lease_extra{{"lease", "t"}, {"extra", 1}};
  using K = SessionOpenError::Kind;
  // The opening is read on the raw wire; the proposer's frames after the first come over it.
  struct Case {
    std::string name;
    boost::json::value first;
    std::vector<boost::json::value> rest;
    // Holds a value when the opening should succeed, otherwise the exact error expected.
    std::expected<void, SessionOpenError> result;
  } cases[] = {
      {"offer only", offer().to_json(), {}, {}},
      {"lease twice",
       lease,
       {lease},
       std::unexpected(SessionOpenError::make(K::OutOfOrder, "lease carrier repeated"))},
      {"bad lease",
       lease_extra,
       {},
       std::unexpected(SessionOpenError::make(K::BadLeaseCarrier, ""))},
      {"bad pin", pin, {}, std::unexpected(SessionOpenError::make(K::BadPinCarrier, "schema"))},
      {"lease then offer", lease, {offer().to_json()}, {}},
  };
  auto server_key = platform::crypto::Ed25519SigningKey::from_seed(seed_of(0x22));
  auto transport = Libp2pTransport::create(server_key).value();
  // One listener serves all the cases in turn. This works because each case joins its server task
  // before the next one dials.
  auto listener =
      platform::async::block_on(transport.listen_with("127.0.0.1:0", false)).value().value();
  for (const auto& c : cases) {
    auto server = platform::async::spawn(
        [&]() -> awaitable<std::expected<SessionOpening, SessionOpenError>> {
          auto s = co_await listener.accept(20s);
          auto wire = QuicVerifyWire::over_session(std::move(*s));
          auto first = co_await wire.recv_json(20s);
          co_return co_await read_session_open(wire, std::move(*first), 20s);
        });
    auto w = platform::async::block_on([&]() -> awaitable<std::optional<QuicVerifyWire>> {
               auto me = InstallationIdentity::from_seed(seed_of(0x11));
               auto addr = listener.listen_addr();
               auto d = co_await dial_quic(me, addr, server_key.public_key(), 10s);
               if (!d) co_return std::nullopt;
               auto s1 = co_await d->send_json(c.first, 10s);
               // EXPECT and not ASSERT, because ASSERT leaves the function with a plain return,
               // which a coroutine doesn't allow.
               EXPECT_TRUE(s1.has_value());
               for (const auto& f : c.rest) {
                 auto s2 = co_await d->send_json(f, 10s);
                 EXPECT_TRUE(s2.has_value());
               }
               // The wire is handed out so that it outlives this coroutine: dropping it here could
               // close the connection while the verifier is still reading.
               co_return std::move(*d);
             }()).value();
    auto got = server.join_blocking().value();
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->offer_frame, offer().to_json()) << c.name;
      EXPECT_EQ(got->lease.has_value(), c.name == "lease then offer") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.result.error()) << c.name;
    }
  }
}

// A carrier of `n` prompt tokens, signed by `by`.
neg::WirePinCarrier carrier(std::size_t n = 4,
                            const std::function<void(neg::WirePinCarrier&)>& change = {},
                            const ts::Party& by = ts::proposer()) {
  // The order of steps matters: the commitment is taken from the tokens, then `change` runs, and
  // the signature comes last. A changed carrier is therefore still validly signed and gets as far
  // as the check under test. Changing the tokens or the commitment in `change` leaves the two out
  // of step, and a changed sender would be overwritten.
  neg::WirePinCarrier c;
  c.session_id = ts::kSessionId;
  c.protocol_version = std::string(corvane_session::PROTOCOL_VERSION);
  c.seq = 1;
  c.round = 0;
  c.profile_id = ts::kProfileId;
  c.generation_params_hash = ts::params_hash();
  // Tokens count up from 1, so n = 4 gives {1, 2, 3, 4}, as the admitted case expects.
  for (std::size_t i = 0; i < n; ++i) c.prompt_tokens.push_back(static_cast<std::uint32_t>(i + 1));
  c.pin_commitment = neg::pin_commitment_of(c.prompt_tokens);
  c.nonce = ts::nonce_of(1);
  c.deadline_ms = 5000;
  if (change) change(c);
  c.sender = by.installation_id;
  c.signature = corvane_session::verifydrafts::sign_pin_carrier(c, by.signing).value();
  return c;
}

// The peer supplies both the peer id and the key, so the two agree here; the case that needs them
// to differ calls admit_pin_carrier directly. The fixed 1000 is the time the deadline counts from,
// while `now` is what the expiry is compared with.
PinAdmission admit(const neg::WirePinCarrier& c, bool refuse = false,
                   std::optional<std::uint64_t> longest = std::nullopt,
                   const ts::Party& peer = ts::proposer(), std::uint64_t now = 1000) {
  return admit_pin_carrier(c, peer.peer_id, peer.verifying, ts::kProfileId, ts::params_hash(),
                           refuse, longest, 1000, now);
}

// Cases with two faults pin down the order. A refused carriage wins over a wrong profile, and a
// wrong profile wins over a wrong commitment. A key that doesn't belong to the peer id is reported
// before the signature, which would fail under that key too.
TEST(VerifierPin, AdmissionChecksRunInTheirOrder) {
  auto other_profile = [](auto& c) { c.profile_id = ts::kOtherProfileId; };
  // Has the length of a real commitment, so it fails the comparison with the tokens and not the
  // format.
  auto wrong_commit = [](auto& c) { c.pin_commitment = std::string(64, 'c'); };
  struct Case {
    std::string name;
    // Computed while the table is built; the loop below only compares. In the expired case the
    // deadline falls at 1000 + 5000 = 6000, and `now` at exactly 6000 already counts as expired.
    PinAdmission got;
    PinAdmission want;
  } cases[] = {
      {"admitted", admit(carrier()),
       AdmittedPinCarrier{ts::kSessionId, {1, 2, 3, 4}, ts::nonce_of(1), ts::proposer().installation_id,
                          1, 6000}},
      {"round", admit(carrier(4, [](auto& c) { c.round = 1; })), PinMalformed{"round_not_session_open"}},
      {"signed by another", admit(carrier(4, {}, ts::stranger())), PinMalformed{"bad_signature"}},
      {"key of another peer",
       admit_pin_carrier(carrier(), ts::proposer().peer_id, ts::stranger().verifying, ts::kProfileId,
                         ts::params_hash(), false, std::nullopt, 1000, 1000),
       PinMalformed{"sender_not_authenticated_peer"}},
      {"carriage refused", admit(carrier(4, other_profile), true),
       PinRefused{R::content_carriage_refused}},
      {"profile before pin", admit(carrier(4, [&](auto& c) { other_profile(c); wrong_commit(c); })),
       PinRefused{R::profile_mismatch}},
      {"pin", admit(carrier(4, wrong_commit)), PinRefused{R::pin_mismatch}},
      {"exactly the longest", admit(carrier(10), false, 10), admit(carrier(10))},
      {"one over the longest", admit(carrier(11), false, 10), PinRefused{R::budget_infeasible}},
      {"expired", admit(carrier(), false, std::nullopt, ts::proposer(), 6000), PinExpired{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The deadline is held to 1..120 s.
  auto short_one = std::get<AdmittedPinCarrier>(admit(carrier(4, [](auto& c) { c.deadline_ms = 0; })));
  // A deadline of 0 ms is raised to 1 s: 1000 + 1000 = 2000.
  EXPECT_EQ(short_one.expires_at_ms, 2000U);
  auto long_one =
      std::get<AdmittedPinCarrier>(admit(carrier(4, [](auto& c) { c.deadline_ms = 500000; })));
  // 500000 ms is cut to 120 s: 1000 + 120000 = 121000.
  EXPECT_EQ(long_one.expires_at_ms, 121000U);
}

}  // namespace
}  // namespace corvane_node::verifydrafts
