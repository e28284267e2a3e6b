// The requesting side against a real serving node on the tiny model over QUIC, directly and
// through the testbed relay.
#include "corvane_node/remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>

#include "corvane_gateway/http.hpp"
#include "corvane_gateway/testsupport/wire.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/receipt_wire.hpp"
#include "corvane_node/remote_test_support.hpp"
#include "corvane_node/test_support.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_node/leased_remote.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"
#include "testsupport/corvane_node/serving_suite.hpp"
#include "testsupport/corvane_node/testbed_relay.hpp"

namespace corvane_node::remote {
namespace {

namespace fs = std::filesystem;
namespace msg = corvane_transport::message;
using namespace std::chrono_literals;
using namespace corvane_node::testing::serving_peers;
using namespace remote_test;

using platform::async::testing::eventually;
using Remote = corvane_node::testing::ServingSuite;

// Sends two requests in turn through one executor and follows what the first leaves behind: a
// pooled session, one receipt, and measurements in a store file that a second metrics instance can
// read back.
TEST_F(Remote, DirectRequestStreamsCountersignsAndReusesTheProbedSession) {
  Peer me(7);
  corvane_node::testing::TempDir dir;
  auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
  auto metrics = measure::PeerMetrics::with_store(telemetry, dir.path() / "state.sqlite");
  auto executor =
      std::make_shared<RemoteExecutor>(RemotePeer{host_->listen_addr, host_->peer.peer_id}, me.key);
  executor->set_metrics(metrics);
  // This value is expected back as advertised_queue_ms in the host's profile, both from the live
  // metrics and after a reload from the file.
  executor->set_advertised_queue_ms(120);

  auto stream = run(executor->execute(chat("one", lease_for(me, kProfile))));
  ASSERT_TRUE(stream);
  auto events = drain(**stream);
  ASSERT_FALSE(events.empty());
  // The request caps its output at six tokens, and the run is expected to end at that cap, hence
  // Length as the last event.
  EXPECT_EQ(events.back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
  EXPECT_GE(count_of<TokenEvent>(events), 1U);
  EXPECT_EQ(count_of<UsageEvent>(events), 1U);
  EXPECT_EQ(executor->pooled_dial_path(), (DialPath{DialPath::Kind::Direct, host_->listen_addr}));
  // The report lists failed candidates, not the dial that succeeded, so a first request answered
  // directly leaves it empty.
  EXPECT_TRUE(executor->last_dial_attempts().empty());

  auto receipts = executor->take_receipts();
  ASSERT_EQ(receipts.size(), 1U);
  const auto& receipt = receipts.front();
  EXPECT_FALSE(receipt.requester_signature.empty());
  EXPECT_TRUE(receipt_wire::final_digest(receipt));
  // Taking receipts hands them over: the call above got the only one, so a second call finds
  // nothing.
  EXPECT_TRUE(executor->take_receipts().empty());
  // The host logs the acknowledgement in its own time, after the stream has already ended here, so
  // the log is polled instead of read once.
  EXPECT_TRUE(eventually([&] { return host_->logged("receipt.acked"); }));

  // The probe records a round trip and then pools the session: the next request dials nothing,
  // which an unparsable candidate would otherwise show in the report.
  ASSERT_TRUE(eventually([&] { return metrics->observe(host_->peer.peer_id).rtt_samples == 1; }));
  executor->set_candidate_addrs({"not an address"});
  auto second = run(executor->execute(chat("two", lease_for(me, kProfile))));
  ASSERT_TRUE(second);
  auto again = drain(**second);
  EXPECT_EQ(again.back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
  EXPECT_TRUE(executor->last_dial_attempts().empty());

  // The second completion probes the session again.
  ASSERT_TRUE(eventually([&] { return metrics->observe(host_->peer.peer_id).rtt_samples == 2; }));
  // Taken once the second sample is in, this snapshot is also the reference that the reloaded
  // values are compared with further down.
  const auto seen = metrics->observe(host_->peer.peer_id);
  ASSERT_EQ(seen.profiles.size(), 1U);
  EXPECT_EQ(seen.profiles[0].completion_count, 2U);
  EXPECT_EQ(seen.profiles[0].advertised_queue_ms, 120U);
  // Persisted: a fresh instance on the same file sees the completions and, once its write
  // (just after the count) has landed, the last round trip.
  auto restored_now = [&] {
    auto reloaded = measure::PeerMetrics::with_store(telemetry, dir.path() / "state.sqlite");
    reloaded->hydrate_all_from_store();
    return reloaded->observe(host_->peer.peer_id);
  };
  EXPECT_TRUE(eventually([&] { return restored_now().rtt_p50_ms == seen.rtt_p50_ms; }));
  // Reads the file once more after the poll has succeeded, so the three checks below all look at
  // one and the same reload.
  const auto restored = restored_now();
  EXPECT_EQ(restored.profiles.at(0).completion_count, 2U);
  EXPECT_EQ(restored.profiles.at(0).advertised_queue_ms, 120U);
  EXPECT_EQ(restored.rtt_p50_ms, seen.rtt_p50_ms);
}

// Three requests share one executor: the first fills the pool, the second fails while being sent,
// the third has to recover. The metrics stay in memory here because they only serve as the signal
// that a probe has finished.
TEST_F(Remote, AFailedSendDropsThePooledSessionAndTheNextRequestDialsAgain) {
  Peer me(10);
  auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
  auto metrics = measure::PeerMetrics::memory(telemetry);
  RemoteExecutor executor({host_->listen_addr, host_->peer.peer_id}, me.key);
  executor.set_metrics(metrics);
  auto first = run(executor.execute(chat("pooled-send-1", lease_for(me, kProfile))));
  ASSERT_TRUE(first);
  EXPECT_EQ(drain(**first).back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
  // Probed, then pooled.
  ASSERT_TRUE(eventually([&] { return metrics->observe(host_->peer.peer_id).rtt_samples == 1; }));
  // From here on a dial shows in the report: the unparsable candidate is recorded.
  executor.set_candidate_addrs({"not an address"});

  // A request too large for one frame cannot be sent on the pooled session.
  auto oversized = chat("pooled-send-2", lease_for(me, kProfile));
  // The content alone is kMaxFrameBody bytes long, so the id, the lease and the other fields push
  // the encoded request past that size.
  oversized.messages[0].content.assign(corvane_transport::libp2p_backend::kMaxFrameBody, 'x');
  auto refused = run(executor.execute(std::move(oversized)));
  ASSERT_FALSE(refused);
  // A failed send comes back as the error of execute itself, not as an event on a stream, and it
  // names the peer as retryable.
  EXPECT_EQ(refused.error(), corvane_gateway::retryable_error(host_->peer.peer_id));
  EXPECT_TRUE(executor.last_dial_attempts().empty());  // it went out on the pooled session

  // That session is gone: the next request dials a new one and is served on it.
  auto third = run(executor.execute(chat("pooled-send-3", lease_for(me, kProfile))));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(drain(**third).back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
  const auto attempts = executor.last_dial_attempts();
  // One entry only: the unparsable candidate is recorded as a failure, while the direct address
  // that then serves the request leaves no entry.
  ASSERT_EQ(attempts.size(), 1U);
  EXPECT_EQ(attempts[0].path, "unparsed");
  // The refused request adds no sample. The first and third requests completed, and their two
  // probes make the count of 2.
  EXPECT_TRUE(eventually([&] { return metrics->observe(host_->peer.peer_id).rtt_samples == 2; }));
}

// Execute still succeeds without a lease, because the request does reach the host; the refusal
// arrives as an event on the stream.
TEST_F(Remote, WithoutALeaseTheServerReadsTheMarkerAsNoLease) {
  Peer me(8);
  RemoteExecutor executor({host_->listen_addr, host_->peer.peer_id}, me.key);
  auto stream = run(executor.execute(chat("nolease", std::nullopt)));
  ASSERT_TRUE(stream);
  auto events = drain(**stream);
  // The error is the whole answer: no token, usage or done event comes before or after it.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<ErrorEvent>(events[0]).code, "invalid_lease");
  // The error code does not say what was wrong with the lease, so the reason is checked in the
  // host's log.
  EXPECT_TRUE(eventually([&] { return host_->logged("invalid_lease: no lease presented"); }));
}

// The host keeps a reservation on the relay; gives the host's circuit address.
std::string reserve_host_on(corvane_node::testing::TestbedRelay& relay, const Peer& host,
                            serving::RelaySlot& slot) {
  auto relay_addr = corvane_transport::multiaddr::parse(relay.server->multiaddr());
  EXPECT_TRUE(relay_addr);
  // GoogleTest's ASSERT macros need a function returning void, so this helper records the failure
  // with EXPECT and returns an empty string. Callers must assert that the result is not empty
  // before they use it.
  if (!relay_addr) return {};
  auto reservation = run(corvane_transport::relay_client::reserve(
      host.key, *relay_addr, relay.tickets_for(host)->ticket_source(), 10s,
      platform::async::Runtime::shared().executor()));
  EXPECT_TRUE(reservation) << reservation.error().to_string();
  if (!reservation) return {};
  // The reservation moves into the caller's slot because the local variable ends with this
  // function, while the circuit has to stay usable for the rest of the test.
  run(slot.put(std::move(*reservation)));
  // The part before the marker says which relay to dial and the part after it which peer to reach
  // there: <relay address>/p2p-circuit/p2p/<host peer id>.
  return relay.server->multiaddr() + "/p2p-circuit/p2p/" + host.peer_id;
}

TEST_F(Remote, ADeadDirectAddressFallsBackToTheRelayCircuit) {
  corvane_node::testing::TestbedRelay relay;
  const auto circuit = reserve_host_on(relay, host_->peer, slot_);
  ASSERT_FALSE(circuit.empty());

  Peer me(9);
  // A loopback port nobody listens on.
  const std::string dead = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + host_->peer.peer_id;
  // The dead address is the peer's own and the working circuit is only a candidate, so the request
  // can succeed only if the executor moves on after the direct dial fails.
  RemoteExecutor executor({dead, host_->peer.peer_id}, me.key);
  executor.set_ticket_cache(relay.tickets_for(me));
  executor.set_candidate_addrs({circuit});
  auto stream = run(executor.execute(chat("relayed", lease_for(me, kProfile))));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto events = drain(**stream);
  EXPECT_EQ(events.back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
  // A relayed path is identified by the relay's own address, without the circuit suffix that the
  // candidate carried.
  EXPECT_EQ(executor.pooled_dial_path(),
            (DialPath{DialPath::Kind::Relayed, relay.server->multiaddr()}));
  const auto attempts = executor.last_dial_attempts();
  ASSERT_EQ(attempts.size(), 1U);
  // The dial that failed is reported with the address it tried; the relayed dial that worked is
  // not in the list.
  EXPECT_EQ(attempts[0].path, "direct");
  EXPECT_EQ(attempts[0].candidate, dead);
  EXPECT_EQ(executor.take_receipts().size(), 1U);
}

// Runs three address layouts against one relay and one reservation. In each the request must end
// up on the relayed path to the real host, and only a circuit naming another peer may appear as a
// failed attempt.
TEST_F(Remote, OnlyCircuitAddressesAreDialedThroughTheRelayAndImpostorsAreSkipped) {
  corvane_node::testing::TestbedRelay relay;
  const auto circuit = reserve_host_on(relay, host_->peer, slot_);
  ASSERT_FALSE(circuit.empty());
  // The stranger never reserves a place on the relay. Its id is only there to build a circuit
  // address that is well formed and names the real relay but the wrong destination.
  const Peer stranger(60);
  const auto impostor = relay.server->multiaddr() + "/p2p-circuit/p2p/" + stranger.peer_id;
  struct Case {
    std::string name;
    std::string addr;
    std::vector<std::string> candidates;
    std::vector<std::string> failed;  // the candidates of the recorded attempts, all "relay"
  };
  // The last row has a circuit marker with no peer id behind it. No destination contradicts the
  // expected peer, so the address is accepted and no failure is recorded, unlike the second row.
  const Case cases[] = {
      {"the peer's own address is a circuit", circuit, {}, {}},
      {"an impostor circuit first", impostor, {circuit}, {impostor}},
      {"a circuit without the destination", relay.server->multiaddr() + "/p2p-circuit", {}, {}},
  };
  std::uint8_t fill = 61;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a key of its own, from fills 61, 62 and 63. The increment happens here, so
    // the request ids built below end in 62, 63 and 64.
    Peer me(fill++);
    RemoteExecutor executor({c.addr, host_->peer.peer_id}, me.key);
    executor.set_ticket_cache(relay.tickets_for(me));
    executor.set_candidate_addrs(c.candidates);
    auto stream =
        run(executor.execute(chat("relayed-" + std::to_string(fill), lease_for(me, kProfile))));
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto events = drain(**stream);
    EXPECT_EQ(events.back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
    EXPECT_EQ(executor.pooled_dial_path(),
              (DialPath{DialPath::Kind::Relayed, relay.server->multiaddr()}));
    const auto attempts = executor.last_dial_attempts();
    // This has to be an ASSERT: the loop below indexes c.failed by the position in attempts, which
    // would run past its end if more attempts were reported than expected.
    ASSERT_EQ(attempts.size(), c.failed.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].path, "relay");
      EXPECT_EQ(attempts[i].candidate, c.failed[i]);
      // The wording comes from the kImpostor text, which also names the destination found and the
      // one expected. Matching this fragment keeps the check independent of the peer ids.
      EXPECT_NE(attempts[i].error.find("possible impostor address"), std::string::npos);
    }
    EXPECT_EQ(executor.take_receipts().size(), 1U);
  }
}

// Answers on one executor that finish together, and a request sent before the last answer's
// receipt was taken: each countersigned receipt waits on the executor until it is taken, and
// none takes another's place.
TEST_F(Remote, EveryAnswersReceiptWaitsOnTheExecutorUntilTaken) {
  Peer me(11);
  // All four requests below present this same lease; only their request ids differ.
  const auto lease = lease_for(me, kProfile);
  // Checks that each receipt carries the requester's signature and returns the ids sorted, so the
  // comparisons do not depend on the order in which receipts were stored.
  const auto ids_of = [](const std::vector<msg::JobReceipt>& receipts) {
    std::vector<std::string> ids;
    for (const auto& r : receipts) {
      EXPECT_FALSE(r.requester_signature.empty()) << r.request_id;
      ids.push_back(r.request_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  RemoteExecutor executor({host_->listen_addr, host_->peer.peer_id}, me.key);
  {
    SCOPED_TRACE("two answers under way at once, both done before a receipt is taken");
    auto one = run(executor.execute(chat("together-1", lease)));
    ASSERT_TRUE(one) << one.error().to_string();
    // The second request starts before the first stream has been read at all, so the executor has
    // two open answers at this point.
    auto two = run(executor.execute(chat("together-2", lease)));
    ASSERT_TRUE(two) << two.error().to_string();
    EXPECT_EQ(drain(**one).back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
    EXPECT_EQ(drain(**two).back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
    EXPECT_EQ(ids_of(executor.take_receipts()),
              (std::vector<std::string>{"together-1", "together-2"}));
  }
  {
    SCOPED_TRACE("the next request goes out before the last answer's receipt is taken");
    auto one = run(executor.execute(chat("next-1", lease)));
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(drain(**one).back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
    // No take_receipts call comes between the two answers. If the executor kept only the latest
    // receipt, next-1 would be missing from the list below.
    auto two = run(executor.execute(chat("next-2", lease)));
    ASSERT_TRUE(two) << two.error().to_string();
    EXPECT_EQ(drain(**two).back(), ExecutorEvent{DoneEvent{FinishReason::Length}});
    EXPECT_EQ(ids_of(executor.take_receipts()), (std::vector<std::string>{"next-1", "next-2"}));
  }
  // Both blocks emptied the executor, so nothing may be left over or handed out twice.
  EXPECT_TRUE(executor.take_receipts().empty());
  // Two blocks of two answers give four receipts, and the host should acknowledge each of them.
  EXPECT_TRUE(eventually([&] { return host_->count_logged("receipt.acked") >= 4; }));
}

// A stock client on node A's loopback gateway, answered by node B's engine over QUIC.
TEST_F(Remote, TheGatewayOfOneNodeAnswersAStockClientWithThePeersEngine) {
  // The data path is curl, the gateway, the lease wrapper, the remote executor and then the host.
  // The test keeps its own pointer to the executor so it can take receipts and read dial reports
  // behind the gateway's back.
  Peer me(10);
  corvane_node::testing::TempDir dir;
  auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
  auto metrics = measure::PeerMetrics::with_store(telemetry, dir.path() / "state.sqlite");
  auto remote =
      std::make_shared<RemoteExecutor>(RemotePeer{host_->listen_addr, host_->peer.peer_id}, me.key);
  remote->set_metrics(metrics);
  auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
      std::vector<corvane_gateway::ModelInfo>{{kProfile, 2048}});
  // Port 0 lets the system choose a free port, which the curl helper reads back through
  // gateway->port(). The client's request carries no lease, so the wrapper around the executor is
  // given one.
  auto gateway = corvane_gateway::http::Gateway::bind(
      platform::async::Runtime::shared().executor(), "127.0.0.1", 0,
      {std::make_shared<corvane_node::testing::LeasedRemote>(remote, lease_for(me, kProfile)),
       profiles});
  ASSERT_TRUE(gateway) << gateway.error().to_string();
  gateway->start();

  // The text in extra is spliced in right after max_tokens, so it must be empty or start with a
  // comma, as in ,"stream":true. Doubled braces are fmt escapes for literal JSON braces. The
  // quoted EOF stops the shell from expanding anything in the body, and -N turns off curl's output
  // buffering.
  auto curl = [&](std::string_view extra) {
    int status = -1;
    auto out = corvane_gateway::testing::run_command(
        fmt::format("curl -sS -N -H 'Authorization: Bearer k' -H 'Content-Type: application/json' "
                    "--data-binary @- http://127.0.0.1:{}/v1/chat/completions <<'EOF'\n"
                    R"({{"model":"{}","messages":[{{"role":"user","content":"hello"}}],)"
                    R"("temperature":0,"max_tokens":6{}}})"
                    "\nEOF",
                    gateway->port(), kProfile, extra),
        &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  // Each completed turn leaves one countersigned receipt and, on the host, one acknowledgement.
  auto receipt_of_the_turn = [&](std::size_t acks) {
    std::optional<msg::JobReceipt> receipt;
    EXPECT_TRUE(eventually([&] {
      if (!receipt)
        if (auto taken = remote->take_receipts(); !taken.empty()) {
          EXPECT_EQ(taken.size(), 1U);
          receipt = std::move(taken.front());
        }
      return receipt && host_->count_logged("receipt.acked") >= acks;
    }));
    return receipt;
  };

  const auto plain = boost::json::parse(curl("")).as_object();
  const auto& choice = plain.at("choices").as_array().at(0).as_object();
  const std::string content(choice.at("message").as_object().at("content").as_string());
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(choice.at("finish_reason").as_string(), "length");
  // Matches the max_tokens of 6 in the request body, in line with the finish reason above.
  EXPECT_EQ(plain.at("usage").as_object().at("completion_tokens").as_int64(), 6);
  // Taken before the second turn starts, so that the next call finds only the second turn's
  // receipt.
  auto first = receipt_of_the_turn(1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->requester_signature.empty());
  EXPECT_TRUE(receipt_wire::final_digest(*first));
  EXPECT_EQ(first->profile_id, kProfile);

  // The same greedy run, streamed, over the session the first turn put back.
  const auto streamed = curl(R"(,"stream":true)");
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;
  std::string joined;
  // Splits the body into server-sent events, each ended by a blank line. From "data: A\n\ndata:
  // [DONE]\n\n" the first pass finds the end at 7, cuts out "data: A" and drops 9 characters,
  // leaving the rest at the next event. The views point into streamed, which outlives the loop.
  for (std::string_view rest = streamed; !rest.empty();) {
    const auto end = rest.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    auto line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    ASSERT_TRUE(line.starts_with("data: ")) << line;
    line.remove_prefix(6);
    // The end marker is not JSON, so the loop must leave before the parser sees it.
    if (line == "[DONE]") break;
    const auto chunk = boost::json::parse(line).as_object();
    const auto& delta = chunk.at("choices").as_array().at(0).as_object().at("delta").as_object();
    // A chunk may have a delta without content, which adds nothing to the joined text.
    if (const auto* c = delta.if_contains("content")) joined += std::string(c->as_string());
  }
  // Temperature 0 makes both runs pick the same tokens, so the joined pieces must equal the text
  // of the unstreamed answer.
  EXPECT_EQ(joined, content);
  auto second = receipt_of_the_turn(2);
  ASSERT_TRUE(second);
  // The two turns send the same prompt, yet each must be a request of its own with its own
  // receipt.
  EXPECT_NE(second->request_id, first->request_id);
  EXPECT_TRUE(remote->last_dial_attempts().empty());
  EXPECT_EQ(remote->pooled_dial_path(), (DialPath{DialPath::Kind::Direct, host_->listen_addr}));

  run(gateway->shutdown(std::chrono::seconds(5)));
  // A's store holds both completions of the peer.
  auto reloaded = measure::PeerMetrics::with_store(telemetry, dir.path() / "state.sqlite");
  // Two turns went through the gateway, so the file written by the first metrics instance must
  // show two completions for this peer.
  EXPECT_EQ(reloaded->observe(host_->peer.peer_id).profiles.at(0).completion_count, 2U);
}

}  // namespace
}  // namespace corvane_node::remote
