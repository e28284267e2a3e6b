// Serving over real QUIC between two nodes, the hosting one running our engine server on a tiny
// model behind the local executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvane_node/executor.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/receipt_wire.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testsupport/corvane_node/hostile_peers.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"
#include "testsupport/corvane_node/serving_suite.hpp"
#include "testsupport/corvane_node/testbed_relay.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;
namespace msg = corvane_transport::message;
using namespace std::chrono_literals;
using namespace corvane_node::testing::serving_peers;
using corvane_eligibility::lease::EligibilityLease;
using platform::async::testing::run;
using ::testing::HasSubstr;

const std::string kProfile = "cvp1:" + std::string(64, '1');
const std::string kOtherProfile = "cvp1:" + std::string(64, '2');

using platform::async::testing::eventually;

class Serving : public corvane_node::testing::ServingSuite {
 protected:
  Libp2pSession dial(Peer& from) {
    auto s = run(host_->dial(from));
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(s.value());
  }
};

TEST_F(Serving, StreamsTokensAndEndsWithAReceiptThatCountersigns) {
  Peer requester(2);
  auto session = dial(requester);
  const auto lease = lease_for(requester, kProfile);
  auto first = run(ask(session, request("r1", kProfile, lease, "hello", 12)));
  ASSERT_TRUE(first.completed) << (first.error ? first.error->code : "no frame");
  EXPECT_FALSE(first.deltas.empty());
  for (std::size_t i = 0; i < first.deltas.size(); ++i) {
    EXPECT_EQ(first.deltas[i].request_id, "r1");
    EXPECT_EQ(first.deltas[i].index, i);
  }
  ASSERT_TRUE(first.usage);
  EXPECT_GT(first.usage->completion_tokens, 0U);
  EXPECT_EQ(first.completed->finish_reason,
            first.usage->completion_tokens == 12 ? "length" : "stop");
  ASSERT_TRUE(first.completed->job_receipt);
  const auto& receipt = *first.completed->job_receipt;
  EXPECT_EQ(receipt.outcome, first.completed->finish_reason);
  EXPECT_EQ(receipt.peers.at(0).installation_id, requester.installation_id);
  EXPECT_EQ(receipt.verified_tokens, first.usage->completion_tokens);
  const receipt_wire::UsageCounts seen{first.usage->prompt_tokens, first.usage->completion_tokens,
                                       first.usage->prefill_ms, first.usage->decode_ms};
  auto countersigned =
      receipt_wire::countersign(receipt, requester.key, host_->peer.peer_id, std::nullopt, seen);
  ASSERT_TRUE(countersigned) << countersigned.error().to_string();
  EXPECT_TRUE(receipt_wire::final_digest(*countersigned));

  // The acknowledgement, then a second request on the same session, with its own checks.
  msg::WireMessage ack{msg::ReceiptAck{"r1"}};
  ASSERT_TRUE(run(session.send(ack, 30s)));
  auto second = run(ask(session, request("r2", kProfile, lease, "hello", 12)));
  ASSERT_TRUE(second.completed);
  EXPECT_EQ(second.text(), first.text());  // greedy: the same reply
  EXPECT_TRUE(host_->logged("\"receipt.acked\""));
  EXPECT_EQ(host_->count_logged("\"serving.completed\""), 2U);
}

TEST_F(Serving, EveryRequestRefusalHasItsCodeAndText) {
  Peer requester(3);
  using Change = void (*)(EligibilityLease&);
  struct Case {
    std::string name;
    std::string token;
    std::string profile;
    std::string content;
    std::string code;
    std::string message;
    std::string reason;  // start of the logged end reason
  };
  const auto valid = lease_for(requester, kProfile);
  const Change expired = [](EligibilityLease& l) {
    const auto past = std::chrono::system_clock::now() - 1h;
    l.issued_at = platform::codec::format_rfc3339_seconds(past);
    l.expires_at = l.lease_expires_at = platform::codec::format_rfc3339_seconds(past + 5min);
  };
  const Change no_consume = [](EligibilityLease& l) { l.can_consume = false; };
  const Change other_peer = [](EligibilityLease& l) { l.peer_id = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo"; };
  const Case cases[] = {
      {"no lease", "f0-unverified", kProfile, "hi", "invalid_lease", "lease check failed",
       "invalid_lease: no lease presented"},
      {"bad lease", "garbage", kProfile, "hi", "invalid_lease", "lease check failed",
       "invalid_lease: bad lease: "},
      {"expired", lease_for(requester, kProfile, expired), kProfile, "hi", "invalid_lease",
       "lease check failed", "invalid_lease: lease invalid: "},
      {"foreign profile lease", lease_for(requester, kOtherProfile), kProfile, "hi", "invalid_lease",
       "lease check failed", "invalid_lease: lease is for another profile: "},
      {"no consume", lease_for(requester, kProfile, no_consume), kProfile, "hi", "invalid_lease",
       "lease check failed", "invalid_lease: lease grants no consume right"},
      {"other peer", lease_for(requester, kProfile, other_peer), kProfile, "hi", "invalid_lease",
       "lease check failed", "invalid_lease: lease is not bound to this peer"},
      {"request for another profile", valid, kOtherProfile, "hi", "profile_mismatch",
       "this node serves another profile", "profile_mismatch"},
      {"oversized prompt", valid, kProfile, std::string(32769, 'x'), "payload_too_large",
       "prompt exceeds the byte cap", "payload_too_large"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto session = dial(requester);
    auto out = run(ask(session, request("q" + std::to_string(n++), c.profile, c.token, c.content)));
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->code, c.code) << c.name;
    EXPECT_EQ(out.error->message, c.message) << c.name;
    EXPECT_EQ(out.error->request_id, "") << c.name;
    EXPECT_FALSE(out.error->retryable_peer_hint) << c.name;
    EXPECT_TRUE(out.deltas.empty()) << c.name;
    // Nothing follows: the session ends.
    auto after = run(session.recv(30s));
    EXPECT_FALSE(after) << c.name;
    EXPECT_TRUE(eventually([&] { return host_->logged("\"code\":\"" + c.reason); })) << c.name;
  }

  // A request refused for its lease leaves no record, so that nobody without a lease can fill
  // the replay record: its id is served once a valid lease comes with it.
  auto session = dial(requester);
  auto retried = run(ask(session, request("q0", kProfile, valid, "hi", 2)));
  EXPECT_TRUE(retried.completed);
  // A served id is refused again, before its lease is looked at.
  auto replayed_session = dial(requester);
  auto replay = run(ask(replayed_session, request("q0", kProfile, "garbage")));
  ASSERT_TRUE(replay.error);
  EXPECT_EQ(replay.error->code, "replayed_request");
  EXPECT_EQ(replay.error->message, "request id already served");
  // A profile mismatch is refused before the replay record: its id is still free.
  auto again = dial(requester);
  auto served = run(ask(again, request("q6", kProfile, valid, "hi", 2)));
  EXPECT_TRUE(served.completed);
}

TEST_F(Serving, AdmissionRefusalsAndTheQueueOverQuic) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::uint8_t i = 0; i < 5; ++i) peers.push_back(std::make_unique<Peer>(10 + i));
  // A slot is held by a session that was served and stays for its next request. Two of one
  // peer hold its share; a third is refused at once.
  int held = 0;
  auto hold = [&](Peer& p) {
    auto s = dial(p);
    auto out = run(ask(s, request("hold" + std::to_string(held++), kProfile, lease_for(p, kProfile),
                                  "hi", 1)));
    EXPECT_TRUE(out.completed);
    return s;
  };
  std::vector<Libp2pSession> holders;
  for (int i = 0; i < 2; ++i) holders.push_back(hold(*peers[0]));
  {
    auto third = dial(*peers[0]);
    msg::WireMessage m{request("third", kProfile, lease_for(*peers[0], kProfile), "hi", 1)};
    ASSERT_TRUE(run(third.send(m, 30s)));
    auto out = run(collect(third, 30s));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "overloaded");
    EXPECT_EQ(out.error->message, "per_peer_session_limit");
    EXPECT_EQ(out.error->request_id, "");
    EXPECT_FALSE(run(third.recv(30s)));  // closed without lingering
  }
  // Eight sessions in all fill the loop.
  for (int p = 1; p <= 3; ++p)
    for (int i = 0; i < 2; ++i) holders.push_back(hold(*peers[p]));
  // Sixteen waiters, each with its request as first frame: four peers of four sessions, one
  // peer's share of the sessions that hold no slot yet.
  std::vector<std::unique_ptr<Peer>> waiting_peers;
  std::vector<std::string> leases;
  for (std::uint8_t i = 0; i < 4; ++i) {
    waiting_peers.push_back(std::make_unique<Peer>(20 + i));
    leases.push_back(lease_for(*waiting_peers.back(), kProfile));
  }
  std::vector<Libp2pSession> waiters;
  for (int i = 0; i < 16; ++i) {
    auto s = dial(*waiting_peers[static_cast<std::size_t>(i % 4)]);
    msg::WireMessage m{request("w" + std::to_string(i), kProfile, leases[static_cast<std::size_t>(i % 4)], "hi", 2)};
    ASSERT_TRUE(run(s.send(m, 30s)));
    waiters.push_back(std::move(s));
    // One at a time, so the arrival order is known.
    std::this_thread::sleep_for(50ms);
  }
  // Let every waiter reach the queue before the 25th arrives: the 25th then finds 16 queued.
  std::this_thread::sleep_for(2s);
  {
    Peer late(30);
    auto s = dial(late);
    msg::WireMessage m{request("late", kProfile, lease_for(late, kProfile), "hi", 1)};
    ASSERT_TRUE(run(s.send(m, 30s)));
    auto out = run(collect(s, 30s));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "overloaded");
    EXPECT_EQ(out.error->message, "session_limit");
  }
  // A released slot lets one waiter in: `accepted` first, then its stream.
  holders.erase(holders.begin() + 2);
  std::optional<Outcome> admitted;
  std::size_t deadline_refusals = 0;
  for (auto& w : waiters) {
    auto out = run(collect(w, 60s));
    if (out.completed) {
      EXPECT_FALSE(admitted);
      ASSERT_TRUE(out.accepted);
      EXPECT_EQ(out.accepted->eta_ms, 0U);
      EXPECT_LT(out.accepted->queue_position, 16U);
      admitted = std::move(out);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code, "overloaded");
      EXPECT_EQ(out.error->message, "queue_deadline");
      ++deadline_refusals;
    }
  }
  EXPECT_TRUE(admitted);
  EXPECT_EQ(deadline_refusals, 15U);
  EXPECT_TRUE(host_->logged("\"serving.accepted_after_wait\""));
  EXPECT_TRUE(host_->logged("\"reason\":\"queue_deadline\""));
}

TEST_F(Serving, BadInputEndsOnlyThatSession) {
  Peer requester(4);
  const auto lease = lease_for(requester, kProfile);
  // Garbage after an admitted start: the next frame cannot be read.
  {
    auto s = dial(requester);
    ASSERT_TRUE(run(ask(s, request("before-garbage", kProfile, lease, "hi", 1))).completed);
    const std::string garbage = "{not json";
    ASSERT_TRUE(run(s.write_framed(std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()),
                                             garbage.size()),
                                   30s)));
    auto out = run(collect(s, 30s));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "bad_frame");
    EXPECT_EQ(out.error->message, "frame receive failed");
  }
  // A frame of another kind between requests.
  {
    auto s = dial(requester);
    msg::WireMessage cancel{msg::Cancel{"x", "y"}};
    ASSERT_TRUE(run(s.send(cancel, 30s)));
    auto out = run(collect(s, 30s));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "bad_frame");
    EXPECT_EQ(out.error->message, "expected an InferenceRequest frame");
    EXPECT_TRUE(eventually([&] { return host_->logged("expected InferenceRequest, got Cancel"); }));
  }
  // A request sent while another streams is read and served after it.
  {
    auto s = dial(requester);
    msg::WireMessage a{request("a", kProfile, lease, "hello", 8)};
    msg::WireMessage b{request("b", kProfile, lease, "hello", 8)};
    ASSERT_TRUE(run(s.send(a, 30s)));
    ASSERT_TRUE(run(s.send(b, 30s)));
    auto first = run(collect(s));
    auto second = run(collect(s));
    ASSERT_TRUE(first.completed && second.completed);
    EXPECT_EQ(first.completed->request_id, "a");
    EXPECT_EQ(second.completed->request_id, "b");
  }
  // A requester that leaves mid-stream: serving of that session ends, others go on.
  const auto completed_before = host_->count_logged("\"serving.completed\"");
  {
    Peer leaving(5);
    auto s = dial(leaving);
    msg::WireMessage m{request("long", kProfile, lease_for(leaving, kProfile), "hello", 2048)};
    ASSERT_TRUE(run(s.send(m, 30s)));
    auto delta = run(s.recv(60s));
    ASSERT_TRUE(delta);
    { auto gone = std::move(s); }
  }
  // On a loaded machine the tiny model can finish all 2048 tokens into the send buffers before
  // the close arrives; either way that session ends and the next one is served.
  ASSERT_TRUE(eventually(
      [&] {
        return host_->logged("client vanished mid-stream") ||
               host_->count_logged("\"serving.completed\"") > completed_before;
      },
      120s));
  auto s = dial(requester);
  auto out = run(ask(s, request("after", kProfile, lease, "hello", 4)));
  EXPECT_TRUE(out.completed);
  // A peer that never sends its first frame is dropped after 10 s, without a slot.
  auto silent = dial(requester);
  EXPECT_TRUE(eventually([&] { return host_->logged("\"serving.first_frame_timeout\""); }, 60s));
}

std::uint16_t port_of(const std::string& listen_addr) {
  // "/ip4/127.0.0.1/udp/PORT/quic-v1"
  const auto at = listen_addr.find("/udp/") + 5;
  return static_cast<std::uint16_t>(std::stoi(listen_addr.substr(at, listen_addr.find('/', at) - at)));
}

bool udp_port_free(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return false;
  s.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST_F(Serving, StoppingEndsEverySessionAndReleasesThePort) {
  Peer requester(6);
  auto held = dial(requester);
  ASSERT_TRUE(run(ask(held, request("held", kProfile, lease_for(requester, kProfile), "hi", 1)))
                  .completed);
  const auto port = port_of(host_->listen_addr);
  EXPECT_FALSE(udp_port_free(port));
  host_->stop_tx->send(true);
  ASSERT_TRUE(host_->loop.join_blocking());
  // The held session does not wait out its 300 s: it ends with serving.
  auto after = run(held.recv(60s));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), TransportError::Kind::SessionClosed) << after.error().to_string();
  EXPECT_TRUE(eventually([&] { return udp_port_free(port); }));
  EXPECT_FALSE(host_->logged("\"serving.stopped\""));

  // A dropped stop sender ends the loop with its event.
  Host other(7, kProfile, *executor_);
  ASSERT_TRUE(run(other.start()));
  other.stop_tx.reset();
  ASSERT_TRUE(other.loop.join_blocking());
  EXPECT_TRUE(other.logged("\"reason\":\"shutdown_sender_dropped\""));
  EXPECT_TRUE(eventually([&] { return udp_port_free(port_of(other.listen_addr)); }));
}

using corvane_node::testing::TestbedRelay;

TEST_F(Serving, RelayedSessionsThroughTheTestbedRelay) {
  TestbedRelay relay;
  EXPECT_FALSE(run(slot_.circuit_addr()));
  auto cache = relay.tickets_for(host_->peer);
  auto relay_addr = corvane_transport::multiaddr::parse(relay.server->multiaddr());
  ASSERT_TRUE(relay_addr);
  auto reservation = run(corvane_transport::relay_client::reserve(
      host_->peer.key, *relay_addr, cache->ticket_source(), 10s,
      platform::async::Runtime::shared().executor()));
  ASSERT_TRUE(reservation) << reservation.error().to_string();
  run(slot_.put(std::move(*reservation)));
  EXPECT_EQ(run(slot_.circuit_addr()),
            relay.server->multiaddr() + "/p2p-circuit/p2p/" + host_->peer.peer_id);

  Peer requester(8);
  auto s = run(relay.dial_circuit(requester, host_->peer));
  ASSERT_TRUE(s) << s.error().to_string();
  auto out = run(ask(*s, request("relayed", kProfile, lease_for(requester, kProfile), "hello", 4)));
  ASSERT_TRUE(out.completed) << (out.error ? out.error->code : "no frame");
  ASSERT_TRUE(out.completed->job_receipt);
  EXPECT_EQ(out.completed->job_receipt->peers.at(0).peer_id, requester.peer_id);
  EXPECT_TRUE(receipt_wire::countersign(*out.completed->job_receipt, requester.key,
                                        host_->peer.peer_id, std::nullopt));

  // Over a circuit the lease is bound to the peer id the relay names: another peer's lease is
  // refused there as on a direct session. Its other checks hold too.
  Peer other(9);
  auto borrowed = run(relay.dial_circuit(other, host_->peer));
  ASSERT_TRUE(borrowed);
  auto served = run(ask(*borrowed, request("borrowed", kProfile, lease_for(requester, kProfile), "hi", 2)));
  EXPECT_FALSE(served.completed);
  ASSERT_TRUE(served.error);
  EXPECT_EQ(served.error->code, "invalid_lease");
  EXPECT_TRUE(eventually([&] { return host_->logged("invalid_lease: lease is not bound to this peer"); }));
  auto own = run(relay.dial_circuit(other, host_->peer));
  ASSERT_TRUE(own);
  auto own_lease = run(ask(*own, request("own", kProfile, lease_for(other, kProfile), "hi", 2)));
  ASSERT_TRUE(own_lease.completed);
  ASSERT_TRUE(own_lease.completed->job_receipt);
  EXPECT_EQ(own_lease.completed->job_receipt->peers.at(0).peer_id, other.peer_id);
  EXPECT_EQ(own_lease.completed->job_receipt->peers.at(0).installation_id, other.installation_id);
  auto refused_session = run(relay.dial_circuit(other, host_->peer));
  ASSERT_TRUE(refused_session);
  auto refused = run(ask(*refused_session, request("r", kProfile, "f0-unverified")));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "invalid_lease");
  EXPECT_TRUE(eventually([&] { return host_->logged("invalid_lease: no lease presented"); }));

  // A reservation that is gone leaves no circuit address; serving goes on over the listener.
  run(slot_.put(std::nullopt));
  EXPECT_FALSE(run(slot_.circuit_addr()));
  auto direct = dial(requester);
  EXPECT_TRUE(run(ask(direct, request("direct", kProfile, lease_for(requester, kProfile), "hi", 2))).completed);
}

namespace hostile = corvane_node::testing::hostile;

// Every row of the hostile table that attacks a hosting node, all at once, and a leased request
// beside them: none of them holds a slot, the host ends each of them, and the leased request is
// served at once.
TEST_F(Serving, HostilePeersHoldNoSlotAndALeasedRequestIsServedBesideThem) {
  TestbedRelay relay;
  auto relay_addr = corvane_transport::multiaddr::parse(relay.server->multiaddr());
  ASSERT_TRUE(relay_addr);
  auto reservation = run(corvane_transport::relay_client::reserve(
      host_->peer.key, *relay_addr, relay.tickets_for(host_->peer)->ticket_source(), 10s,
      platform::async::Runtime::shared().executor()));
  ASSERT_TRUE(reservation) << reservation.error().to_string();
  run(slot_.put(std::move(*reservation)));

  Peer owner(90);
  const hostile::Target target{
      .dial = [this](Peer& p) { return host_->dial(p); },
      .dial_circuit = [&relay, this](Peer& p) { return relay.dial_circuit(p, host_->peer); },
      .profile = kProfile,
      .borrowed_lease = lease_for(owner, kProfile),
  };
  auto launched = hostile::launch_all(target, false, 100);
  // Let them settle in: on a host that admits them they would hold every slot by now.
  std::this_thread::sleep_for(2s);

  Peer requester(91);
  auto session = dial(requester);
  auto out = run(ask(session, request("beside", kProfile, lease_for(requester, kProfile), "hello", 4)));
  EXPECT_TRUE(out.completed) << (out.error ? out.error->code + " " + out.error->message : "no frame");
  EXPECT_FALSE(out.accepted);  // it did not even wait

  std::size_t many = 0;
  for (auto& l : launched) {
    SCOPED_TRACE(std::string(l.row->name));
    auto ending = l.task.join_blocking();
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->ended);
    EXPECT_FALSE(ending->served);
    if (l.row->kind == hostile::Kind::BorrowedLease) {
      EXPECT_TRUE(ending->error);
      if (ending->error) {
        EXPECT_EQ(ending->error->code, "invalid_lease");
      }
    }
    if (l.row->kind == hostile::Kind::ManyConnections) ++many;
  }
  EXPECT_TRUE(host_->logged("invalid_lease: lease is not bound to this peer"));
  // One key's connections over its share before admission were refused as they came.
  EXPECT_GE(host_->count_logged("\"reason\":\"per_peer_session_limit\""),
            many - serving::kMaxArrivalsPerPeer);
  // And the host serves on as before.
  auto after = run(ask(session, request("after", kProfile, lease_for(requester, kProfile), "hi", 2)));
  EXPECT_TRUE(after.completed);
}

// An executor that plays back one script per request and keeps the requests it was given.
class ScriptedExecutor final : public corvane_gateway::InferenceExecutor {
 public:
  using Script = std::expected<std::vector<corvane_gateway::ExecutorEvent>, corvane_gateway::ExecutorError>;
  explicit ScriptedExecutor(Script script) : script_(std::move(script)) {}

  awaitable<std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>> execute(
      corvane_gateway::NormalizedRequest request) override {
    {
      std::lock_guard l(mu_);
      requests_.push_back(std::move(request));
    }
    if (!script_) co_return std::unexpected(script_.error());
    co_return std::make_unique<Stream>(*script_);
  }
  std::vector<corvane_gateway::NormalizedRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  struct Stream final : corvane_gateway::EventStream {
    explicit Stream(std::vector<corvane_gateway::ExecutorEvent> e) : events(e.begin(), e.end()) {}
    awaitable<std::optional<corvane_gateway::ExecutorEvent>> next() override {
      if (events.empty()) co_return std::nullopt;
      auto e = std::move(events.front());
      events.pop_front();
      co_return e;
    }
    std::deque<corvane_gateway::ExecutorEvent> events;
  };
  Script script_;
  mutable std::mutex mu_;
  std::vector<corvane_gateway::NormalizedRequest> requests_;
};

TEST(ServingScripted, ExecutorFailuresClampsAndRunsWithoutUsage) {
  namespace gw = corvane_gateway;
  const std::string long_text = std::string(199, 'x') + "\u00e9tail";  // the cut falls on "é"
  struct Case {
    std::string name;
    ScriptedExecutor::Script script;
    std::string code;     // empty: completed
    std::string message;
  };
  const Case cases[] = {
      {"fatal start",
       std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>("load_failed")),
       "executor_error", "load_failed"},
      {"retryable start", std::unexpected(gw::retryable_error()), "executor_error",
       "executor_retryable"},
      {"no peer", std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::NoPeer>()),
       "executor_error", "no_peer"},
      {"long fatal text",
       std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(long_text)),
       "executor_error", std::string(199, 'x') + "\u00e9"},
      {"error event",
       std::vector<gw::ExecutorEvent>{gw::TokenEvent{"a", 0},
                                      gw::ErrorEvent{"engine_died", true, 1}},
       "engine_died", "retryable=true"},
      // A run the engine ended with an error is a failure on the wire, not a completion.
      {"finished with error",
       std::vector<gw::ExecutorEvent>{gw::TokenEvent{"a", 0},
                                      gw::DoneEvent{gw::FinishReason::Error}},
       "executor_error", "the engine ended the run with an error"},
      {"no usage",
       std::vector<gw::ExecutorEvent>{gw::AcceptedEvent{}, gw::TokenEvent{"a", 0},
                                      gw::DoneEvent{gw::FinishReason::Stop}},
       "", ""},
  };
  int fill = 40;
  for (const auto& c : cases) {
    auto executor = std::make_shared<ScriptedExecutor>(c.script);
    Host host(static_cast<std::uint8_t>(fill++), kProfile, executor);
    ASSERT_TRUE(run(host.start()));
    Peer requester(static_cast<std::uint8_t>(fill++));
    auto s = run(host.dial(requester));
    ASSERT_TRUE(s);
    auto r = request("s", kProfile, lease_for(requester, kProfile));
    r.max_tokens = 0;
    r.deadline_ms = 500;
    auto out = run(ask(*s, std::move(r)));
    if (c.code.empty()) {
      ASSERT_TRUE(out.completed) << c.name;
      EXPECT_EQ(out.completed->finish_reason, "stop");
      ASSERT_TRUE(out.completed->job_receipt);
      EXPECT_EQ(out.completed->job_receipt->usage_digest, receipt_wire::usage_digest_of(0, 0, 0, 0));
      EXPECT_EQ(out.completed->job_receipt->verified_tokens, 0U);
      EXPECT_TRUE(host.logged(R"("completion_tokens":"0","prefill_ms":"0","decode_ms":"0")"));
    } else {
      ASSERT_TRUE(out.error) << c.name;
      EXPECT_EQ(out.error->code, c.code) << c.name;
      EXPECT_EQ(out.error->message, c.message) << c.name;
      EXPECT_FALSE(out.completed) << c.name;
      EXPECT_FALSE(host.logged("\"serving.completed\"")) << c.name;
    }
    const auto seen = executor->requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].max_tokens, 1U);
    EXPECT_EQ(seen[0].deadline_ms, 1000U);
    EXPECT_TRUE(seen[0].stream);
    EXPECT_TRUE(host.logged(R"("deadline_ms":"500->1000","max_tokens":"0->1")"));
    host.stop_tx->send(true);
    ASSERT_TRUE(host.loop.join_blocking());
  }
}

}  // namespace
}  // namespace corvane_node
