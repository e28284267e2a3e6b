// The family-verified road against scripted verifiers on real QUIC loopback sessions: every round
// failure the road can meet, a deep verifier that disagrees under each preset, the window caps
// and the budget. This node's own engine is scripted too (it drafts the prompt's own ids and
// accepts its whole window), so each row is only about what the peers answer.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_desktop/chat/family_chat.hpp"
#include "corvane_desktop/chat/remote_select.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/presence/lease_earning.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_node/verifydrafts/wire.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/task.hpp"
#include "testsupport/corvane_node/scripted_runtime.hpp"

namespace corvane_desktop::chat {
namespace {

namespace json = boost::json;
namespace vd = corvane_node::verifydrafts;
namespace svd = corvane_session::verifydrafts;
namespace neg = corvane_session::negotiation;
using boost::asio::awaitable;
using common::preset::ExecutionPreset;
using corvane_transport::libp2p_backend::Libp2pListener;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::libp2p_backend::Libp2pTransport;
using namespace std::chrono_literals;

constexpr std::uint32_t kCorrection = 7;
const std::string kProfile = "cvp1:" + std::string(64, 'a');

// How a scripted verifier answers one window.
enum class Answer : std::uint8_t {
  Accept,        // the whole window and its next token
  Diverge,       // all but the window's last token, then its own
  Reject,        // a rejection frame
  Cancel,        // a cancel-round frame
  Garbage,       // a frame with "code" that is no rejection
  Silent,        // nothing: the round times out
  Close,         // the session is closed
  BadSignature,  // a result signed with another key
  Stale,         // the previous round's result once more
};

struct Play {
  std::uint32_t window_max = 8;
  std::vector<Answer> rounds;  // by round; Accept after the last
};

std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return seed;
}

// A verifier that speaks the session's frames over its own QUIC listener and answers each window
// as its play says.
class ScriptedVerifier {
 public:
  ScriptedVerifier(std::uint8_t fill, Play play)
      : key_(platform::crypto::Ed25519SigningKey::from_seed(seed_of(fill))),
        other_key_(platform::crypto::Ed25519SigningKey::from_seed(seed_of(fill ^ 0xff))),
        peer_id_(corvane_identity::installation::peer_id_for(key_.public_key())),
        installation_id_(corvane_identity::installation::installation_id_for(key_.public_key())),
        play_(std::move(play)),
        transport_(Libp2pTransport::create(key_).value()) {}

  ~ScriptedVerifier() {
    stop_ = true;
    if (loop_.valid()) (void)loop_.join_blocking();
  }

  bool start() {
    auto listener = platform::async::block_on(transport_.listen_with("127.0.0.1:0", false)).value();
    if (!listener) return false;
    addr_ = listener->listen_addr();
    loop_ =
        platform::async::spawn(accept_loop(std::make_shared<Libp2pListener>(std::move(*listener))));
    return true;
  }

  const std::string& addr() const { return addr_; }
  const std::string& peer_id() const { return peer_id_; }
  std::vector<std::size_t> windows() const {
    const std::lock_guard g(lock_);
    return windows_;
  }
  corvane_tracker_api::PeerEntry entry() const {
    corvane_tracker_api::PeerEntry e;
    e.peer_id = peer_id_;
    e.addresses = {addr_};
    e.free_slots = 1;
    return e;
  }

 private:
  awaitable<void> accept_loop(std::shared_ptr<Libp2pListener> listener) {
    std::vector<platform::async::JoinHandle<void>> sessions;
    while (!stop_) {
      auto session = co_await listener->accept(200ms);
      if (session) sessions.push_back(platform::async::spawn(serve(std::move(*session))));
    }
    for (auto& s : sessions) (void)co_await s.join();
  }

  svd::VerifyDraftsResult answer(const svd::VerifyDrafts& req, std::uint64_t seq,
                                 std::size_t accepted, bool foreign_key) const {
    svd::VerifyDraftsResult r;
    r.session_id = req.session_id;
    r.protocol_version = std::string(corvane_session::PROTOCOL_VERSION);
    r.seq = seq;
    r.round = req.round;
    r.accepted_prefix_len = static_cast<std::uint32_t>(accepted);
    if (accepted < req.window_tokens.size())
      r.divergence_point = static_cast<std::uint32_t>(accepted);
    r.correction = kCorrection;
    r.new_prefix_hash = *corvane_session::compute_prefix_hash(req.parent_prefix_hash,
                                                              r.accepted_tokens(req.window_tokens));
    r.verify_pass_ms = 0;
    r.nonce_echo = req.nonce;
    r.sender = installation_id_;
    r.signature = *svd::sign_verify_drafts_result(r, foreign_key ? other_key_ : key_);
    return r;
  }

  awaitable<void> serve(Libp2pSession session) {
    auto wire = vd::QuicVerifyWire::over_session(std::move(session));
    std::size_t round = 0;
    std::uint64_t seq = 0;
    std::optional<json::value> last;
    while (!stop_) {
      auto frame = co_await wire.recv_json(1s);
      if (!frame) {
        if (frame.error().kind() == vd::WireError::Kind::Timeout) continue;
        co_return;
      }
      if (!frame->is_object()) continue;
      const auto& o = frame->as_object();
      if (o.contains("budget")) {
        auto offer = neg::SessionOffer::from_json(*frame);
        if (!offer) co_return;
        const neg::SessionAccept accept{
            offer->session_id, offer->protocol_version, offer->preset, offer->budget,
            neg::EngineDisclosure{neg::Backend::cpu, true, play_.window_max}};
        (void)co_await wire.send_json(json::value(accept.to_json()), 10s);
        continue;
      }
      if (!o.contains("window_tokens")) continue;  // the pin carrier and the commits
      auto req = svd::VerifyDrafts::parse(*frame);
      if (!req) co_return;
      {
        const std::lock_guard g(lock_);
        windows_.push_back(req->window_tokens.size());
      }
      const auto play = round < play_.rounds.size() ? play_.rounds[round] : Answer::Accept;
      ++round;
      std::optional<json::value> reply;
      switch (play) {
        case Answer::Accept:
          reply = json::value(answer(*req, ++seq, req->window_tokens.size(), false).to_json());
          break;
        case Answer::Diverge:
          reply = json::value(answer(*req, ++seq, req->window_tokens.size() - 1, false).to_json());
          break;
        case Answer::BadSignature:
          reply = json::value(answer(*req, ++seq, req->window_tokens.size(), true).to_json());
          break;
        case Answer::Reject:
          reply = json::value(svd::RejectionFrame{
              req->session_id,
              neg::FrameRejectReason::overloaded,
              req->round,
              {}}.to_json());
          break;
        case Answer::Cancel:
          reply = json::value(svd::CancelRoundFrame{req->session_id, req->round,
                                                    neg::CancelRoundReason::round_mismatch}
                                  .to_json());
          break;
        case Answer::Garbage:
          reply = json::value{{"code", "x"}};
          break;
        case Answer::Stale:
          reply = last;
          break;
        case Answer::Silent:
          break;
        case Answer::Close:
          co_return;
      }
      if (play == Answer::Accept || play == Answer::Diverge) last = reply;
      if (reply) (void)co_await wire.send_json(*reply, 10s);
    }
  }

  platform::crypto::Ed25519SigningKey key_;
  platform::crypto::Ed25519SigningKey other_key_;
  std::string peer_id_;
  std::string installation_id_;
  Play play_;
  Libp2pTransport transport_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::size_t> windows_;
  platform::async::JoinHandle<void> loop_;
};

// An engine that accepts every window it checks.
class AcceptingEngine final : public vd::BatchVerifyEngine {
 public:
  awaitable<std::expected<vd::VerifyOutcome, corvane_runtime::RuntimeError>> verify_window(
      std::vector<std::uint32_t> window, vd::GenerationParams) override {
    co_return vd::VerifyOutcome{static_cast<std::uint32_t>(window.size()), std::nullopt};
  }
  vd::EngineDisclosure capabilities() const override { return {vd::Backend::cpu, true, 8}; }
};

// The program's state as the road uses it, with what the road left in it.
class RoadState final : public ChatState {
 public:
  RoadState()
      : runtime_(std::make_shared<corvane_node::testsupport::ScriptedRuntime>()),
        engines_(std::make_shared<vd::FamilyEngineSource>(
            vd::FamilyEngineSource::Ready{std::make_shared<AcceptingEngine>()})) {
    auto [t, s] = corvane_telemetry::Telemetry::memory();
    telemetry_ = t;
    sink = s;
  }

  std::shared_ptr<corvane_telemetry::Telemetry> telemetry() const override { return telemetry_; }
  common::IdentityCache& identity() const override { return identity_; }
  presence::LeaseSlots& leases() override { return leases_; }
  ReceiptQueue& receipts() override {
    ++receipts_asked;
    return receipts_;
  }
  awaitable<ChatFacts> facts(bool) override {
    ChatFacts f;
    f.node = HostedNode{nullptr, kProfile, "127.0.0.1:9", runtime_, "cpu"};
    f.family_engine = engines_;
    co_return f;
  }
  awaitable<std::optional<std::string>> keep_turn(PendingTurn,
                                                  std::optional<std::string>) override {
    ++turns_kept;
    co_return std::nullopt;
  }
  awaitable<RemoteExecutorPtr> pooled_executor(std::string, MakeRemoteExecutor) override {
    ADD_FAILURE() << "the family road runs no remote executor";
    co_return nullptr;
  }
  awaitable<std::pair<std::shared_ptr<corvane_node::measure::PeerMetrics>, std::filesystem::path>>
  peer_metrics() override {
    co_return std::pair{nullptr, std::filesystem::path()};
  }
  awaitable<std::shared_ptr<corvane_node::measure::PeerMetrics>> keep_peer_metrics(
      std::shared_ptr<corvane_node::measure::PeerMetrics> opened) override {
    co_return opened;
  }
  awaitable<void> keep_family_engage_last(std::string word) override {
    engage_last = std::move(word);
    co_return;
  }
  awaitable<void> keep_family_cohort(std::uint32_t c) override {
    cohort = c;
    co_return;
  }
  awaitable<void> keep_peer_cap(std::string, FamilyPeerCap) override { co_return; }
  awaitable<void> keep_probe_verdict(std::string) override { co_return; }

  std::vector<std::string> engage_lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.find(R"("event":"family.engage")") != std::string::npos) out.push_back(l);
    return out;
  }

  std::shared_ptr<corvane_telemetry::MemSink> sink;
  std::optional<std::uint32_t> cohort;
  std::optional<std::string> engage_last;
  int receipts_asked = 0;
  int turns_kept = 0;

 private:
  std::shared_ptr<corvane_node::testsupport::ScriptedRuntime> runtime_;
  std::shared_ptr<vd::FamilyEngineSource> engines_;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry_;
  mutable common::IdentityCache identity_;
  presence::MemoryLeaseSlots leases_;
  platform::async::TaskSet tasks_;
  ReceiptQueue receipts_{tasks_};
};

// A line the road wrote for one deep verifier (by its index in the row's deep list).
struct DeepLine {
  std::size_t verifier;
  std::string reason;
  std::string detail;  // empty: the line has none
};

struct Row {
  std::string name;
  ExecutionPreset preset;
  std::optional<std::uint32_t> max_tokens;
  Play main;
  std::vector<Play> deep;  // listed after the production peer, in hub order
  // What the user gets: an answer of this many tokens, or the road declines with `declined`.
  std::optional<std::size_t> tokens;
  std::string declined;
  std::uint32_t cohort = 1;
  std::vector<std::size_t> windows;  // the production peer's windows, in order
  std::vector<DeepLine> deep_lines;
};

// GCC 12 at -O2 takes the moved-from vectors of this table's temporaries for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Words that one turn cannot meet: "torn_down" needs a second violation in a session and
// "session_torn_down" a round after a torn-down one, but the road stops at the first failure.
std::vector<Row> rows() {
  using A = Answer;
  const auto fast = ExecutionPreset::fast;
  const auto deep = ExecutionPreset::deep;
  // Each 8-token window commits 9 tokens (the verifier's next one rides along).
  std::vector<Row> out = {
      {"whole answer in budget", fast, 20, {}, {}, 20, "", 1, {8, 8, 2}, {}},
      {"default budget", fast, std::nullopt, {}, {}, 256, "", 1, {}, {}},
      {"peer window 1", fast, 3, {1, {}}, {}, 3, "", 1, {1, 1}, {}},
      {"peer window 32 is cut to 8", fast, 10, {32, {}}, {}, 10, "", 1, {8, 1}, {}},
      {"budget below the window", fast, 5, {}, {}, 5, "", 1, {5}, {}},
      {"divergence goes on with the next window",
       fast,
       16,
       {8, {A::Diverge}},
       {},
       16,
       "",
       1,
       {8, 8},
       {}},
  };
  const struct {
    Answer answer;
    std::string word;
  } failures[] = {
      {A::Reject, "rejected"},  {A::Cancel, "cancelled"},          {A::BadSignature, "violation"},
      {A::Silent, "timed_out"}, {A::Garbage, "unparsable_result"}, {A::Close, "io"},
  };
  // 28 whole windows, then the 4 tokens left.
  out[1].windows.assign(28, 8);
  out[1].windows.push_back(4);
  for (const auto& f : failures) {
    out.push_back({f.word + " in the first round",
                   fast,
                   20,
                   {8, {f.answer}},
                   {},
                   std::nullopt,
                   f.word,
                   1,
                   {8},
                   {}});
    // A later round's failure keeps the earlier rounds' answer and logs no word.
    out.push_back({f.word + " in the second round",
                   fast,
                   20,
                   {8, {A::Accept, f.answer}},
                   {},
                   9,
                   "",
                   1,
                   {8, 8},
                   {}});
  }
  // A stale result can only come once a round was settled.
  out.push_back({"dropped in the second round",
                 fast,
                 20,
                 {8, {A::Accept, A::Stale}},
                 {},
                 9,
                 "",
                 1,
                 {8, 8},
                 {}});

  // A deep verifier that disagrees: only the presets with a cohort ask it.
  for (const auto preset : {ExecutionPreset::fast, ExecutionPreset::balanced, ExecutionPreset::deep,
                            ExecutionPreset::verified, ExecutionPreset::maximum}) {
    const bool asks = preset >= ExecutionPreset::deep;
    const std::string word(common::preset::word(preset));
    out.push_back({"disagreement under " + word,
                   preset,
                   20,
                   {},
                   {{8, {A::Diverge}}},
                   asks ? std::nullopt : std::optional<std::size_t>(20),
                   asks ? "deep_disagreement_recompute" : "",
                   1,
                   asks ? std::vector<std::size_t>{8} : std::vector<std::size_t>{8, 8, 2},
                   asks ? std::vector<DeepLine>{{0, "deep_disagreement_recompute", ""}}
                        : std::vector<DeepLine>{}});
  }
  // The third of three deep verifiers disagrees in the second round: the first round's tokens,
  // which all four verified, are the answer.
  out.push_back({"third deep verifier disagrees later",
                 ExecutionPreset::maximum,
                 20,
                 {},
                 {{}, {}, {8, {A::Accept, A::Diverge}}},
                 9,
                 "",
                 4,
                 {8, 8},
                 {{2, "deep_disagreement_recompute", ""}}});
  // Only three deep verifiers join; a fourth listed one is never asked.
  out.push_back({"a fourth listed verifier is not asked",
                 ExecutionPreset::verified,
                 9,
                 {},
                 {{}, {}, {}, {8, {A::Diverge}}},
                 9,
                 "",
                 4,
                 {8},
                 {}});
  // A deep verifier's own failures end the attempt, with the word as its line's detail.
  out.push_back({"deep verifier rejects",
                 deep,
                 20,
                 {},
                 {{8, {A::Reject}}},
                 std::nullopt,
                 "deep_verifier_unavailable",
                 1,
                 {8},
                 {{0, "deep_verifier_unavailable", "rejected"}}});
  // The window follows the production peer; a deep verifier with a smaller one cannot take it.
  out.push_back({"deep verifier window below the peer's",
                 deep,
                 20,
                 {},
                 {{2, {}}},
                 std::nullopt,
                 "deep_verifier_unavailable",
                 1,
                 {8},
                 {{0, "deep_verifier_unavailable", "window_too_large"}}});
  return out;
}
#pragma GCC diagnostic pop

TEST(FamilyRounds, EachRowEndsWithItsAnswerOrItsWord) {
  const auto identity =
      corvane_identity::installation::InstallationIdentity::from_seed(seed_of(0x01));
  const auto me = corvane_identity::installation::peer_id_for(identity.public_key());
  std::uint8_t fill = 0x40;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    ScriptedVerifier main(fill++, row.main);
    ASSERT_TRUE(main.start());
    std::vector<std::unique_ptr<ScriptedVerifier>> deep;
    std::vector<corvane_tracker_api::PeerEntry> listed{main.entry()};
    for (const auto& play : row.deep) {
      deep.push_back(std::make_unique<ScriptedVerifier>(fill++, play));
      ASSERT_TRUE(deep.back()->start());
      listed.push_back(deep.back()->entry());
    }
    // The cohort as the same-profile road picks it for the row's preset.
    const auto pick = pick_swarm_peer(listed, me, row.preset);
    ASSERT_TRUE(pick);
    ASSERT_EQ(pick->production, 0U);
    std::vector<FamilyCohortPeer> cohort;
    for (const auto& c : pick->cohort) cohort.push_back({c.dial_addr, c.peer_id});

    RoadState state;
    std::vector<std::string> emitted;
    DeltaEmitter emit = [&](std::string_view d) { emitted.emplace_back(d); };
    auto reply = platform::async::block_on(
                     try_family_verified_chat(row.max_tokens, state, kProfile, {{"user", "hello"}},
                                              pick->preferred_dial_addr, main.peer_id(), identity,
                                              cohort, emit, std::nullopt))
                     .value();
    const auto lines = state.engage_lines();
    std::string all_lines;
    for (const auto& l : lines) all_lines += l + "\n";

    EXPECT_EQ(main.windows(), row.windows);
    if (row.tokens) {
      ASSERT_TRUE(reply) << all_lines;
      EXPECT_EQ(reply->at("completion_tokens").to_number<std::size_t>(), *row.tokens);
      ASSERT_EQ(emitted.size(), 1U);
      EXPECT_EQ(reply->at("content").as_string(), emitted[0]);
      EXPECT_EQ(json::serialize(reply->at("family_engage")),
                fmt::format(R"({{"cohort":{},"engaged":true,"reason":"elected"}})", row.cohort));
      EXPECT_EQ(state.cohort, std::optional<std::uint32_t>(row.cohort));
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(
                    fmt::format(R"("peer":"{}","engaged":"true","reason":"elected","cohort":"{}",)",
                                main.peer_id(), row.cohort)),
                std::string::npos)
          << lines.back();
      EXPECT_NE(lines.back().find(fmt::format(R"("tokens":"{}")", *row.tokens)), std::string::npos)
          << lines.back();
    } else {
      EXPECT_FALSE(reply) << json::serialize(*reply);
      EXPECT_TRUE(emitted.empty());
      EXPECT_EQ(state.cohort, std::nullopt);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(fmt::format(R"("peer":"{}","engaged":"false","reason":"{}"}})",
                                              main.peer_id(), row.declined)),
                std::string::npos)
          << lines.back();
    }
    // One line per deep verifier that ended the loop, then the road's own.
    ASSERT_EQ(lines.size(), row.deep_lines.size() + 1) << all_lines;
    for (std::size_t i = 0; i < row.deep_lines.size(); ++i) {
      const auto& want = row.deep_lines[i];
      std::string tail = fmt::format(R"("peer":"{}","engaged":"false","reason":"{}")",
                                     deep[want.verifier]->peer_id(), want.reason);
      tail += want.detail.empty() ? "}" : fmt::format(R"(,"detail":"{}"}})", want.detail);
      EXPECT_NE(lines[i].find(tail), std::string::npos) << lines[i];
    }
    // The road leaves nothing else behind: no receipt, no history, no fall-back word (the
    // same-profile road writes that).
    EXPECT_EQ(state.receipts_asked, 0);
    EXPECT_EQ(state.turns_kept, 0);
    EXPECT_EQ(state.engage_last, std::nullopt);
  }
}

}  // namespace
}  // namespace corvane_desktop::chat
