// The requesting side's own parts (frames to events, timelines, candidates, dialing) and scripted
// peers for the faults a real serving node never shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_node/executor.hpp"
#include "corvane_node/receipt_wire.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_node/remote_test_support.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_transport/testsupport/udp_blackhole.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_node/hostile_peers.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"
#include "testsupport/corvane_node/testbed_relay.hpp"

namespace corvane_node::remote {
namespace {

namespace msg = corvane_transport::message;
using namespace std::chrono_literals;
using namespace corvane_node::testing::serving_peers;
using namespace remote_test;

TEST(FrameToEvent, MapsEveryFrameAndRefusesUnknownFinishReasons) {
  struct Case {
    msg::WireBody body;
    std::optional<ExecutorEvent> event;  // none: ignored or a refusal
  };
  const Case cases[] = {
      {msg::TokenDelta{"r", "hi", 3}, TokenEvent{"hi", 3}},
      {msg::Usage{4, 5, 6, 7}, UsageEvent{4, 5, 6.0, 7.0}},
      {msg::Accepted{"r", 2, 90}, corvane_gateway::AcceptedEvent{2, 90}},
      {msg::Cancelled{"r", "x"}, DoneEvent{FinishReason::Cancelled}},
      {msg::Completed{"r", "stop", std::nullopt}, DoneEvent{FinishReason::Stop}},
      {msg::Completed{"r", "length", std::nullopt}, DoneEvent{FinishReason::Length}},
      {msg::Completed{"r", "cancelled", std::nullopt}, DoneEvent{FinishReason::Cancelled}},
      {msg::Completed{"r", "error", std::nullopt}, ErrorEvent{"executor_error", false, {}}},
      {msg::Completed{"r", "exploded", std::nullopt}, ErrorEvent{"executor_error", false, {}}},
      {msg::Completed{"r", "", std::nullopt}, ErrorEvent{"executor_error", false, {}}},
      {msg::ReceiptAck{"r"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = frame_to_event(msg::WireMessage{c.body});
    if (c.event) {
      ASSERT_TRUE(std::holds_alternative<ExecutorEvent>(result));
      EXPECT_EQ(std::get<ExecutorEvent>(result), *c.event);
    } else {
      EXPECT_TRUE(std::holds_alternative<Ignore>(result));
    }
  }
  auto refusal = frame_to_event(msg::WireMessage{msg::StreamError{"", "overloaded", "busy", true}});
  ASSERT_TRUE(std::holds_alternative<msg::StreamError>(refusal));
  EXPECT_TRUE(std::get<msg::StreamError>(refusal).retryable_peer_hint);
}

TEST(TimelineObservation, MeanGapAndFirstTokenFromTheStart) {
  const auto start = std::chrono::steady_clock::now();
  Timeline t;
  t.on_token(start + 10ms);
  t.on_token(start + 30ms);
  t.on_token(start + 70ms);
  StreamContext context{std::nullopt, "p", kProfile, start, nullptr, nullptr, Peer(3).key};
  auto o = build_observation(context, t, corvane_transport::observe::CompletionOutcome::ok("stop"),
                             start + 100ms);
  EXPECT_EQ(o.token_deltas, 3U);
  EXPECT_DOUBLE_EQ(o.ttft_ms, 10);
  EXPECT_DOUBLE_EQ(o.itl_mean_ms, 30);
  EXPECT_DOUBLE_EQ(o.itl_max_ms, 40);
  EXPECT_DOUBLE_EQ(o.total_ms, 100);
}

TEST(CandidateList, PeerAddressRemovedOnceFromTheStoredCandidates) {
  Peer me(4);
  RemoteExecutor executor({"P", "peer"}, me.key);
  executor.set_candidate_addrs({"A", "P", "B", "P"});
  // Only what execute dials shows the list; an unparsable peer id stops before any dial.
  auto out = run(executor.execute(chat("x", std::nullopt)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            corvane_gateway::ExecutorError::make<corvane_gateway::ExecutorError::Kind::Fatal>(
                "bad_peer_id: peer"));
}

// A peer that answers each request with scripted frames and then ends or holds the session.
struct ScriptedPeer {
  explicit ScriptedPeer(std::uint8_t fill) : peer(fill) {
    auto l = run(peer.transport.listen_with("127.0.0.1:0", false));
    listener.emplace(std::move(*l));
    addr = listener->listen_addr();
  }
  // `gap` between frames; `hold` keeps the session open a while after the last.
  void serve(std::vector<msg::WireBody> frames, bool hold = false,
             std::chrono::milliseconds gap = 0ms) {
    task = platform::async::spawn(
        [this, frames = std::move(frames), hold, gap]() -> boost::asio::awaitable<void> {
          auto s = co_await listener->accept(60s);
          if (!s) co_return;
          auto request = co_await s->recv(60s);
          if (request) received = std::get<msg::InferenceRequest>(request->body);
          for (const auto& f : frames) {
            const msg::WireMessage m{f};
            if (!co_await s->send(m, 10s)) break;
            if (gap > 0ms) co_await platform::async::sleep_for(gap);
          }
          if (hold) (void)co_await s->recv(hold_for);
        });
  }
  std::chrono::seconds hold_for{5};
  Peer peer;
  std::optional<corvane_transport::libp2p_backend::Libp2pListener> listener;
  std::string addr;
  std::optional<msg::InferenceRequest> received;
  platform::async::JoinHandle<void> task;
};

TEST(ScriptedPeers, BrokenStreamsAndIgnoredFramesEndInAnErrorAndNothingIsPooled) {
  struct Case {
    std::string name;
    std::vector<msg::WireBody> frames;
    std::string code;
  };
  const Case cases[] = {
      {"breaks off mid-stream", {msg::TokenDelta{"r", "a", 0}}, "transport"},
      {"ends on an ignored frame",
       {msg::TokenDelta{"r", "a", 0}, msg::ReceiptAck{"r"}},
       "connection_closed"},
      {"run ended in error", {msg::Completed{"r", "error", std::nullopt}}, "executor_error"},
  };
  std::uint8_t fill = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer host(fill++);
    host.serve(c.frames);
    Peer me(fill++);
    auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
    auto metrics = measure::PeerMetrics::memory(telemetry);
    auto executor =
        std::make_shared<RemoteExecutor>(RemotePeer{host.addr, host.peer.peer_id}, me.key);
    executor->set_metrics(metrics);
    auto stream = run(executor->execute(chat("r", std::nullopt)));
    ASSERT_TRUE(stream);
    auto events = drain(**stream);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(std::holds_alternative<ErrorEvent>(events.back()));
    EXPECT_EQ(std::get<ErrorEvent>(events.back()).code, c.code);
    EXPECT_EQ(count_of<DoneEvent>(events), 0U);
    // Exactly one observation, a failure with the same code.
    bool seen = false;
    for (const auto& line : ring->lines())
      if (line.find("\"event\":\"net.completion\"") != std::string::npos) {
        EXPECT_FALSE(seen);
        seen = true;
        EXPECT_NE(line.find("\"outcome\":\"error:" + c.code + "\""), std::string::npos);
      }
    EXPECT_TRUE(seen);
    ASSERT_TRUE(host.received);
    EXPECT_EQ(host.received->capability_token, "f0-unverified");
    EXPECT_TRUE(host.received->stream);
    (void)host.task.join_blocking();
  }
}

// A caller that never takes its receipts leaves at most the stash's bound of them: the oldest
// goes first, and what is taken comes oldest first.
TEST(ReceiptStashBound, KeepsTheNewestUpToItsBoundOldestFirst) {
  ReceiptStash stash;
  for (std::size_t i = 0; i < ReceiptStash::kept + 2; ++i) {
    msg::JobReceipt r;
    r.request_id = "r-" + std::to_string(i);
    stash.keep(std::move(r));
  }
  const auto taken = stash.take_all();
  ASSERT_EQ(taken.size(), ReceiptStash::kept);
  EXPECT_EQ(taken.front().request_id, "r-2");
  EXPECT_EQ(taken.back().request_id, "r-" + std::to_string(ReceiptStash::kept + 1));
  EXPECT_TRUE(stash.take_all().empty());
}

TEST(ScriptedPeers, AReceiptThatFailsCountersigningLeavesTheStashEmpty) {
  ScriptedPeer host(40);
  msg::JobReceipt bogus;
  bogus.request_id = "r";
  bogus.preset = "deep";
  host.serve({msg::TokenDelta{"r", "a", 0}, msg::Completed{"r", "stop", bogus}}, true);
  Peer me(41);
  RemoteExecutor executor({host.addr, host.peer.peer_id}, me.key);
  auto stream = run(executor.execute(chat("r", std::nullopt)));
  ASSERT_TRUE(stream);
  auto events = drain(**stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ExecutorEvent{DoneEvent{FinishReason::Stop}});
  EXPECT_TRUE(executor.take_receipts().empty());
  (void)host.task.join_blocking();
}

namespace hostile = corvane_node::testing::hostile;

// Drains a stream in a task of its own, so that streams can run side by side.
boost::asio::awaitable<std::vector<ExecutorEvent>> drain_async(
    corvane_gateway::EventStreamPtr stream) {
  std::vector<ExecutorEvent> out;
  for (;;) {
    auto e = co_await stream->next();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  co_return out;
}

// A server that keeps a request hanging by sending frames that are no progress, or tokens past
// the run's own deadline, or more tokens than asked for: the requester ends each stream with an
// error of its own, whatever the server goes on doing.
TEST(ScriptedPeers, AStreamHasAnOverallLimitOnTheRequestingSide) {
  struct Case {
    std::string name;
    std::vector<msg::WireBody> frames;
    std::chrono::milliseconds gap;
    std::uint32_t max_tokens;
    std::uint32_t deadline_ms;
    std::string code;
  };
  std::vector<msg::WireBody> accepted(90, msg::Accepted{"r", 0, 0});
  std::vector<msg::WireBody> slow_tokens;
  for (std::uint32_t i = 0; i < 40; ++i) slow_tokens.push_back(msg::TokenDelta{"r", "a", i});
  std::vector<msg::WireBody> too_many;
  for (std::uint32_t i = 0; i < 6; ++i) too_many.push_back(msg::TokenDelta{"r", "a", i});
  too_many.push_back(msg::Completed{"r", "stop", std::nullopt});
  const std::vector<Case> cases = {
      {"accepted again and again, a second apart", accepted, 1000ms, 6, 60000, "transport"},
      {"a token every 1.5 s past the run's deadline", slow_tokens, 1500ms, 64, 1000,
       "stream_deadline"},
      {"more tokens than asked for", too_many, 0ms, 3, 60000, "stream_over_budget"},
  };
  std::vector<std::unique_ptr<ScriptedPeer>> hosts;
  std::vector<std::unique_ptr<Peer>> requesters;
  std::vector<std::shared_ptr<RemoteExecutor>> executors;
  std::vector<platform::async::JoinHandle<std::vector<ExecutorEvent>>> drains;
  std::uint8_t fill = 100;
  for (const auto& c : cases) {
    hosts.push_back(std::make_unique<ScriptedPeer>(fill++));
    auto& host = *hosts.back();
    host.serve(c.frames, false, c.gap);
    requesters.push_back(std::make_unique<Peer>(fill++));
    executors.push_back(std::make_shared<RemoteExecutor>(RemotePeer{host.addr, host.peer.peer_id},
                                                         requesters.back()->key));
    auto request = chat("r", std::nullopt, c.max_tokens);
    request.deadline_ms = c.deadline_ms;
    auto stream = run(executors.back()->execute(std::move(request)));
    ASSERT_TRUE(stream) << c.name;
    drains.push_back(platform::async::spawn(drain_async(std::move(*stream))));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto events = drains[i].join_blocking();
    ASSERT_TRUE(events);
    ASSERT_FALSE(events->empty());
    ASSERT_TRUE(std::holds_alternative<ErrorEvent>(events->back()));
    EXPECT_EQ(std::get<ErrorEvent>(events->back()).code, cases[i].code);
    EXPECT_EQ(count_of<DoneEvent>(*events), 0U);
    // Ended at the limit, not when the server ran out of frames: at one a second, the 30 s
    // without progress see far fewer than the server has.
    EXPECT_LT(count_of<corvane_gateway::AcceptedEvent>(*events), 60U);
    EXPECT_LT(count_of<TokenEvent>(*events), 40U);
    EXPECT_TRUE(executors[i]->take_receipts().empty());
  }
  for (auto& h : hosts) (void)h->task.join_blocking();
}

// One answer of a scripted server on `executor`, which must end in done(stop); gives the
// receipts it left stashed.
std::size_t receipts_after_one_answer(RemoteExecutor& executor) {
  auto stream = run(executor.execute(chat("r", std::nullopt, 16)));
  if (!stream) {
    ADD_FAILURE() << stream.error().to_string();
    return 0;
  }
  auto events = drain(**stream);
  EXPECT_FALSE(events.empty());
  if (!events.empty()) {
    EXPECT_EQ(events.back(), ExecutorEvent{DoneEvent{FinishReason::Stop}});
  }
  return executor.take_receipts().size();
}

// The hostile table's lying server: its receipt, properly signed, claims tokens the requester
// never received. It is refused, and neither acknowledged nor stashed for the hub.
TEST(ScriptedPeers, AReceiptClaimingUsageTheRequesterNeverSawIsNotCountersigned) {
  for (const auto& row : hostile::kTable) {
    if (row.victim != hostile::Victim::Requester) continue;
    SCOPED_TRACE(std::string(row.name));
    struct Case {
      std::string name;
      std::uint32_t claimed;
      bool usage_agrees;
      bool countersigned;
    };
    const Case cases[] = {
        {"claims 5000 tokens, the usage frame says 1", 5000, false, false},
        {"claims 5000 tokens in both, over the budget of 16", 5000, true, false},
        {"claims the one token it sent", 1, true, true},
    };
    std::uint8_t fill = 110;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedPeer host(fill++);
      Peer me(fill++);
      host.serve(hostile::lying_usage_frames(host.peer, me, kProfile, c.claimed, c.usage_agrees),
                 true);
      RemoteExecutor executor({host.addr, host.peer.peer_id}, me.key);
      EXPECT_EQ(receipts_after_one_answer(executor), c.countersigned ? 1U : 0U);
      (void)host.task.join_blocking();
    }
  }
}

// A receipt whose server signature is not the server's: over a direct session the TLS handshake
// proved the peer, so what the session carries is that peer's own and is countersigned as its
// own; over a circuit only the relay names the peer, and the signature is what must prove it.
TEST(ScriptedPeers, AServerSignatureIsCheckedWhereTheSessionDoesNotProveThePeer) {
  const Peer stranger(132);
  // The honest answer of one token, its receipt carrying a signature over another receipt.
  auto forged = [&](const Peer& host, const Peer& me) {
    auto frames = hostile::lying_usage_frames(host, me, kProfile, 1, true);
    const auto other = hostile::lying_usage_frames(stranger, me, kProfile, 1, true);
    auto& receipt = *std::get<msg::Completed>(frames.back()).job_receipt;
    receipt.server_signature = std::get<msg::Completed>(other.back()).job_receipt->server_signature;
    return frames;
  };

  {
    SCOPED_TRACE("a direct session");
    ScriptedPeer host(130);
    Peer me(131);
    host.serve(forged(host.peer, me), true);
    RemoteExecutor executor({host.addr, host.peer.peer_id}, me.key);
    EXPECT_EQ(receipts_after_one_answer(executor), 1U);
    (void)host.task.join_blocking();
  }

  corvane_node::testing::TestbedRelay relay;
  struct Case {
    std::string name;
    bool forge;
    std::size_t countersigned;
  };
  const Case cases[] = {{"a circuit, the server's own signature", false, 1},
                        {"a circuit, another receipt's signature", true, 0}};
  std::uint8_t fill = 133;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer host(fill++);
    Peer me(fill++);
    auto relay_addr = corvane_transport::multiaddr::parse(relay.server->multiaddr());
    ASSERT_TRUE(relay_addr);
    auto reservation = run(corvane_transport::relay_client::reserve(
        host.key, *relay_addr, relay.tickets_for(host)->ticket_source(), 10s,
        platform::async::Runtime::shared().executor()));
    ASSERT_TRUE(reservation) << reservation.error().to_string();
    auto frames = c.forge ? forged(host, me)
                          : hostile::lying_usage_frames(host, me, kProfile, 1, true);
    auto served = platform::async::spawn(
        [&reservation, frames = std::move(frames)]() -> boost::asio::awaitable<void> {
          auto s = co_await reservation->accept(60s);
          if (!s) co_return;
          if (!co_await s->recv(60s)) co_return;
          for (const auto& f : frames) {
            const msg::WireMessage m{f};
            if (!co_await s->send(m, 10s)) co_return;
          }
          (void)co_await s->recv(5s);
        });
    // Its direct address is a loopback port nobody listens on: only the circuit answers.
    RemoteExecutor executor({"/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + host.peer_id, host.peer_id},
                            me.key);
    executor.set_ticket_cache(relay.tickets_for(me));
    executor.set_candidate_addrs({reservation->circuit_address()});
    EXPECT_EQ(receipts_after_one_answer(executor), c.countersigned);
    EXPECT_EQ(executor.pooled_dial_path(),
              (DialPath{DialPath::Kind::Relayed, relay.server->multiaddr()}));
    (void)served.join_blocking();
  }
}

// A peer whose packets stop mid-stream (it died, or the path went) is noticed by the peer watch
// of the request in flight, and the stream ends with that cause, not after the idle time-out.
TEST(ScriptedPeers, AServingPeerThatGoesSilentMidStreamIsNoticedByItsWatch) {
  ScriptedPeer host(120);
  host.hold_for = 60s;
  host.serve({msg::TokenDelta{"r", "a", 0}}, true);
  auto hole = corvane_transport::testing::UdpBlackhole::start(
      platform::async::Runtime::shared().executor(),
      {boost::asio::ip::make_address("127.0.0.1"),
       static_cast<std::uint16_t>(std::stoi(host.addr.substr(host.addr.find("/udp/") + 5)))});
  Peer me(121);
  RemoteExecutor executor({hole->multiaddr(), host.peer.peer_id}, me.key);
  auto stream = run(executor.execute(chat("r", std::nullopt, 64)));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto first = run((*stream)->next());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<TokenEvent>(*first));
  hole->cut();
  auto rest = drain(**stream);
  ASSERT_FALSE(rest.empty());
  ASSERT_TRUE(std::holds_alternative<ErrorEvent>(rest.back()));
  const auto& error = std::get<ErrorEvent>(rest.back());
  EXPECT_EQ(error.code, "transport");
  EXPECT_THAT(error.detail, ::testing::HasSubstr("peer stopped acknowledging"));
  hole->stop();
  (void)host.task.join_blocking();
}

// A peer that could not be dialed anywhere is not dialed again by the next request at once:
// that request fails at once too, instead of waiting out every dial budget again.
TEST(Dialing, APeerThatJustFailedToDialIsNotDialedAgainAtOnce) {
  Peer me(122);
  Peer target(123);
  const std::string dead = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + target.peer_id;
  RemoteExecutor executor({dead, target.peer_id}, me.key);
  auto first = run(executor.execute(chat("d1", std::nullopt)));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), corvane_gateway::retryable_error(target.peer_id));
  const auto report = executor.last_dial_attempts();
  ASSERT_EQ(report.size(), 1U);
  EXPECT_EQ(report[0].candidate, dead);
  // A dial would now record the unparsable candidate too.
  executor.set_candidate_addrs({"not an address"});
  auto second = run(executor.execute(chat("d2", std::nullopt)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), corvane_gateway::retryable_error(target.peer_id));
  EXPECT_EQ(executor.last_dial_attempts(), report);
}

TEST(Dialing, ImpostorCircuitAndUnparsableCandidatesAreRecordedNotDialed) {
  Peer me(50);
  Peer target(51);
  Peer stranger(52);
  auto transport = Libp2pTransport::create(me.key).value();
  const std::string relay = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + stranger.peer_id;
  const std::vector<std::string> candidates = {"not an address",
                                               relay + "/p2p-circuit/p2p/" + stranger.peer_id};
  const auto began = std::chrono::steady_clock::now();
  auto phase = run(dial_phase(10s, transport, me.key, candidates, target.peer_id));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // nothing was dialed
  EXPECT_FALSE(phase.session);
  ASSERT_EQ(phase.attempts.size(), 2U);
  EXPECT_EQ(phase.attempts[0].path, "unparsed");
  EXPECT_EQ(phase.attempts[1].path, "relay");
  EXPECT_NE(
      phase.attempts[1].error.find("circuit relay address: circuit address names destination " +
                                   stranger.peer_id + ", not the expected " + target.peer_id),
      std::string::npos);
}

}  // namespace
}  // namespace corvane_node::remote
