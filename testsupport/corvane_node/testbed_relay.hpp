// The testbed relay for the node's tests, which admits reservations only with a ticket of the
// development hub. Test-only.
#pragma once

#include <chrono>
#include <memory>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/codec/rfc3339.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"

namespace corvane_node::testing {

// Runs a relay inside the test process and gives peers what they need to use it. One development
// hub both signs the tickets and supplies the key the relay checks them with, so a ticket from
// tickets_for() fits this relay. A hosting node takes its cache from tickets_for(), and a
// requester then reaches it with dial_circuit(), which yields an ordinary session over the relayed
// stream.
struct TestbedRelay {
  using Peer = serving_peers::Peer;
  using Libp2pSession = serving_peers::Libp2pSession;
  using TransportError = serving_peers::TransportError;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  TestbedRelay() {
    testbed::relay::RelayOptions options;
    options.hub_key = hub.verifying_key().bytes();
    options.require_ticket = true;
    // Runs on the shared runtime's executor and throws through value() if the relay cannot start.
    server =
        testbed::relay::RelayServer::start(platform::async::Runtime::shared().executor(), options)
            .value();
  }
  // The cache the hosting node keeps, holding a ticket for `peer`.
  std::shared_ptr<relay_ticket_cache::RelayTicketCache> tickets_for(const Peer& peer) const {
    const auto now = std::chrono::system_clock::now();
    auto cache = relay_ticket_cache::RelayTicketCache::create();
    // The ticket names both ids of the peer and runs for 600 seconds from now. Nothing here renews
    // it, and each call builds a separate cache with its own ticket.
    cache->store(hub.issue_ticket(
        peer.installation_id, peer.peer_id, platform::codec::format_rfc3339_seconds(now),
        platform::codec::format_rfc3339_seconds(now + std::chrono::seconds(600)),
        corvane_eligibility::testsupport::TestHub::ticket_nonce()));
    return cache;
  }
  awaitable<std::expected<Libp2pSession, TransportError>> dial_circuit(const Peer& from,
                                                                       const Peer& to) const {
    // The dialing side brings a ticket of its own, issued to `from`. The temporary cache lives
    // until the whole co_await expression is done, so it outlasts the dial. The 20 seconds are one
    // deadline for the entire dial.
    auto circuit = co_await corvane_transport::relay_client::dial_circuit(
        platform::quic::Clock::now() + std::chrono::seconds(20), from.key, server->multiaddr(),
        to.peer_id, tickets_for(from)->ticket_source());
    if (!circuit) co_return std::unexpected(circuit.error());
    co_return Libp2pSession::relayed(std::move(circuit->stream), to.peer_id,
                                     std::move(circuit->leftover));
  }

  // Must be ready before the constructor body runs, which takes the relay's key from it.
  corvane_eligibility::testsupport::TestHub hub;
  std::unique_ptr<testbed::relay::RelayServer> server;
};

}  // namespace corvane_node::testing
