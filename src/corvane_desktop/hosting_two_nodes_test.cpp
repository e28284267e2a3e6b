// Two desktop states on one testbed: B hosts, A finds it by lookup and is served directly and
// through the relay, then B stops and resumes. Real store files, the testbed hub, relay and model
// hub stand-ins, the real engine program and a tiny generated model.
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "corvane_desktop/hosting/serving_listener.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/test_support.hpp"
#include "platform/codec/rfc3339.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

class TwoNodes : public Hosting {
 protected:
  corvane_eligibility::testsupport::TestHub dev_hub;  // the development hub key, as the testbed's
  std::unique_ptr<testbed::relay::RelayServer> relay;

  void SetUp() override {
    testbed::relay::RelayOptions options;
    options.hub_key = dev_hub.verifying_key().bytes();
    options.require_ticket = true;
    relay =
        testbed::relay::RelayServer::start(platform::async::Runtime::shared().executor(), options)
            .value();
  }
};

// Runs a request to the end: the text of its token events, or the error.
std::expected<std::size_t, std::string> served_events(
    corvane_node::remote::RemoteExecutor& executor, corvane_gateway::NormalizedRequest request) {
  auto stream = platform::async::block_on(executor.execute(std::move(request))).value();
  if (!stream) return std::unexpected(stream.error().to_string());
  std::size_t n = 0;
  for (;;) {
    auto e = platform::async::block_on((*stream)->next()).value();
    if (!e) break;
    if (auto* err = std::get_if<corvane_gateway::ErrorEvent>(&*e))
      return std::unexpected(err->code);
    ++n;
  }
  return n;
}

TEST_F(TwoNodes, BServesAFoundByLookupDirectlyAndThroughTheRelayThenStopsAndResumes) {
  start_local(relay->multiaddr());
  ASSERT_TRUE(call("accept_privacy", "{}").ok);  // kept in the store for the relaunch
  const std::string profile = model.manifest.derive_profile_id();
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  // B's installation is approved the way a person approves it on the hub's page.
  const auto view = with_inner([](Inner& i) { return i.running_node->enrollment; });
  ASSERT_TRUE(approve_and_register(*hub, view, data_dir));

  // A: an installation of its own in its own data directory, enrolled with the same hub.
  const auto a_dir = home.path() / "node-a";
  fs::create_directories(a_dir);
  auto a_identity =
      corvane_node::load_or_create_identity(a_dir, *corvane_telemetry::Telemetry::memory().first)
          .value();
  auto a_client = corvane_tracker_api::TrackerClient::create(hub->base_url(), a_identity).value();
  auto enrolled =
      platform::async::block_on(testbed::hub::steps::enroll(*a_client, a_identity)).value();
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  const auto a_key = platform::crypto::Ed25519SigningKey::from_seed(a_identity.seed_bytes());
  const auto a_peer = corvane_identity::installation::peer_id_for(a_key.public_key());
  const auto a_installation =
      corvane_identity::installation::installation_id_for(a_key.public_key());
  auto lease = [&] {
    auto l = corvane_eligibility::testsupport::TestHub::sample_lease(
        platform::codec::format_rfc3339_seconds(std::chrono::system_clock::now()));
    l.peer_id = a_peer;
    l.installation_id = a_installation;
    l.model_profile_id = profile;
    return dev_hub.issue_lease(l);
  };

  // Lookup until B is listed with its circuit address too (after the first heartbeat names
  // the relay and the reservation is up).
  std::optional<corvane_tracker_api::PeerEntry> b;
  std::optional<std::string> circuit;
  const bool found = platform::async::testing::eventually(
      [&] {
        auto peers = platform::async::block_on(a_client->lookup(profile, 10)).value();
        if (!peers) return false;
        for (auto& p : *peers) {
          for (auto& a : p.addresses)
            if (a.find("/p2p-circuit/") != std::string::npos) circuit = a;
          b = p;
        }
        if (!circuit) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return b.has_value() && circuit.has_value();
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(found) << "listed: " << (b ? b->addresses.size() : 0U);
  ASSERT_FALSE(b->addresses.empty());
  // B's direct address is one another machine could dial, whenever this machine has one.
  const auto interfaces = corvane_transport::libp2p_backend::interface_addresses(false);
  EXPECT_EQ(b->addresses.front().starts_with("/ip4/127."),
            !hosting::reachable_ipv4(interfaces, "0.0.0.0").has_value())
      << b->addresses.front();

  {
    corvane_node::remote::RemoteExecutor direct({b->addresses.front(), b->peer_id}, a_key);
    auto served = served_events(direct, greedy_chat("direct", profile, lease()));
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_GT(*served, 0U);
    EXPECT_EQ(direct.pooled_dial_path()->kind, corvane_node::remote::DialPath::Kind::Direct);
  }
  {
    const std::string dead = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + b->peer_id;
    corvane_node::remote::RemoteExecutor relayed({dead, b->peer_id}, a_key);
    auto tickets = corvane_node::relay_ticket_cache::RelayTicketCache::create();
    const auto now = std::chrono::system_clock::now();
    tickets->store(dev_hub.issue_ticket(
        a_installation, a_peer, platform::codec::format_rfc3339_seconds(now),
        platform::codec::format_rfc3339_seconds(now + std::chrono::seconds(600)),
        corvane_eligibility::testsupport::TestHub::ticket_nonce()));
    relayed.set_ticket_cache(tickets);
    relayed.set_candidate_addrs({*circuit});
    auto served = served_events(relayed, greedy_chat("relayed", profile, lease()));
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_GT(*served, 0U);
    EXPECT_EQ(relayed.pooled_dial_path()->kind, corvane_node::remote::DialPath::Kind::Relayed);
  }

  // Off: the gateway, engine and listener ports are free again.
  const auto ports = with_inner([](Inner& i) {
    return std::tuple(i.running_node->node.gateway_addr.port,
                      i.running_node->node.engine_port.value_or(0),
                      udp_port_of(i.listen_addr.value_or("/udp/0")));
  });
  ASSERT_TRUE(switch_to(false).has_value());
  EXPECT_FALSE(tcp_open(std::get<0>(ports)));
  EXPECT_TRUE(platform::async::testing::eventually([&] { return !tcp_open(std::get<1>(ports)); }));
  EXPECT_TRUE(platform::async::testing::eventually([&] { return udp_free(std::get<2>(ports)); }));
  EXPECT_FALSE(marker());

  // On again, then the program ends without turning hosting off: the records stay, and the
  // next launch on the same data directory resumes hosting.
  ASSERT_TRUE(switch_to(true).has_value());
  ASSERT_TRUE(marker());
  {
    auto running = with_inner([](Inner& i) { return std::move(i.running_node); });
    running->stop.send(true);
    running->hub_task.abort();
    platform::async::block_on(std::move(running->node).stopped()).value();
  }
  state.reset();
  start();
  with_inner([&](Inner& i) {
    i.tracker = hub->base_url();
    return 0;
  });
  ResumeSchedule quick;
  quick.delays.fill(std::chrono::milliseconds(20));
  platform::async::block_on(hosting_resume_supervisor(app, quick, places)).value();
  EXPECT_TRUE(hosting());
}

}  // namespace
}  // namespace corvane_desktop::app::testing
