// The proposer's client against a scripted verifier: the pin carrier's size limit, the checks
// of the accept, the replies a round can get, the lie rule, and a commit that cannot be sent.
#include "corvane_node/verifydrafts/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "corvane_node/verifydrafts/client_impl.hpp"
#include "corvane_session/test_support.hpp"
#include "platform/async/task.hpp"

namespace corvane_node::verifydrafts {
namespace {

namespace ts = corvane_session::testing;
namespace vd = corvane_session::verifydrafts;
using Tokens = std::vector<std::uint32_t>;

// Blocks until the coroutine ends. value() unwraps only the outer result of block_on; the client's
// own expected is returned for the test to inspect.
template <typename T>
T run(boost::asio::awaitable<T> a) {
  return platform::async::block_on(std::move(a)).value();
}

// The verifier's side as a function of each frame the client sends.
struct Script {
  // Holds the frames whose send succeeded, in order. Index 0 is the offer unless a lease or a
  // carrier went before it.
  std::vector<boost::json::value> sent;
  std::deque<boost::json::value> replies;
  // Must be set before the first send, since calling an empty std::function throws. An empty
  // result means that the frame gets no reply.
  std::function<std::optional<boost::json::value>(const boost::json::value&)> answer;
  bool commit_send_fails = false;
};

// The client takes the wire by value, so the script is shared: the test can still read it after
// the wire has moved away.
struct ScriptedWire {
  std::shared_ptr<Script> script;
  std::string remote = ts::verifier().peer_id;

  const std::string& remote_peer_id() const { return remote; }
  awaitable<std::expected<void, WireError>> send_json(const boost::json::value& v, Duration) {
    // The key picks out the commit, so the offer and the requests still go through. A failed
    // commit is not recorded in sent.
    if (script->commit_send_fails && v.as_object().contains("accepted_token_ids"))
      co_return std::unexpected(WireError::make<WireError::Kind::Closed>());
    script->sent.push_back(v);
    // The answer is worked out during the send, so the reply is already queued when the client
    // starts to receive.
    if (auto r = script->answer(v)) script->replies.push_back(std::move(*r));
    co_return std::expected<void, WireError>{};
  }
  awaitable<std::expected<boost::json::value, WireError>> recv_json(Duration) {
    // An empty queue is a timeout at once, whatever the duration, so no test has to wait for one.
    if (script->replies.empty())
      co_return std::unexpected(WireError::make<WireError::Kind::Timeout>());
    auto v = std::move(script->replies.front());
    script->replies.pop_front();
    co_return v;
  }
};

using Client = VerifyDraftsClient<ScriptedWire>;

// An honest verifier: accepts the offer as asked and `accepted` tokens of every window.
struct Verifier {
  // With a window of 1, 2, 3 this accepts 1 and 2, and the correction 42 follows them.
  std::uint32_t accepted = 2;
  std::uint32_t verify_pass_ms = 0;
  // Edits an otherwise matching accept, so a test can break one field at a time.
  std::function<void(neg::SessionAccept&)> change_accept;
  // Sees each request first; returning nullopt hands it on to the honest answer.
  std::function<std::optional<boost::json::value>(const vd::VerifyDrafts&)> on_request;
  std::uint64_t seq = 0;

  // Sorts frames by key: "budget" marks the offer and "window_tokens" a request. Anything else,
  // such as a pin carrier or a commit, gets no reply.
  std::optional<boost::json::value> operator()(const boost::json::value& v) {
    const auto& o = v.as_object();
    if (o.contains("budget")) {
      auto offer = *neg::SessionOffer::from_json(v);
      // Echoes the offer and allows windows of up to 8 tokens, so a test that uses longer ones
      // would get WindowOutOfRange.
      neg::SessionAccept a{offer.session_id, offer.protocol_version, offer.preset, offer.budget,
                           neg::EngineDisclosure{neg::Backend::cpu, true, 8}};
      if (change_accept) change_accept(a);
      return boost::json::value(a.to_json());
    }
    if (!o.contains("window_tokens")) return std::nullopt;
    auto req = *vd::VerifyDrafts::parse(v);
    if (on_request) {
      if (auto r = on_request(req)) return r;
    }
    // The min keeps the accepted count within the window when a test sends fewer tokens than
    // accepted. Results are numbered from 1 by the verifier's own counter.
    auto result =
        ts::answer(req, ++seq, std::min<std::uint32_t>(accepted, req.window_tokens.size()), 42);
    result.verify_pass_ms = verify_pass_ms;
    // The result was changed after ts::answer built it, so it is signed again; otherwise a round
    // with a changed time would end as a signature violation.
    ts::resign(result);
    return boost::json::value(result.to_json());
  }
};

struct Opened {
  std::shared_ptr<Script> script;
  std::expected<Client, ClientOpenError> client;
  std::shared_ptr<corvane_telemetry::MemSink> sink;
};

using Configure = std::function<void(VerifyDraftsClientConfig&)>;

// Opens a session against the given verifier and returns whatever negotiate gave, error or client,
// along with the script and the log sink.
Opened open_with(Verifier verifier, bool commit_send_fails = false,
                 const Configure& configure = {}) {
  auto script = std::make_shared<Script>();
  // The script gets its own copy of the verifier. Lambdas that capture by reference still write to
  // the test's variables.
  script->answer = std::move(verifier);
  script->commit_send_fails = commit_send_fails;
  VerifyDraftsClientConfig config(ts::kProfileId, ts::verifier().verifying);
  config.sampling = ts::params();
  config.budget = neg::SessionBudget{1, 120, 4096};
  // Runs after the defaults are set, so a test can override any of them.
  if (configure) configure(config);
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  std::array<std::uint8_t, 32> seed;
  // A fixed seed gives the same identity in each session, so ids derived from its key keep their
  // length and carrier sizes can be compared between sessions.
  seed.fill(0x11);
  auto client = run(Client::negotiate(
      ScriptedWire{script}, std::move(config),
      corvane_identity::installation::InstallationIdentity::from_seed(seed), telemetry));
  return Opened{script, std::move(client), sink};
}

// Prompt tokens whose unsigned pin carrier is exactly `bytes` long (every token but the first
// is "1", two bytes with its comma; a first token of 10 adds the odd byte).
Tokens tokens_for_carrier_of(std::size_t bytes) {
  // A session with a single one-digit token shows the size of everything around the token list.
  auto opened = open_with(Verifier{}, false, [](auto& c) { c.prompt_tokens = Tokens{1}; });
  EXPECT_TRUE(opened.client);
  auto carrier = neg::WirePinCarrier::from_json(opened.script->sent.at(0));
  EXPECT_TRUE(carrier);
  if (!carrier) return {};
  // The client measures the carrier with an empty signature, so the sample is measured in the same
  // way.
  carrier->signature.clear();
  const auto one = carrier->to_json_text().size();
  // If the sample is 500 bytes and 507 are wanted, this gives 1 + 7 / 2 = 4 tokens, or 506 bytes,
  // and the odd byte comes from the first token being 10. bytes must not be below the sample's
  // size, as the subtraction is unsigned.
  Tokens tokens(1 + (bytes - one) / 2, 1);
  if ((bytes - one) % 2) tokens[0] = 10;
  return tokens;
}

// Each refusal case breaks one thing and expects the exact error text. The second half covers
// openings that succeed, with and without a carrier.
TEST(VerifyClient, RefusesAnOversizedCarrierAndAnAcceptThatDoesNotMatchTheOffer) {
  const auto at_limit = tokens_for_carrier_of(corvane_session::MAX_FRAME_BYTES);
  // One byte over the limit, next to a carrier of exactly the limit, pins the comparison in
  // negotiate as "greater than".
  const auto above_limit = tokens_for_carrier_of(corvane_session::MAX_FRAME_BYTES + 1);
  struct Case {
    std::string name;
    std::function<void(neg::SessionAccept&)> change;
    std::string text;
    Configure configure = {};
  } cases[] = {
      {"carrier above the frame limit",
       {},
       "misconfigured: the rendered conversation exceeds the 256 KiB carrier frame limit "
       "(truncating to fit is forbidden)",
       [&](auto& c) { c.prompt_tokens = above_limit; }},
      {"session", [](auto& a) { a.session_id = ts::kSessionId; },
       "invalid session accept: session_id echo mismatch"},
      {"preset", [](auto& a) { a.preset = neg::Preset::fast; },
       "invalid session accept: preset echo mismatch"},
      {"window", [](auto& a) { a.engine.batch_window_max = 33; },
       "invalid session accept: invalid engine disclosure"},
      {"budget", [](auto& a) { a.budget.max_output_tokens = 4097; },
       "invalid session accept: budget inflated: max_output_tokens"},
      {"no batch", [](auto& a) { a.engine.batch_verify = false; },
       "peer cannot batch-verify under this session's pairing (fallback to single)"},
  };
  // A new session for each case keeps them apart. An empty change is skipped by the verifier, so
  // the carrier case would meet an honest accept if it got that far.
  for (const auto& c : cases) {
    Verifier v;
    v.change_accept = c.change;
    auto opened = open_with(v, false, c.configure);
    ASSERT_FALSE(opened.client) << c.name;
    EXPECT_EQ(opened.client.error().to_string(), c.text) << c.name;
    // The size is checked locally before the carrier or the offer is sent, so nothing may have
    // reached the wire.
    if (c.configure) {
      EXPECT_TRUE(opened.script->sent.empty()) << c.name;
    }
  }
  // A carrier of exactly the limit is sent whole, signed, before the offer.
  auto pinned = open_with(Verifier{}, false, [&](auto& c) { c.prompt_tokens = at_limit; });
  ASSERT_TRUE(pinned.client);
  // Two frames: the carrier and then the offer.
  ASSERT_EQ(pinned.script->sent.size(), 2U);
  auto carrier = neg::WirePinCarrier::from_json(pinned.script->sent[0]);
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->prompt_tokens, at_limit);
  EXPECT_FALSE(carrier->signature.empty());
  carrier->signature.clear();
  // The signature is removed again because the limit applies to the unsigned text.
  EXPECT_EQ(carrier->to_json_text().size(), corvane_session::MAX_FRAME_BYTES);
  // Without lease and prompt the offer is the first frame, and the first request carries seq 1.
  auto opened = open_with(Verifier{});
  ASSERT_TRUE(opened.client);
  EXPECT_EQ(opened.script->sent.size(), 1U);
  ASSERT_TRUE(run(opened.client->round(Tokens{1, 2, 3})));
  // Index 0 is the offer, so the first request is at index 1.
  EXPECT_EQ(vd::VerifyDrafts::parse(opened.script->sent[1])->seq, 1U);
}

// One session meets a rejection, a cancel, a malformed rejection and an honest result in turn, to
// show which of them move the round number and that none ends the session.
TEST(VerifyClient, RoundsFollowTheVerifiersAnswers) {
  int answered = 0;
  Verifier v;
  v.on_request = [&](const vd::VerifyDrafts& req) -> std::optional<boost::json::value> {
    ++answered;
    if (answered == 1)
      return boost::json::value(vd::RejectionFrame{
          req.session_id,
          neg::FrameRejectReason::overloaded,
          req.round,
          {}}.to_json());
    if (answered == 2)
      return boost::json::value(
          vd::CancelRoundFrame{req.session_id, req.round, neg::CancelRoundReason::round_mismatch}
              .to_json());
    // It has the key of a rejection but not its fields, so it is taken for one and then fails to
    // parse.
    if (answered == 3) return boost::json::value{{"code", "x"}};
    return std::nullopt;
  };
  auto opened = open_with(v);
  ASSERT_TRUE(opened.client);
  auto& client = *opened.client;
  // Index i is the i-th request as long as no commit has been sent: the offer is at 0 and the
  // three failed rounds are at 1 to 3.
  auto request_sent = [&](std::size_t i) {
    return *vd::VerifyDrafts::parse(opened.script->sent[i]);
  };

  auto rejected = run(client.round(Tokens{1, 2}));
  EXPECT_EQ(rejected.error().kind(), RoundError::Kind::Rejected);
  auto cancelled = run(client.round(Tokens{1, 2}));
  EXPECT_EQ(cancelled.error().kind(), RoundError::Kind::Cancelled);
  auto bad_reject = run(client.round(Tokens{1, 2}));
  EXPECT_EQ(bad_reject.error().detail(), "reject schema");
  // A rejection keeps the round, a cancel moves on; every request has its own seq and nonce.
  EXPECT_EQ(request_sent(1).round, 1U);
  EXPECT_EQ(request_sent(2).round, 1U);
  // The first two requests were both round 1; the cancel of the second makes the third round 2.
  EXPECT_EQ(request_sent(3).round, 2U);
  EXPECT_EQ(request_sent(2).seq, request_sent(1).seq + 1);
  EXPECT_NE(request_sent(2).nonce, request_sent(1).nonce);

  auto ok = run(client.round(Tokens{1, 2, 3}));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->accepted_tokens, (Tokens{1, 2, 42}));
  // Still 2, because the malformed rejection did not use up the round.
  EXPECT_EQ(ok->round, 2U);
  EXPECT_EQ(client.committed_tokens(), (Tokens{1, 2, 42}));
  // The commit is the last frame sent, after the accepted request.
  auto commit = vd::WirePrefixCommit::from_json(opened.script->sent.back());
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->new_prefix_hash, ok->new_prefix_hash);
  // The three failed rounds left the prefix alone, so the first commit still starts from the
  // genesis hash.
  EXPECT_EQ(commit->previous_prefix_hash, corvane_session::GENESIS_PREFIX_HASH);
}

TEST(VerifyClient, AForgedResultIsAViolationAndTheSecondEndsTheSession) {
  Verifier v;
  v.on_request = [&](const vd::VerifyDrafts& req) -> std::optional<boost::json::value> {
    auto result = ts::answer(req, 1, 1, 42);
    // The content is a proper answer and only the key is wrong, so the signature alone causes the
    // violation.
    ts::resign(result, ts::stranger());  // not the verifier's key
    return boost::json::value(result.to_json());
  };
  auto opened = open_with(v);
  ASSERT_TRUE(opened.client);
  auto first = run(opened.client->round(Tokens{1, 2}));
  ASSERT_EQ(first.error().kind(), RoundError::Kind::Violation);
  ASSERT_NE(first.error().cause<vd::ResultViolation>(), nullptr);
  EXPECT_EQ(first.error().cause<vd::ResultViolation>()->kind(),
            vd::ResultViolation::Kind::BadSignature);
  // The first bad signature leaves the session usable; the second poisons it.
  auto second = run(opened.client->round(Tokens{1, 2}));
  EXPECT_EQ(second.error().kind(), RoundError::Kind::PoisoningViolation);
  const auto sent = opened.script->sent.size();
  // Refused before a request is built, so the number of sent frames must not change.
  EXPECT_EQ(run(opened.client->round(Tokens{1, 2})).error().kind(), RoundError::Kind::Refused);
  EXPECT_EQ(opened.script->sent.size(), sent);
  EXPECT_TRUE(opened.client->committed_tokens().empty());
}

TEST(VerifyClient, AVerifierClaimingMoreTimeThanTheRoundTookIsCountedALiar) {
  // A scripted round takes nowhere near 60000 ms, so that claim must exceed the measured time,
  // while 0 never can.
  for (const std::uint32_t claimed : {0U, 60000U}) {
    Verifier v;
    v.verify_pass_ms = claimed;
    auto opened = open_with(v);
    ASSERT_TRUE(opened.client);
    auto r = run(opened.client->round(Tokens{1, 2}));
    // The round succeeds in both cases, because a lie is recorded without rejecting the tokens.
    ASSERT_TRUE(r) << r.error().to_string();
    const bool lie = claimed > 0;
    EXPECT_EQ(r->lie, lie);
    auto timings = opened.client->timings();
    EXPECT_EQ(timings.tracker(ts::verifier().peer_id).lies, lie ? 1U : 0U);
    std::size_t logged = 0;
    // Adds one for each log line with the event, so a report made twice would fail the test too.
    for (const auto& line : opened.sink->lines())
      logged += line.find("verifydrafts.verify_ms_lie") != std::string::npos;
    EXPECT_EQ(logged, lie ? 1U : 0U);
  }
}

// The verifier accepts the window and only the commit fails, so the error comes after the client
// has advanced its own state.
TEST(VerifyClient, ACommitThatCannotBeSentEndsTheSession) {
  auto opened = open_with(Verifier{}, true);
  ASSERT_TRUE(opened.client);
  auto r = run(opened.client->round(Tokens{1, 2, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "send commit");
  EXPECT_FALSE(opened.client->open());
  // Out of step with the verifier: no further round goes out.
  const auto sent = opened.script->sent.size();
  // Refused because the client dropped its wire; the window itself is within bounds.
  auto next = run(opened.client->round(Tokens{4}));
  EXPECT_EQ(next.error().kind(), RoundError::Kind::Refused);
  EXPECT_EQ(opened.script->sent.size(), sent);
}

}  // namespace
}  // namespace corvane_node::verifydrafts
