// Relay supervision against the testbed relay on loopback: the relay chosen from relay.addr or
// the hub's watch, reservations made, advertised, withdrawn and made again as the relay goes and
// comes back, the failure events, the endings, and a peer reaching the listener's inbox through
// the circuit.
#include "corvane_desktop/hosting/relay_supervision.hpp"

#include <fstream>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_transport/message.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/runtime.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/ed25519.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testsupport/corvane_desktop/reach.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;
namespace {

using namespace testsupport;
namespace async = platform::async;
using corvane_node::relay_ticket_cache::RelayTicketCache;
using corvane_node::serving::RelaySlot;
using corvane_node::serving::ServingInbox;
using corvane_transport::libp2p_backend::Libp2pSession;
using List = std::vector<std::string>;

constexpr std::string_view kListener = "/ip4/192.0.2.7/udp/4001/quic-v1";

std::string ticket_for(const corvane_eligibility::testsupport::TestHub& hub,
                       std::span<const std::uint8_t> public_key) {
  const auto now = std::chrono::system_clock::now();
  return hub.issue_ticket(corvane_identity::installation::installation_id_for(public_key),
                          corvane_identity::installation::peer_id_for(public_key),
                          platform::codec::format_rfc3339_seconds(now),
                          platform::codec::format_rfc3339_seconds(now + std::chrono::seconds(600)),
                          corvane_eligibility::testsupport::TestHub::ticket_nonce());
}

// The watches, slot and ticket cache of one hosting session, as the hosting switch makes them.
struct Session {
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  std::pair<async::WatchSender<std::optional<std::string>>,
            async::WatchReceiver<std::optional<std::string>>>
      relay = async::watch(std::optional<std::string>{});
  std::pair<AdvertisedSender, AdvertisedReceiver> advertised = async::watch(List{});
  RelaySlot slot = RelaySlot::empty();
  std::shared_ptr<RelayTicketCache> tickets = RelayTicketCache::create();

  List current() const { return advertised.second.get(); }
};

class RelaySupervision : public ReachFixture {
 protected:
  std::unique_ptr<testbed::relay::RelayServer> start_relay(testbed::relay::RelayOptions o = {}) {
    o.hub_key = hub.verifying_key().bytes();
    o.seed = relay_seed;
    auto started = testbed::relay::RelayServer::start(async::Runtime::shared().executor(), o);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  RelayReservationInputs inputs(Session& s, std::chrono::milliseconds pause,
                                std::string listener = std::string(kListener)) {
    return {.data_dir = data_dir(),
            .listener_addr = std::move(listener),
            .slot = s.slot,
            .advertised = s.advertised.first,
            .relay_tickets = s.tickets,
            .stop = s.stop.second,
            .telemetry = telemetry,
            .pause = pause,
            .identity = &identity};
  }
  async::JoinHandle<void> spawn_config(Session& s, std::chrono::milliseconds pause) {
    // The hosting switch publishes the listener's address before it starts relay supervision.
    set_advertised_addrs(s.advertised.first, std::string(kListener), std::nullopt);
    return spawn_relay_config_supervisor({inputs(s, pause), s.relay.second});
  }
  std::string circuit_on(const testbed::relay::RelayServer& relay) {
    return relay.multiaddr() + "/p2p-circuit/p2p/" + own_peer_id();
  }
  std::vector<std::string> failure_attempts() const {
    std::vector<std::string> out;
    for (auto& l : logged("\"listener.error\"")) {
      const auto at = l.find("\"attempt\":\"");
      if (at == std::string::npos) continue;
      out.push_back(l.substr(at + 11, l.find('"', at + 11) - at - 11));
    }
    return out;
  }
  static bool ends_within(async::JoinHandle<void>& task, std::chrono::seconds limit = 60s) {
    return eventually([&] { return task.is_finished(); }, limit);
  }

  corvane_eligibility::testsupport::TestHub hub;
  std::array<std::uint8_t, 32> relay_seed = [] {
    std::array<std::uint8_t, 32> s;
    s.fill(0x5e);
    return s;
  }();
};

TEST(ConfiguredRelayAddr, FirstLineThatIsNeitherBlankNorAComment) {
  testsupport::TempDir dir("relay-addr");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> addr;
  } cases[] = {
      {"comment, blank, padded with CRLF",
       "# relay\n\n  /ip4/1.2.3.4/udp/1/quic-v1/p2p/X \r\n/second\n",
       "/ip4/1.2.3.4/udp/1/quic-v1/p2p/X"},
      {"spaces before a comment", "   # note\n/a # note\n", "/a # note"},
      {"unicode white space trimmed", "\u00a0\u2003/a\u3000\r\n", "/a"},
      {"last line without a break", "\n\n/tail", "/tail"},
      {"empty file", "", std::nullopt},
      {"only blank and comment lines", "\n   \n#x\r\n\t# y\n", std::nullopt},
      {"not UTF-8", "/ip4/\xff\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "relay.addr");
    if (c.content) std::ofstream(dir.path() / "relay.addr", std::ios::binary) << *c.content;
    EXPECT_EQ(configured_relay_addr(dir.path()), c.addr) << c.name;
  }
  // A directory where the file should be is no address either.
  std::filesystem::remove(dir.path() / "relay.addr");
  std::filesystem::create_directory(dir.path() / "relay.addr");
  EXPECT_EQ(configured_relay_addr(dir.path()), std::nullopt);
}

TEST_F(RelaySupervision, HubRelayIsReservedAdvertisedAndReachesTheListenerThroughTheSlot) {
  testbed::relay::RelayOptions o;
  o.require_ticket = true;
  auto relay = start_relay(o);
  ASSERT_TRUE(relay);
  auto bind = run(bind_serving_listener(data_dir(), telemetry, true, identity));
  auto* bound = std::get_if<ListenerBind::Bound>(&bind.value);
  ASSERT_TRUE(bound);
  const auto listen_port = port_of(bound->addr);

  Session s;
  set_advertised_addrs(s.advertised.first, bound->addr, std::nullopt);
  // A pause longer than any test: only the ticket's arrival can bring the next attempt.
  auto task = spawn_relay_config_supervisor(
      {inputs(s, std::chrono::hours(1), bound->addr), s.relay.second});
  // The serving side's inbox over the listener and the slot; it lives until stop below.
  {
    ServingInbox inbox = ServingInbox::create(std::move(bound->listener), s.slot);

    // No ticket from the hub yet: the relay refuses, and the supervisor waits for one without
    // counting a failure.
    s.relay.first.send(relay->multiaddr());
    ASSERT_TRUE(eventually([&] { return relay->counts().reservations_refused == 1; }));
    EXPECT_EQ(s.current(), List{bound->addr});
    EXPECT_EQ(relay->counts().reservations_granted, 0u);

    // The first heartbeat brings a ticket; the waiting attempt presents it at once.
    s.tickets->store(ticket_for(hub, own_identity().public_key()));
    ASSERT_TRUE(eventually([&] { return s.current().size() == 2; }));
    EXPECT_EQ(s.current(), (List{bound->addr, circuit_on(*relay)}));
    auto bound_events = logged("\"listener.bound\"");
    ASSERT_EQ(bound_events.size(), 2u);  // the listener's, then the circuit's
    EXPECT_NE(bound_events[1].find(circuit_on(*relay)), std::string::npos) << bound_events[1];
    EXPECT_GE(relay->counts().tickets_admitted, 1u);

    // A peer that cannot dial us directly comes in through the relay and lands in the inbox.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x43);
    auto peer_key = platform::crypto::Ed25519SigningKey::from_seed(seed);
    auto peer_tickets = RelayTicketCache::create();
    peer_tickets->store(ticket_for(hub, peer_key.public_key()));
    auto circuit = run(corvane_transport::relay_client::dial_circuit(
        platform::quic::Clock::now() + 30s, peer_key, relay->multiaddr(), own_peer_id(),
        peer_tickets->ticket_source()));
    ASSERT_TRUE(circuit) << circuit.error().to_string();
    auto outbound = Libp2pSession::relayed(std::move(circuit->stream), own_peer_id(),
                                           std::move(circuit->leftover));
    corvane_transport::message::WireMessage hello{
        corvane_transport::message::ReceiptAck{"through"}};
    ASSERT_TRUE(run(outbound.send(hello, 30s)));
    auto inbound = run(inbox.recv(30s));
    ASSERT_TRUE(inbound) << inbound.error().to_string();
    EXPECT_EQ(inbound->kind(), Libp2pSession::Kind::Relayed);
    auto got = run(inbound->recv(30s));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, hello);

    // A relay the hub names later changes nothing in this session.
    s.relay.first.send(std::string("/ip4/127.0.0.1/udp/9/quic-v1/p2p/") + relay->peer_id());
    s.stop.first.send(false);  // a nudge: one more check at once
    EXPECT_TRUE(eventually(
        [&] { return logged("\"listener.bound\"").size() == 2 && s.current().size() == 2; }));

    // Stop ends the task; once serving lets go of the inbox and slot, the port is free again.
    s.stop.first.send(true);
    ASSERT_TRUE(ends_within(task));
  }
  s.slot = RelaySlot::empty();
  EXPECT_TRUE(eventually([&] { return udp_port_free(listen_port); }));
  EXPECT_TRUE(failure_attempts().empty());
  EXPECT_EQ(relay->counts().reservations_refused, 1u);
}

TEST_F(RelaySupervision, RelayAddrFileIsUsedAndTheHubsRelayIsNotTried) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  {
    // A file line that is no usable relay address is used all the same.
    std::ofstream(data_dir() / "relay.addr") << "# ops\n/ip4/127.0.0.1/udp/9/quic-v1\n";
    Session s;
    s.relay.first.send(relay->multiaddr());
    auto task = spawn_config(s, 20ms);
    ASSERT_TRUE(eventually([&] { return !failure_attempts().empty(); }));
    s.stop.first.send(true);
    ASSERT_TRUE(ends_within(task));
    EXPECT_EQ(relay->counts().reservations_granted, 0u);
    auto errors = logged("\"listener.error\"");
    EXPECT_NE(errors.at(0).find("relay multiaddr must carry a /p2p/<relay-peer-id> suffix"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(s.current(), List{std::string(kListener)});
  }
  {
    std::ofstream(data_dir() / "relay.addr") << "\n  " << relay->multiaddr() << "  \r\n";
    Session s;
    s.relay.first.send(std::string("/ip4/127.0.0.1/udp/9/quic-v1/p2p/") + relay->peer_id());
    auto task = spawn_config(s, 20ms);
    ASSERT_TRUE(eventually([&] { return s.current().size() == 2; }));
    EXPECT_EQ(s.current(), (List{std::string(kListener), circuit_on(*relay)}));
    s.stop.first.send(true);
    ASSERT_TRUE(ends_within(task));
  }
}

TEST_F(RelaySupervision, RelayGoingAwayAndComingBack) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  const auto port = relay->port();
  const auto circuit = circuit_on(*relay);
  Session s;
  s.relay.first.send(relay->multiaddr());
  auto task = spawn_config(s, 200ms);
  const List both{std::string(kListener), circuit};
  const List listener_only{std::string(kListener)};
  ASSERT_TRUE(eventually([&] { return s.current() == both; }));

  for (int round = 1; round <= 2; ++round) {
    // The relay goes: the circuit address is withdrawn at the next check, one warning.
    relay->stop();
    relay.reset();
    ASSERT_TRUE(eventually([&] { return s.current() == listener_only; })) << round;
    ASSERT_TRUE(
        eventually([&] { return failure_attempts().size() == static_cast<std::size_t>(round); }));
    EXPECT_EQ(failure_attempts().back(), "1") << "the count starts again after a success";
    // It comes back on the same port with the same key: reserved and advertised again.
    testbed::relay::RelayOptions o;
    o.port = port;
    ASSERT_TRUE(eventually([&] { return (relay = start_relay(o)) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return s.current() == both; })) << round;
    EXPECT_EQ(logged("\"listener.bound\"").size(), static_cast<std::size_t>(round + 1));
  }
  s.stop.first.send(true);
  ASSERT_TRUE(ends_within(task));
}

TEST_F(RelaySupervision, FailedAttemptsAreLoggedAtTheFirstAndEveryTwentieth) {
  Session s;
  s.relay.first.send(std::string("/ip4/127.0.0.1/udp/9/quic-v1"));
  auto task = spawn_config(s, 1ms);
  ASSERT_TRUE(eventually([&] {
    auto a = failure_attempts();
    return std::find(a.begin(), a.end(), "40") != a.end();
  }));
  s.stop.first.send(true);
  ASSERT_TRUE(ends_within(task));
  const auto attempts = failure_attempts();
  ASSERT_GE(attempts.size(), 3u);
  for (std::size_t i = 0; i < attempts.size(); ++i)
    EXPECT_EQ(attempts[i], i == 0 ? "1" : std::to_string(20 * i));
  EXPECT_TRUE(run(s.slot.circuit_addr()) == std::nullopt);
  EXPECT_EQ(s.current(), List{std::string(kListener)});
}

TEST_F(RelaySupervision, AttemptErrorTexts) {
  testbed::relay::RelayOptions o;
  o.faults.wrong_key = true;
  auto impostor = start_relay(o);
  ASSERT_TRUE(impostor);
  Session s;
  auto in = inputs(s, 1ms);
  struct Case {
    std::string addr;
    std::string error;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"not a multiaddr", "transport i/o error: invalid relay multiaddr: …"},
      {"/ip4/127.0.0.1/udp/9/quic-v1",
       "transport i/o error: circuit relay address: relay multiaddr must carry a "
       "/p2p/<relay-peer-id> suffix"},
      {"/dns4/relay.invalid/tcp/1/p2p/" + impostor->peer_id(),
       "transport i/o error: circuit relay dial: …"},
      {impostor->multiaddr(),
       "handshake failed: relay peer id does not match the /p2p/ address suffix"},
  };
  for (const auto& c : cases) {
    auto r = run(reserve_relay_attempt(c.addr, in));
    ASSERT_FALSE(r) << c.addr;
    if (c.error.ends_with("…")) {
      const auto prefix = c.error.substr(0, c.error.size() - std::string_view("…").size());
      EXPECT_TRUE(r.error().to_string().starts_with(prefix))
          << c.addr << ": " << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.error) << c.addr;
    }
  }
  // An identity that cannot load fails every attempt with its own text, unchanged.
  IdentityCache broken;
  std::ofstream(data_dir() / "file") << "x";
  in.identity = &broken;
  in.data_dir = data_dir() / "file";
  auto r = run(reserve_relay_attempt(impostor->multiaddr(), in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), broken.get(in.data_dir, *telemetry).error().to_string());
}

TEST_F(RelaySupervision, ConfigSupervisorEndings) {
  enum class End { StopTrue, StopSenderGone, HubGone };
  for (auto end : {End::StopTrue, End::StopSenderGone, End::HubGone}) {
    Session s;
    auto task = spawn_config(s, 1ms);
    switch (end) {
      case End::StopTrue:
        s.stop.first.send(true);
        break;
      case End::StopSenderGone: {
        auto gone = std::move(s.stop.first);
        break;
      }
      case End::HubGone: {
        auto gone = std::move(s.relay.first);
        break;
      }
    }
    EXPECT_TRUE(ends_within(task)) << static_cast<int>(end);
    EXPECT_TRUE(failure_attempts().empty());
    EXPECT_TRUE(logged("\"listener.bound\"").empty());
    EXPECT_EQ(s.current(), List{std::string(kListener)});
  }
}

TEST_F(RelaySupervision, AStopNudgeThatLeavesItFalseChecksAtOnce) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  Session s;
  s.relay.first.send(relay->multiaddr());
  auto task = spawn_config(s, std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return s.current().size() == 2; }));
  relay->stop();
  // The reservation dies; nobody looks until the next check, an hour away.
  ASSERT_TRUE(eventually([&] { return !run(s.slot.circuit_addr()); }));
  EXPECT_EQ(s.current().size(), 2u);
  s.stop.first.send(false);
  EXPECT_TRUE(eventually([&] { return s.current() == List{std::string(kListener)}; }));
  s.stop.first.send(true);
  EXPECT_TRUE(ends_within(task));
}

TEST_F(RelaySupervision, StopDuringAnAttemptStillInstallsWhatItWon) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  Session s;
  s.stop.first.send(true);  // already true when the first attempt runs
  run(relay_reservation_supervisor(relay->multiaddr(), inputs(s, std::chrono::hours(1))));
  EXPECT_EQ(s.current(), (List{std::string(kListener), circuit_on(*relay)}));
  EXPECT_EQ(run(s.slot.circuit_addr()), circuit_on(*relay));
  EXPECT_EQ(relay->counts().reservations_granted, 1u);
}

}  // namespace
}  // namespace corvane_desktop::hosting
