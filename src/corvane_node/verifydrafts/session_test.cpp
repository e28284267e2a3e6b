// Whole verify-drafts sessions between two real nodes over loopback QUIC: the proposer's client
// against a hosting node's composed loop, each side on the real in-process engine with tiny
// models; plain requests on the same listener; lease, carrier and round refusals.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane_session/test_support.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_node/serving_suite.hpp"
#include "testsupport/corvane_node/verify_peers.hpp"

namespace corvane_node::verifydrafts {
namespace {

using namespace std::chrono_literals;
using namespace corvane_node::testing::verify_peers;
namespace ts = corvane_session::testing;
namespace sp = corvane_node::testing::serving_peers;
using R = neg::SessionRejectReason;

template <typename T>
T run(boost::asio::awaitable<T> a) {
  return platform::async::block_on(std::move(a)).value();
}

const Tokens kPrompt{1, 5, 9, 14, 3, 22};

class VerifySessions : public corvane_node::testing::ServingSuite {
 protected:
  static void SetUpTestSuite() {
    ServingSuite::SetUpTestSuite();
    same_ = new testbed::tiny_model::TempModel(model_with_seed(1));
    other_ = new testbed::tiny_model::TempModel(model_with_seed(2));
  }
  static void TearDownTestSuite() {
    delete same_;
    delete other_;
    ServingSuite::TearDownTestSuite();
  }
  // No plain host: each test starts its composed one.
  void SetUp() override {}
  void TearDown() override {}

  // A host verifying with `model`; greedy parameters unless the test changes them.
  void start_host(const testbed::tiny_model::TempModel& model, CapiShape shape = {},
                  const std::function<void(VerifyDraftsServeConfig&)>& change = {},
                  std::string profile = kHostProfile) {
    host_capi_ = capi_for(model, shape);
    auto config = host_->settings(std::move(profile));
    config.generation_params = kGreedy;
    if (change) change(config);
    ASSERT_TRUE(host_->start(std::move(config), source_of(host_capi_, kPrompt), *executor_));
  }

  static inline testbed::tiny_model::TempModel* same_ = nullptr;
  static inline testbed::tiny_model::TempModel* other_ = nullptr;
  std::unique_ptr<ComposedHost> host_ = std::make_unique<ComposedHost>();
  std::shared_ptr<LlamaCppCapi> host_capi_;
  sp::Peer proposer_{0x11};
};

TEST_F(VerifySessions, CommittedTokensEqualTheVerifiersGreedyDecodeAndPlainRequestsAreStillServed) {
  auto proposer_capi = capi_for(*same_);
  for (const auto* verifier_model : {same_, other_}) {
    const bool same = verifier_model == same_;
    host_ = std::make_unique<ComposedHost>();
    start_host(*verifier_model);
    const Tokens expected = greedy_one_by_one(*host_capi_, kPrompt, 32);
    ASSERT_EQ(expected.size(), 32U);

    auto client = open_session(*host_, proposer_, client_config(*host_, proposer_, kPrompt));
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->accept().engine, (EngineDisclosure{Backend::cpu, true, 8}));
    Tokens context = kPrompt;
    bool diverged = false;
    std::size_t rounds = 0;
    while (client->committed_tokens().size() < 32) {
      const auto drafts = greedy_one_by_one(*proposer_capi, context, 8);
      auto outcome = run(client->round(drafts));
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      ++rounds;
      if (same) {
        // Every draft of the same model's greedy decode holds; the bonus token follows.
        EXPECT_EQ(outcome->accepted_prefix_len, 8U);
        EXPECT_FALSE(outcome->divergence_point);
      }
      if (outcome->divergence_point) {
        diverged = true;
        EXPECT_EQ(*outcome->divergence_point, outcome->accepted_prefix_len);
        EXPECT_NE(drafts[*outcome->divergence_point], *outcome->correction);
      }
      context.insert(context.end(), outcome->accepted_tokens.begin(),
                     outcome->accepted_tokens.end());
    }
    EXPECT_EQ(same, !diverged);
    const Tokens got(client->committed_tokens().begin(), client->committed_tokens().begin() + 32);
    EXPECT_EQ(got, expected) << (same ? "same model" : "other seed");

    // The same listener still serves a plain request.
    auto plain = run([&]() -> boost::asio::awaitable<sp::Outcome> {
      auto s = co_await proposer_.transport.dial(host_->listen_addr, host_->peer.peer_id, 20s);
      if (!s) co_return sp::Outcome{};
      co_return co_await sp::ask(
          *s, sp::request("plain-1", kHostProfile, sp::lease_for(proposer_, kHostProfile)));
    }());
    ASSERT_TRUE(plain.completed) << (plain.error ? plain.error->message : "no completion");
    EXPECT_FALSE(plain.text().empty());

    client = std::unexpected(std::string("dropped"));
    ASSERT_TRUE(host_->await_logged("verifydrafts.session_ended"));
    EXPECT_EQ(host_->count_logged(R"("reason":"client_closed","rounds":")" +
                                  std::to_string(rounds) + "\""),
              1U);
  }
}

TEST_F(VerifySessions, TwentySessionsFollowEachOtherWithinAKvBudgetOfTwoHandles) {
  // Room for two engine handles at a time: a session that kept its handle would starve the third.
  start_host(*same_, CapiShape{256, 8, 2 * 65536 + 65536 / 2});
  // A session gives its slot back once its task has wound down, a little after it logs its end;
  // under load the next open can come first and is refused per_peer_session_limit. It is asked
  // again until the slot is back, within a generous bound.
  const auto open_when_free = [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto refused = host_->count_logged("per_peer_session_limit");
      auto client = open_session(*host_, proposer_, client_config(*host_, proposer_, kPrompt));
      if (client || host_->count_logged("per_peer_session_limit") == refused ||
          std::chrono::steady_clock::now() >= until)
        return client;
      std::this_thread::sleep_for(50ms);
    }
  };
  for (int i = 0; i < 20; ++i) {
    auto client = open_when_free();
    ASSERT_TRUE(client) << i << ": " << client.error() << "\n"
                        << fmt::format("{}", fmt::join(host_->sink->lines(), "\n"));
    auto outcome = run(client->round(Tokens{7, 7}));
    ASSERT_TRUE(outcome) << i << ": " << outcome.error().to_string();
    client = std::unexpected(std::string("dropped"));
    ASSERT_TRUE(host_->await_logged("verifydrafts.session_ended", static_cast<std::size_t>(i + 1)))
        << i;
  }
  // The last session's handle goes just after its end is logged.
  (void)platform::async::testing::eventually([&] { return host_capi_->open_handles() == 0; }, 60s);
  EXPECT_EQ(host_capi_->open_handles(), 0U);
  EXPECT_EQ(host_->count_logged("engine_unavailable"), 0U);
}

TEST_F(VerifySessions, OffersAndCarriersAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(VerifyDraftsServeConfig&)> host;
    std::function<void(VerifyDraftsClientConfig&)> client;
    R reason;
  } cases[] = {
      {"preset", {}, [](auto& c) { c.preset = neg::Preset::deep; }, R::preset_unavailable},
      {"backend", {}, [](auto& c) { c.verifier_backend = Backend::vulkan; }, R::backend_mismatch},
      {"budget", {}, [](auto& c) { c.budget.max_endpoints = 0; }, R::budget_infeasible},
      // The pin carrier is refused before the offer is read.
      {"params", {}, [](auto& c) { c.sampling.top_k = 2; }, R::params_mismatch},
      {"prompt", [](auto& h) { h.max_prompt_tokens = 5; }, {}, R::budget_infeasible},
      {"carriage",
       [](auto& h) { h.refuse_content_carriage = true; },
       {},
       R::content_carriage_refused},
  };
  for (const auto& c : cases) {
    host_ = std::make_unique<ComposedHost>();
    start_host(*same_, {}, c.host);
    auto config = client_config(*host_, proposer_, kPrompt);
    if (c.client) c.client(config);
    auto client = open_session(*host_, proposer_, std::move(config));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error(), "peer rejected the offer: " + std::string(neg::wire_word(c.reason)))
        << c.name;
  }
}

TEST_F(VerifySessions, SessionsWithoutAUsableLeaseEndBeforeAnEngineIsBuilt) {
  start_host(*same_);
  const sp::Peer stranger(0x33);
  struct Case {
    std::string name;
    std::optional<std::string> lease;
    std::string refusal;
  } cases[] = {
      {"none", std::nullopt, "no_lease"},
      {"unverified", "f0-unverified.abc", "no_lease"},
      {"other peer", sp::lease_for(stranger, kHostProfile), "peer_mismatch"},
      {"other profile", sp::lease_for(proposer_, ts::kOtherProfileId), "profile_mismatch"},
      {"no slots", sp::lease_for(proposer_, kHostProfile, [](auto& l) { l.slots = 0; }),
       "no_consume_right"},
      {"garbage", "not-a-lease", "invalid_lease"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto config = client_config(*host_, proposer_, kPrompt);
    config.lease = c.lease;
    auto client = open_session(*host_, proposer_, std::move(config));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error(), "transport failure: recv accept") << c.name;
    ASSERT_TRUE(host_->await_logged("verifydrafts.family_refused", ++n)) << c.name;
    EXPECT_EQ(host_->count_logged(R"("reason":")" + c.refusal + "\""),
              c.refusal == "no_lease" ? n : 1U)
        << c.name;
  }
  EXPECT_EQ(host_capi_->open_handles(), 0U);

  // A roster lease wins over a bad presented one.
  host_->roster->put(proposer_.peer_id, sp::lease_for(proposer_, kHostProfile));
  auto config = client_config(*host_, proposer_, kPrompt);
  config.lease = "not-a-lease";
  EXPECT_TRUE(open_session(*host_, proposer_, std::move(config)));
  EXPECT_EQ(host_->roster->len(), 1U);
}

TEST_F(VerifySessions, ASilentSessionGivesItsSlotBackSoon) {
  start_host(*same_);
  // Two silent sessions take the proposer's two slots.
  std::vector<corvane_transport::libp2p_backend::Libp2pSession> silent;
  for (int i = 0; i < 2; ++i) {
    auto s = run(proposer_.transport.dial(host_->listen_addr, host_->peer.peer_id, 20s));
    ASSERT_TRUE(s) << s.error().to_string();
    silent.push_back(std::move(*s));
  }
  // Well before the 300 s a speaking session may wait, both slots are free again.
  ASSERT_TRUE(host_->await_logged(R"("code":"first_frame_timeout")", 2, 40s));
  auto client = open_session(*host_, proposer_, client_config(*host_, proposer_, kPrompt));
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(run(client->round(Tokens{7})));
  EXPECT_EQ(host_->count_logged("per_peer_session_limit"), 0U);
}

TEST_F(VerifySessions, APeersThirdSessionAndTheNinthAreRefusedOverloaded) {
  start_host(*same_);
  namespace msg = corvane_transport::message;
  // A session the host must refuse: its first frame makes the stream known, and the refusal
  // is all that comes back.
  auto refusal_of = [&](sp::Peer& from) -> std::string {
    return run([&]() -> boost::asio::awaitable<std::string> {
      auto s = co_await from.transport.dial(host_->listen_addr, host_->peer.peer_id, 20s);
      if (!s) co_return "dial: " + s.error().to_string();
      msg::WireMessage ack{msg::ReceiptAck{"none"}};
      if (!co_await s->send(ack, 30s)) co_return "send failed";
      auto out = co_await sp::collect(*s, 30s);
      if (!out.error) co_return "no refusal";
      co_return out.error->code + ": " + out.error->message;
    }());
  };
  std::vector<std::unique_ptr<sp::Peer>> peers;
  for (std::uint8_t i = 0; i < 5; ++i) peers.push_back(std::make_unique<sp::Peer>(0x51 + i));
  // An accepted offer is an admitted session: the slots are taken when these return.
  std::vector<Client> held;
  auto hold = [&](const sp::Peer& p) {
    auto client = open_session(*host_, p, client_config(*host_, p, kPrompt));
    EXPECT_TRUE(client) << client.error();
    if (client) held.push_back(std::move(*client));
    return client.has_value();
  };
  ASSERT_TRUE(hold(*peers[0]));
  ASSERT_TRUE(hold(*peers[0]));
  EXPECT_EQ(refusal_of(*peers[0]), "overloaded: per_peer_session_limit");
  for (int p = 1; p <= 3; ++p) {
    ASSERT_TRUE(hold(*peers[p]));
    ASSERT_TRUE(hold(*peers[p]));
  }
  EXPECT_EQ(refusal_of(*peers[4]), "overloaded: session_limit");
  EXPECT_EQ(host_->count_logged("\"serving.refused\""), 2U);
  // Every held session still runs a round.
  for (auto& c : held) EXPECT_TRUE(run(c.round(Tokens{7})));
}

TEST_F(VerifySessions, TheLoopStopsOnTrueOrWhenItsSignalGoesButNotOnFalse) {
  start_host(*same_);
  host_->stop_tx->send(false);
  auto client = open_session(*host_, proposer_, client_config(*host_, proposer_, kPrompt));
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(run(client->round(Tokens{7})));
  host_->stop_tx.reset();
  ASSERT_TRUE(host_->await_logged(R"("reason":"shutdown_sender_dropped")"));
  // A session that had started goes on after the loop has ended.
  EXPECT_TRUE(run(client->round(Tokens{7})));
}

TEST_F(VerifySessions, AWindowBeyondTheContextEndsTheSessionWithTheEnginesRefusal) {
  start_host(*same_);
  Tokens long_prompt(248, 3);
  auto client = open_session(*host_, proposer_, client_config(*host_, proposer_, long_prompt));
  ASSERT_TRUE(client) << client.error();
  // 248 + 8 + 1 does not fit 256: the engine refuses before any work and the session ends.
  auto outcome = run(client->round(Tokens(8, 4)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), RoundError::Kind::Failed);
  EXPECT_EQ(outcome.error().detail(), "recv result");
  ASSERT_TRUE(host_->await_logged("verifydrafts.session_ended"));
  EXPECT_EQ(host_->count_logged(R"("kind":"engine_api")"), 1U);
  EXPECT_EQ(host_->count_logged(R"("reason":"engine_error")"), 1U);
  EXPECT_EQ(host_capi_->open_handles(), 0U);

  // The client keeps windows to what the verifier disclosed, and sends nothing outside it.
  auto second = open_session(*host_, proposer_, client_config(*host_, proposer_, kPrompt));
  ASSERT_TRUE(second) << second.error();
  for (const auto& window : {Tokens{}, Tokens(9, 4)}) {
    auto r = run(second->round(window));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RoundError::Kind::WindowOutOfRange);
    ASSERT_NE(r.error().cause<WindowBounds>(), nullptr);
    EXPECT_EQ(r.error().cause<WindowBounds>()->max, 8U);
  }
  EXPECT_TRUE(run(second->round(Tokens{7})));
}

}  // namespace
}  // namespace corvane_node::verifydrafts

namespace corvane_node::verifydrafts {
namespace {

namespace svd = corvane_session::verifydrafts;

// A proposer that writes the session's frames itself (the fixed session of the record tests).
class RawProposer {
 public:
  explicit RawProposer(const ComposedHost& host) {
    auto me = corvane_identity::installation::InstallationIdentity::from_seed(sp::seed_of(0x11));
    wire_.emplace(run(dial_quic(me, host.listen_addr, host.peer.key.public_key(), 10s)).value());
  }
  std::expected<boost::json::value, WireError> send(const boost::json::value& v) {
    if (auto sent = run(wire_->send_json(v, 10s)); !sent) return std::unexpected(sent.error());
    return run(wire_->recv_json(20s));
  }
  boost::json::value send(const svd::VerifyDrafts& r) {
    return send(boost::json::value(r.to_json())).value();
  }
  bool send_only(const boost::json::value& v) { return run(wire_->send_json(v, 10s)).has_value(); }

 private:
  std::optional<QuicVerifyWire> wire_;
};

boost::json::value commit_of(const svd::VerifyDrafts& req, const svd::VerifyDraftsResult& res) {
  corvane_session::CommitPrefix c{ts::kSessionId,         req.round,
                                  req.parent_prefix_hash, res.accepted_tokens(req.window_tokens),
                                  res.new_prefix_hash,    ts::kProfileId,
                                  ts::params_hash(),      ts::proposer().installation_id};
  return boost::json::value(svd::WirePrefixCommit::from(c).to_json());
}

TEST_F(VerifySessions, TheVerifierRefusesForgedReplayedStaleAndForeignRequests) {
  // The record tests' session: their profile, parameters and proposer key.
  start_host(
      *same_, {}, [](auto& c) { c.generation_params = ts::params(); }, ts::kProfileId);
  RawProposer p(*host_);
  const std::string genesis(corvane_session::GENESIS_PREFIX_HASH);
  ASSERT_TRUE(p.send_only(boost::json::value(
      neg::WireSessionLease{sp::lease_for(proposer_, ts::kProfileId)}.to_json())));
  auto accept = p.send(boost::json::value(neg::SessionOffer{
      ts::kSessionId, std::string(corvane_session::PROTOCOL_VERSION), neg::Preset::fast,
      neg::SessionBudget{1, 120, 4096}, Backend::cpu, ts::kProfileId, ts::params_hash()}
                                              .to_json()));
  ASSERT_TRUE(accept && neg::SessionAccept::from_json(*accept)) << ts::text_of(*accept);

  auto code_of = [](const boost::json::value& v) {
    return std::string(v.as_object().at("code").as_string());
  };
  // Round 1 is verified and signed by the verifier, but never committed.
  const auto first = ts::request(1, 1, genesis, Tokens{7, 7}, 1000);
  auto result = svd::VerifyDraftsResult::parse(p.send(first));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->seq, 1U);
  EXPECT_TRUE(svd::verify_verify_drafts_result_signature(*result, ts::verifier().verifying));
  // The same frame again is a replay; a frame signed by another key is refused unread.
  EXPECT_EQ(code_of(p.send(first)), "replayed_request");
  auto forged = ts::request(2, 2, genesis, Tokens{7});
  forged.signature = *svd::sign_verify_drafts(forged, ts::stranger().signing);
  EXPECT_EQ(code_of(p.send(forged)), "bad_frame");
  // 250 ms after its deadline the uncommitted round is dropped, and idleness counts again.
  ASSERT_TRUE(host_->await_logged("verifydrafts.round_expired"));
  // A commit with an upper-case hash is no commit at all.
  auto loud = commit_of(first, *result);
  auto& hash = loud.as_object()["new_prefix_hash"];
  std::string upper(hash.as_string());
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  hash = upper;
  auto bad = p.send(loud).value();
  EXPECT_EQ(code_of(bad), "bad_frame");
  EXPECT_TRUE(bad.as_object().at("round").is_null());

  // Round 2 from the genesis hash again is verified and committed; a repeated commit says nothing.
  const auto second = ts::request(3, 2, genesis, Tokens{5, 6, 7});
  auto result2 = svd::VerifyDraftsResult::parse(p.send(second));
  ASSERT_TRUE(result2);
  EXPECT_EQ(result2->seq, 2U);
  ASSERT_TRUE(p.send_only(commit_of(second, *result2)));
  ASSERT_TRUE(p.send_only(commit_of(second, *result2)));
  // A request on a stale parent is cancelled, and the session goes on.
  auto stale = p.send(ts::request(4, 3, genesis, Tokens{5}));
  EXPECT_EQ(std::string(stale.as_object().at("reason").as_string()), "parent_mismatch");
  ASSERT_TRUE(host_->await_logged("verifydrafts.round_committed"));
  EXPECT_EQ(host_->count_logged("verifydrafts.round_committed"), 1U);

  // A window beyond the disclosed 8 is refused before the engine sees it.
  EXPECT_EQ(code_of(p.send(ts::request(5, 3, result2->new_prefix_hash, Tokens(9, 4)))),
            "payload_too_large");

  // Another profile ends the session.
  auto foreign = ts::request(6, 4, result2->new_prefix_hash, Tokens{5});
  foreign.profile_id = ts::kOtherProfileId;
  ts::resign(foreign);
  EXPECT_EQ(code_of(p.send(foreign)), "profile_mismatch");
  ASSERT_TRUE(host_->await_logged("verifydrafts.session_ended"));
  EXPECT_EQ(host_->count_logged(R"("reason":"frame_rejected","rounds":"2")"), 1U);
}

}  // namespace
}  // namespace corvane_node::verifydrafts
