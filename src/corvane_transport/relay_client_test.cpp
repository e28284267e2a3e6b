// Reservations and circuits between real nodes through the testbed relay, and the node's side
// of the relay handshakes against relays scripted by hand.
#include "corvane_transport/relay_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_transport/relay_test_support.hpp"
#include "corvane_transport/relay_texts.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/rfc3339.hpp"
#include "testbed/relay/relay_server.hpp"

namespace corvane_transport::relay_client {
namespace {

using namespace std::chrono_literals;
using corvane_eligibility::testsupport::TestHub;
using libp2p_backend::Libp2pTransport;
using message::TokenDelta;
using message::WireMessage;
using platform::async::testing::run;
using platform::crypto::Ed25519SigningKey;
using platform::quic::Clock;
using platform::quic::Connection;
using relay_test::bytes;
using relay_test::key_of;
using relay_test::peer_of;
using relay_wire::HopMessage;
using relay_wire::StopMessage;
using testbed::relay::RelayOptions;
using testbed::relay::RelayServer;

// Exercises reserving, dialing and the handshake steps against two kinds of relay: the testbed
// RelayServer, steered by fault switches and checked through its counters, and ScriptedRelay,
// which plays fixed bytes to the first connection made to it. A typical test starts a relay,
// reserves with reserve_as, dials with dial_as, and then passes TokenDelta messages between the
// two sessions. The test bodies are coroutines that run drives to their end, while relays and
// reservations work on the shared runtime's executor. The relay is therefore declared outside the
// coroutine and has to outlive it, and a node has to hold its reservation before a dial to it can
// succeed. The message codecs and the renewal planning are called directly, with no relay.
auto executor() {
  return platform::async::Runtime::shared().executor();
}

// The verifying key of the default TestHub, the same hub that ticket_for signs with unless told
// otherwise. A relay given this key therefore admits those tickets and refuses tickets from a hub
// with another seed.
std::array<std::uint8_t, 32> dev_hub_key() {
  std::array<std::uint8_t, 32> k{};
  const auto pk = TestHub().verifying_key().bytes();
  std::copy(pk.begin(), pk.end(), k.begin());
  return k;
}

// A ticket for `key`'s peer id that expires `expires_in` from now.
std::string ticket_for(const Ed25519SigningKey& key, std::chrono::seconds expires_in,
                       const TestHub& hub = TestHub()) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto expires = now + expires_in.count();
  // The validity window is always 600 seconds long and is placed by its end. With 600s it starts
  // now, with 60s it started 540 seconds ago, and with -5s it ran from 605 to 5 seconds ago, which
  // is how a lapsed ticket is made.
  return hub.issue_ticket(corvane_identity::installation::installation_id_for(key.public_key()),
                          peer_of(key), platform::codec::format_rfc3339_seconds(expires - 600),
                          platform::codec::format_rfc3339_seconds(expires),
                          TestHub::ticket_nonce());
}

// The function holds its own copy of the ticket and gives the same answer at each call, so a
// renewal that asks again gets the same ticket. A nullopt argument makes a source that exists but
// has nothing to present.
RelayTicketSource source_of(std::optional<std::string> ticket) {
  return std::make_shared<const std::function<std::optional<std::string>()>>(
      [ticket] { return ticket; });
}

// Lets a table row or a call set one or two options inline and leave the rest at their defaults.
RelayOptions opt(const std::function<void(RelayOptions&)>& set) {
  RelayOptions o;
  set(o);
  return o;
}

std::unique_ptr<RelayServer> start_relay(RelayOptions o) {
  // Options without a hub key get the default test hub's, so a test names a key only when it wants
  // a different one. Without this the relay would have no key from here to check ticket_for's
  // tickets against.
  if (!o.hub_key) o.hub_key = dev_hub_key();
  auto r = RelayServer::start(executor(), std::move(o));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*r);
}

WireMessage delta(std::string text, std::uint32_t index) {
  return WireMessage{TokenDelta{"r1", std::move(text), index}};
}

relay_wire::Bytes peer_frame(const WireMessage& m) {
  std::string body;
  (void)m.serialize(body);
  // A peer frame is a four-byte big-endian length and then the body. The two high bytes are fixed
  // at zero, so the helper suits bodies up to 65535 bytes; a body of 300 bytes gets the prefix 0,
  // 0, 1, 44.
  relay_wire::Bytes out{0, 0, static_cast<std::uint8_t>(body.size() >> 8),
                        static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

using platform::async::testing::eventually_async;

// The address is taken by value so that it lives in the coroutine frame. The key is only a
// reference and has to outlive the await, which a temporary in the same full expression does.
awaitable<std::expected<RelayReservation, TransportError>> reserve_as(const Ed25519SigningKey& key,
                                                                      std::string addr,
                                                                      RelayTicketSource tickets,
                                                                      Duration timeout = 10s,
                                                                      ReserveOptions options = {}) {
  auto parsed = multiaddr::parse(addr);
  if (!parsed) co_return std::unexpected(error::invalid_data("test", parsed.error().to_string()));
  co_return co_await reserve(key, *parsed, std::move(tickets), timeout, executor(), options);
}

awaitable<std::expected<Libp2pSession, TransportError>> dial_as(const Ed25519SigningKey& key,
                                                                std::string relay,
                                                                std::string target,
                                                                Duration timeout = 10s) {
  // The timeout becomes one deadline for the whole dial, so the steps share it and do not each
  // start afresh. dial_circuit takes views of the relay and target strings, which is why this
  // coroutine owns both as parameters.
  auto c = co_await dial_circuit(Clock::now() + timeout, key, relay, target,
                                 libp2p_backend::no_ticket_source());
  if (!c) co_return std::unexpected(c.error());
  // Bytes read past the relay's STATUS travel on with the stream. If they were dropped here, peer
  // frames that arrived together with the STATUS would be lost and the session would start reading
  // in the middle of the conversation.
  co_return Libp2pSession::relayed(std::move(c->stream), target, std::move(c->leftover));
}

// ---------------------------------------------------------------------------------------------
// Through the testbed relay

TEST(RelayCircuit, ReservedNodeIsReachedThroughTheRelayBothWays) {
  // With tickets required, the grant itself shows that the node presented its ticket before it
  // sent RESERVE.
  auto relay = start_relay(opt([](RelayOptions& o) { o.require_ticket = true; }));
  run([](std::string relay_addr) -> awaitable<void> {
    const auto host_key = key_of(0x11);
    const auto dialer_key = key_of(0x12);
    auto host = Libp2pTransport::create(host_key);
    CO_ASSERT_TRUE(host);
    host->set_relay_ticket_source(source_of(ticket_for(host_key, 600s)));
    auto reservation = co_await host->reserve_relay(relay_addr, 10s);
    CO_ASSERT_TRUE(reservation);
    EXPECT_TRUE(reservation->alive());
    EXPECT_EQ(reservation->circuit_address(), relay_addr + "/p2p-circuit/p2p/" + peer_of(host_key));
    const auto terms = reservation->terms();
    EXPECT_GT(terms.expire, unix_now());
    // The relay announces its own address in binary multiaddr form, so the text address is
    // converted before the two are compared.
    EXPECT_EQ(terms.addrs,
              std::vector<relay_wire::Bytes>{*testbed::relay::multiaddr_bytes(relay_addr)});
    EXPECT_EQ(reservation->limits(), CircuitLimits{});

    auto dialed = co_await dial_as(dialer_key, relay_addr, peer_of(host_key));
    CO_ASSERT_TRUE(dialed);
    // Neither end counts as authenticated. The dialer's remote id is just the target it asked for,
    // and the host's is the source named by the relay, so the circuit alone proves neither.
    EXPECT_FALSE(dialed->authenticated());
    const auto hello = delta("hello", 1);
    // The dialer sends before the host calls accept. The reservation answers the relay's STOP
    // stream in the background and keeps the finished session in its channel, so neither the dial
    // nor the send waits for an accept.
    CO_ASSERT_TRUE(co_await dialed->send(hello, 10s));
    auto inbound = co_await reservation->accept(20s);
    CO_ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->remote(), peer_of(dialer_key));
    EXPECT_EQ(inbound->kind(), Libp2pSession::Kind::Relayed);
    EXPECT_FALSE(inbound->authenticated());
    auto got = co_await inbound->recv(10s);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);
    // Many frames back, more than one QUIC packet's worth each.
    for (std::uint32_t i = 0; i < 20; ++i) {
      const auto back = delta(std::string(4000, static_cast<char>('a' + i)), i);
      CO_ASSERT_TRUE(co_await inbound->send(back, 10s));
    }
    // Reading starts only after all twenty frames, about 80,000 bytes of text, have been sent, so
    // the sends must succeed without a reader's help. The index check then shows that the frames
    // come out whole and in order.
    for (std::uint32_t i = 0; i < 20; ++i) {
      auto m = co_await dialed->recv(10s);
      CO_ASSERT_TRUE(m);
      EXPECT_EQ(std::get<TokenDelta>(m->body).index, i);
    }
  }(relay->multiaddr()));
  // The counters are read once the coroutine is over. Exactly one ticket and one circuit also
  // means that no step was quietly repeated.
  EXPECT_EQ(relay->counts().tickets_admitted, 1u);
  EXPECT_EQ(relay->counts().circuits_opened, 1u);
}

TEST(RelayCircuit, RenewalsOutliveTheFirstExpiryAndTicketsAreShownAgainNearTheirEnd) {
  auto relay = start_relay(opt([](RelayOptions& o) {
    o.require_ticket = true;
    // A short lifetime brings renewals within the test's time: with 3 seconds left the renewal
    // task sleeps for 1 second, so a reservation is renewed about once a second.
    o.reservation_ttl = 3s;
  }));
  run([](RelayServer* r) -> awaitable<void> {
    // One ticket far from its end, one two minutes from it.
    const auto fresh_key = key_of(0x21);
    const auto ending_key = key_of(0x22);
    auto fresh =
        co_await reserve_as(fresh_key, r->multiaddr(), source_of(ticket_for(fresh_key, 600s)));
    CO_ASSERT_TRUE(fresh);
    const auto first_expire = fresh->terms().expire;
    EXPECT_EQ(r->counts().tickets_presented, 1u);
    // A ticket counts for 120 seconds past its expiry, so this one has about 180 seconds left and
    // the fresh one about 720. That difference decides which of them is shown again when its
    // reservation is renewed.
    auto ending =
        co_await reserve_as(ending_key, r->multiaddr(), source_of(ticket_for(ending_key, 60s)));
    CO_ASSERT_TRUE(ending);
    EXPECT_EQ(r->counts().tickets_presented, 2u);

    // Each grant lasts 3 seconds, so an expiry 3 seconds past the first one can only come from a
    // renewal made at about the time the first grant ran out.
    CO_ASSERT_TRUE(
        co_await eventually_async([&] { return fresh->terms().expire >= first_expire + 3; }));
    // Waits until the clock is past the first expiry as well. From here on, a live reservation
    // owes its life to renewals and not to the first grant.
    CO_ASSERT_TRUE(co_await eventually_async([&] { return unix_now() > first_expire + 1; }));
    EXPECT_TRUE(fresh->alive());
    EXPECT_TRUE(ending->alive());
    EXPECT_GT(fresh->terms().expire, unix_now());
    // The fresh ticket was presented once; the ending one at every renewal.
    CO_ASSERT_TRUE(co_await eventually_async([&] { return r->counts().tickets_presented >= 5; }));
    const auto granted = r->counts().reservations_granted;
    EXPECT_GE(granted, 6u);
    // Both nodes renew at about the same pace, so roughly half of the grants belong to the ending
    // ticket, and the constant leaves room for uneven timing. With 8 grants the bound is 2 + 4 + 1
    // = 7, while showing both tickets at every renewal would have made 8.
    EXPECT_LE(r->counts().tickets_presented, 2 + granted / 2 + 1);
    // A circuit reaches the renewed reservation.
    auto dialed = co_await dial_as(key_of(0x23), r->multiaddr(), peer_of(fresh_key));
    CO_ASSERT_TRUE(dialed);
    const auto ping = delta("after renewals", 7);
    CO_ASSERT_TRUE(co_await dialed->send(ping, 10s));
    auto inbound = co_await fresh->accept(20s);
    CO_ASSERT_TRUE(inbound);
    auto got = co_await inbound->recv(10s);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, ping);
  }(relay.get()));
}

struct RefusalCase {
  std::string name;
  // Rows leave the hub key unset, and start_relay fills in the default hub's.
  RelayOptions relay;
  std::optional<std::string> ticket;  // absent: no ticket source
  std::string error;
  std::string address_suffix = {};  // replaces the relay's address when set
};

TEST(RelayCircuit, EveryReservationRefusalGivesItsText) {
  const auto node = key_of(0x31);
  const std::string io = "transport i/o error: ";
  const auto good = ticket_for(node, 600s);
  // A hub with another seed signs with another key, so its ticket is well formed and names the
  // right peer, yet does not verify against the key the relay holds.
  std::array<std::uint8_t, 32> other_seed{};
  other_seed.fill(9);
  // The ticket column decides which step meets a fault, because admission comes before RESERVE.
  // With a ticket, malformed_status spoils the admission answer; without one the first status the
  // node reads is the answer to RESERVE, so the same switch gives the hop error. The text's prefix
  // thus tells how far the reservation got.
  const std::vector<RefusalCase> cases = {
      {"ticket refused by code", opt([](RelayOptions& o) { o.faults.refuse_tickets = 202; }), good,
       io + "relay admission: relay refused admission: permission_denied(202)"},
      {"ticket refused by an unknown code",
       opt([](RelayOptions& o) { o.faults.refuse_tickets = 2147483647; }), good,
       io + "relay admission: relay refused admission: unknown_status(2147483647)"},
      {"ticket from another hub",
       {},
       ticket_for(node, 600s, TestHub(other_seed)),
       io + "relay admission: relay refused admission: permission_denied(202)"},
      {"ticket for another peer",
       {},
       ticket_for(key_of(0x32), 600s),
       io + "relay admission: relay refused admission: permission_denied(202)"},
      {"lapsed ticket",
       {},
       ticket_for(node, -5s),
       io + "relay admission: relay refused admission: permission_denied(202)"},
      {"no ticket where one is required", opt([](RelayOptions& o) { o.require_ticket = true; }),
       std::nullopt,
       io + "circuit relay reserve: relay refused the reservation: permission_denied(202)"},
      {"no ticket protocol where one is required", opt([](RelayOptions& o) {
         o.require_ticket = true;
         // A relay that does not speak the ticket protocol does not stop the node, which goes on
         // to RESERVE without admission. The refusal then comes from the reserve step, and its
         // text differs from that of a refused ticket.
         o.faults.no_ticket_protocol = true;
       }),
       good, io + "circuit relay reserve: relay refused the reservation: permission_denied(202)"},
      {"malformed admission status", opt([](RelayOptions& o) { o.faults.malformed_status = true; }),
       good, io + "relay admission protobuf: admission status without code"},
      {"malformed hop status", opt([](RelayOptions& o) { o.faults.malformed_status = true; }),
       std::nullopt, io + "circuit relay protobuf: status without code"},
      {"reservation refused", opt([](RelayOptions& o) { o.faults.refuse_reservations = 200; }),
       std::nullopt,
       io + "circuit relay reserve: relay refused the reservation: reservation_refused(200)"},
      {"already expired", opt([](RelayOptions& o) { o.faults.expired_reservation = true; }),
       std::nullopt, io + "circuit relay reserve: relay announced an already-expired reservation"},
      {"no room", opt([](RelayOptions& o) { o.max_reservations = 0; }), std::nullopt,
       io + "circuit relay reserve: relay refused the reservation: resource_limit_exceeded(201)"},
      {"wrong relay key", opt([](RelayOptions& o) { o.faults.wrong_key = true; }), std::nullopt,
       "handshake failed: relay peer id does not match the /p2p/ address suffix"},
      {"silent relay", opt([](RelayOptions& o) { o.faults.stall = true; }), good,
       "transport operation timed out"},
      {"no peer id in the address",
       {},
       std::nullopt,
       io + "circuit relay address: relay multiaddr must carry a /p2p/<relay-peer-id> suffix",
       "/ip4/127.0.0.1/udp/9/quic-v1"},
      {"not a QUIC address",
       {},
       std::nullopt,
       io + "circuit relay dial: Multiaddr is not supported: /dns4/localhost/udp/9/quic-v1/p2p/" +
           peer_of(key_of(0x33)),
       "/dns4/localhost/udp/9/quic-v1/p2p/" + peer_of(key_of(0x33))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a relay of its own, so no reservation, counter or fault carries over to the
    // next. Rows with their own address start one too but never contact it.
    auto relay = start_relay(c.relay);
    const auto addr = c.address_suffix.empty() ? relay->multiaddr() : c.address_suffix;
    auto source = c.ticket ? source_of(c.ticket) : libp2p_backend::no_ticket_source();
    // The silent relay uses up the whole 2 seconds, so this limit keeps the table quick. It also
    // has to be long enough for the other rows to reach their own error, or they would report a
    // timeout instead.
    auto got = run(reserve_as(node, addr, source, 2s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // A relay without the ticket protocol still grants the reservation without admission.
  auto relay = start_relay(opt([](RelayOptions& o) { o.faults.no_ticket_protocol = true; }));
  auto reserved = run(reserve_as(node, relay->multiaddr(), source_of(good)));
  ASSERT_TRUE(reserved);
  // The source did have a ticket. Zero presented shows that the node gave up at the protocol
  // proposal and still got its reservation.
  EXPECT_EQ(relay->counts().tickets_presented, 0u);
  // An address that is no multiaddr is refused by the transport before anything is sent.
  auto transport = Libp2pTransport::create(node);
  ASSERT_TRUE(transport);
  auto bad = run(transport->reserve_relay("not-an-address", 1s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), io + "invalid relay multiaddr: invalid multiaddr");
}

TEST(RelayCircuit, EveryCircuitRefusalGivesItsText) {
  const std::string io = "transport i/o error: ";
  auto relay = start_relay(opt([](RelayOptions& o) { o.max_circuits = 1; }));
  // The captured prefix is read from the closure and not from the coroutine frame. That works
  // because the closure is a temporary of this full expression and so lives until run returns.
  run([io](RelayServer* r) -> awaitable<void> {
    const auto host = key_of(0x41);
    auto reservation =
        co_await reserve_as(host, r->multiaddr(), libp2p_backend::no_ticket_source());
    CO_ASSERT_TRUE(reservation);
    // No node with this key ever reserved, so the relay knows no connection to pass the circuit to
    // and answers with code 204.
    auto unreserved = co_await dial_as(key_of(0x42), r->multiaddr(), peer_of(key_of(0x43)));
    CO_ASSERT_FALSE(unreserved);
    EXPECT_EQ(unreserved.error().to_string(),
              io + "circuit relay hop: relay refused the circuit: no_reservation(204)");
    // This session stays in scope while the next dial runs. It takes up the only circuit the relay
    // allows, which is what makes the second dial fail with code 201.
    auto first = co_await dial_as(key_of(0x42), r->multiaddr(), peer_of(host));
    CO_ASSERT_TRUE(first);
    auto second = co_await dial_as(key_of(0x44), r->multiaddr(), peer_of(host));
    CO_ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              io + "circuit relay hop: relay refused the circuit: resource_limit_exceeded(201)");
  }(relay.get()));

  auto stalled = start_relay(opt([](RelayOptions& o) { o.faults.stall = true; }));
  auto timed_out = run(dial_as(key_of(0x45), stalled->multiaddr(), peer_of(key_of(0x41)), 1s));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), TransportError::Kind::Timeout);
}

TEST(RelayCircuit, ARelayThatDiesEndsTheReservationAndItsCircuits) {
  auto relay = start_relay({});
  run([](RelayServer* r) -> awaitable<void> {
    const auto host = key_of(0x51);
    auto reservation =
        co_await reserve_as(host, r->multiaddr(), libp2p_backend::no_ticket_source());
    CO_ASSERT_TRUE(reservation);
    auto dialed = co_await dial_as(key_of(0x52), r->multiaddr(), peer_of(host));
    CO_ASSERT_TRUE(dialed);
    const auto hello = delta("hello", 1);
    CO_ASSERT_TRUE(co_await dialed->send(hello, 10s));
    auto inbound = co_await reservation->accept(20s);
    CO_ASSERT_TRUE(inbound);
    // Reading one message first proves that the circuit carried data, so the failures below come
    // from stopping the relay and not from a circuit that never worked.
    CO_ASSERT_TRUE(co_await inbound->recv(10s));

    r->stop();
    // The reservation stops being alive only when its renewal task notices the lost connection,
    // which happens some time after stop returns, so the state is polled.
    CO_ASSERT_TRUE(co_await eventually_async([&] { return !reservation->alive(); }));
    auto none = co_await reservation->accept(10s);
    EXPECT_FALSE(none);
    auto host_side = co_await inbound->recv(30s);
    CO_ASSERT_FALSE(host_side);
    EXPECT_NE(host_side.error().kind(), TransportError::Kind::Timeout);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text, which depends on how the connection ended, is left open.
    EXPECT_EQ(host_side.error().to_string().rfind("transport i/o error: libp2p stream read: ", 0),
              0u)
        << host_side.error().to_string();
    auto dialer_side = co_await dialed->recv(30s);
    CO_ASSERT_FALSE(dialer_side);
    EXPECT_NE(dialer_side.error().kind(), TransportError::Kind::Timeout);
  }(relay.get()));
}

TEST(RelayCircuit, CircuitsCutAfterTheirBytesEndWithAClearError) {
  auto relay = start_relay(opt([](RelayOptions& o) { o.faults.drop_after = 100; }));
  run([](RelayServer* r) -> awaitable<void> {
    const auto host = key_of(0x55);
    auto reservation =
        co_await reserve_as(host, r->multiaddr(), libp2p_backend::no_ticket_source());
    CO_ASSERT_TRUE(reservation);
    auto dialed = co_await dial_as(key_of(0x56), r->multiaddr(), peer_of(host));
    CO_ASSERT_TRUE(dialed);
    // 500 characters make the frame longer than the 100 bytes the relay lets through, so the cut
    // falls inside the frame and not between two messages.
    const auto big = delta(std::string(500, 'x'), 1);
    // The send is expected to succeed although the message never arrives whole: its success says
    // nothing about delivery, and the loss shows up at the reader.
    CO_ASSERT_TRUE(co_await dialed->send(big, 10s));
    auto inbound = co_await reservation->accept(20s);
    CO_ASSERT_TRUE(inbound);
    auto got = co_await inbound->recv(30s);
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "transport i/o error: libp2p stream read: stream ended mid-frame");
    // The reservation itself goes on.
    EXPECT_TRUE(reservation->alive());
  }(relay.get()));
}

TEST(RelayCircuit, HandOffIsBoundedWhileNobodyAccepts) {
  auto relay = start_relay({});
  run([](RelayServer* r) -> awaitable<void> {
    const auto host = key_of(0x57);
    // Two seconds in place of the default 30 let the waiting hand-off give up soon enough for a
    // test.
    auto reservation = co_await reserve_as(host, r->multiaddr(), libp2p_backend::no_ticket_source(),
                                           10s, ReserveOptions{.handoff_limit = 2s});
    CO_ASSERT_TRUE(reservation);
    std::vector<Libp2pSession> dialers;
    // Seventeen is kInboundCapacity plus one, each dialer with a key of its own from 0x80 to 0x90.
    // The sessions are kept in the vector, since dropping one would end its circuit from the
    // dialer's side and blur the count.
    for (int i = 0; i < 17; ++i) {
      auto d = co_await dial_as(key_of(static_cast<std::uint8_t>(0x80 + i)), r->multiaddr(),
                                peer_of(host));
      CO_ASSERT_TRUE(d);
      dialers.push_back(std::move(*d));
    }
    // Sixteen wait in the channel; the seventeenth gives up after its hand-off limit, so its
    // dialer sees the circuit end.
    int ended = 0;
    std::vector<bool> gone(dialers.size(), false);
    const auto until = Clock::now() + 60s;
    while (ended == 0 && Clock::now() < until) {
      for (std::size_t i = 0; i < dialers.size(); ++i) {
        if (gone[i]) continue;
        // Nobody sends anything, so a timeout means that the circuit is still open and any other
        // error means that it ended. One pass over seventeen open circuits takes about 1.7
        // seconds.
        auto m = co_await dialers[i].recv(100ms);
        if (!m && m.error().kind() != TransportError::Kind::Timeout) {
          gone[i] = true;
          ++ended;
        }
      }
    }
    EXPECT_EQ(ended, 1);
    // Only now does the host accept. Doing so earlier would have made room in the channel and let
    // the seventeenth session through. The loop stops at the first accept that finds nothing
    // within a second.
    int accepted = 0;
    while (co_await reservation->accept(1s)) ++accepted;
    EXPECT_EQ(accepted, 16);
  }(relay.get()));
}

// ---------------------------------------------------------------------------------------------
// Relays played by hand

// A relay played by a script that gets the first connection made to it.
class ScriptedRelay {
 public:
  using Script = std::function<awaitable<void>(Connection)>;
  explicit ScriptedRelay(Script script)
      : key_(key_of(0x61)), endpoint_(relay_test::listener(key_)), script_(std::move(script)) {
    // The task starts last, once the key, endpoint and script are in place, because serve reads
    // them through the pointer it is given. That pointer also means that the object must stay
    // where it was built.
    task_ = platform::async::spawn(serve(this));
  }
  ~ScriptedRelay() {
    task_.abort();
    (void)task_.join_blocking();  // the script reads this object's members until it ends
  }
  std::string addr() const { return relay_test::quic_addr(endpoint_, key_); }

 private:
  static awaitable<void> serve(ScriptedRelay* self) {
    // Waits without a limit of its own; if no node ever connects, the abort in the destructor ends
    // it.
    auto incoming = co_await self->endpoint_.next_incoming(Clock::time_point::max());
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake(Clock::now() + 20s);
    if (!conn) co_return;
    co_await self->script_(*conn);
    // Holds the connection until the test is over.
    co_await platform::async::sleep_for(std::chrono::hours(1));
  }
  // Members are initialised in the order of declaration, and the endpoint is built from the key,
  // so the key has to stay ahead of it.
  Ed25519SigningKey key_;
  platform::quic::Endpoint endpoint_;
  Script script_;
  platform::async::JoinHandle<void> task_;
};

// Reads the peer's stream to its end, so the relay's answers stay readable until then.
awaitable<void> drain(relay_wire::HandshakeBuf& buf, Clock::time_point deadline) {
  bool more = true;
  // The bytes are of no interest. The loop ends at the first fill that gives no value.
  while (more) {
    auto f = co_await buf.fill(deadline);
    more = f.has_value();
  }
}

// Agrees on `protocol` (when given) on the next stream, reads one frame, then writes `answer`.
ScriptedRelay::Script answer_with(std::optional<std::string> protocol, relay_wire::Bytes answer,
                                  relay_wire::Bytes negotiation = {}) {
  // The captures are copies because the script runs in a background task after this function has
  // returned. The coroutine reads them through the closure, which ScriptedRelay keeps in script_
  // and does not destroy before the task has ended.
  return [protocol, answer, negotiation](Connection conn) -> awaitable<void> {
    const auto deadline = Clock::now() + 30s;
    auto s = co_await conn.accept_stream(deadline);
    if (!s) co_return;
    relay_wire::HandshakeBuf buf(std::move(*s));
    // Without a protocol the answer argument is unused: the script never agrees on anything and
    // sends the negotiation bytes instead. This is how wrong headers and refusals reach the
    // dialer, which mss_listen would not produce.
    if (!protocol) {
      // Header, proposal, then the scripted negotiation answer as it is.
      (void)co_await buf.read_frame(deadline, 16384);
      (void)co_await buf.read_frame(deadline, 16384);
      (void)co_await buf.write_all(deadline, negotiation);
      co_await drain(buf, deadline);
      co_return;
    }
    if (!co_await mss_listen(buf, deadline, *protocol)) co_return;
    (void)co_await buf.read_frame(deadline, 4096);
    (void)co_await buf.write_all(deadline, answer);
    co_await drain(buf, deadline);
  };
}

relay_wire::Bytes cat(std::vector<relay_wire::Bytes> parts) {
  relay_wire::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ScriptCase {
  std::string name;
  ScriptedRelay::Script script;
  std::optional<std::string> ticket;
  std::string error;
};

TEST(RelayCircuit, OddRelayAnswersWhileReserving) {
  using relay_wire::mss_frame;
  using relay_wire::proto_frame;
  const std::string io = "transport i/o error: ";
  const std::string hop(relay_texts::kHop);
  // The newline is part of a multistream-select message, so it is written out here. For the same
  // reason the expected error texts quote the reply with its newline escaped.
  const auto header = mss_frame("/multistream/1.0.0\n");
  // The oversized row sends only a length prefix: 0x81, 0x20 is the varint 1 + 32 * 128 = 4097,
  // one above the limit, and it is refused before any body comes. In the garbage row the low three
  // bits of 0x0f give wire type 7. A status of ok without a reservation counts as a refusal, since
  // there are no terms to hold.
  const std::vector<ScriptCase> cases = {
      {"hop declined", answer_with(std::nullopt, {}, cat({header, mss_frame("na\n")})),
       std::nullopt, io + "multistream-select: relay refused protocol " + hop + ": \"na\\n\""},
      {"bad header echo", answer_with(std::nullopt, {}, cat({mss_frame("/multistream/2.0.0\n")})),
       std::nullopt, io + "multistream-select: unexpected header echo \"/multistream/2.0.0\\n\""},
      {"odd reply to the ticket protocol",
       answer_with(std::nullopt, {}, cat({header, mss_frame("/other\n")})), "a.b",
       io + "multistream-select: unexpected multistream reply for /cvp/relay-ticket/1: "
            "\"/other\\n\""},
      {"answer not a status",
       answer_with(hop, proto_frame(HopMessage{HopMessage::Connect{{1}}}.encode())), std::nullopt,
       io + "circuit relay reserve: unexpected hop message Connect { dst: [1] }"},
      {"ok without a reservation",
       answer_with(hop, proto_frame(HopMessage{HopMessage::Status{100, {}, {}}}.encode())),
       std::nullopt, io + "circuit relay reserve: relay refused the reservation: ok(100)"},
      {"oversized answer", answer_with(hop, relay_wire::Bytes{0x81, 0x20}), std::nullopt,
       io + "circuit relay wire: announced frame length 4097 outside 1..=4096"},
      {"garbage answer", answer_with(hop, proto_frame(relay_wire::Bytes{0x0f, 0x01})), std::nullopt,
       io + "circuit relay protobuf: unsupported wire type 7"},
      {"admission status of another type",
       answer_with(std::string(relay_texts::kTicket),
                   proto_frame(relay_wire::Bytes{0x08, 0x00, 0x18, 0x64})),
       "a.b", io + "relay admission protobuf: unexpected admission type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script);
    // The scripts never check a ticket, so "a.b" only has to be there: it makes the node open the
    // ticket stream before the hop stream, and the scripted answer meets that one.
    auto source = c.ticket ? source_of(c.ticket) : libp2p_backend::no_ticket_source();
    auto got = run(reserve_as(key_of(0x62), relay.addr(), source, 10s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(RelayCircuit, CircuitDialAnswersAndLeftoverBytes) {
  using relay_wire::proto_frame;
  const std::string io = "transport i/o error: ";
  const std::string hop(relay_texts::kHop);
  // No node with this id takes part. The script answers in its place, and the session takes the id
  // from the dial's argument.
  const auto target = peer_of(key_of(0x71));
  struct Case {
    std::string name;
    relay_wire::Bytes answer;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"circuit refused", proto_frame(HopMessage{HopMessage::Status{203, {}, {}}}.encode()),
       io + "circuit relay hop: relay refused the circuit: connection_failed(203)"},
      {"reserve-type answer", proto_frame(HopMessage{HopMessage::Reserve{}}.encode()),
       io + "circuit relay hop: unexpected hop message Reserve"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(answer_with(hop, c.answer));
    auto got = run(dial_as(key_of(0x72), relay.addr(), target));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // STATUS ok with a limit, and the first peer frames in the same write.
  const auto first = delta("first", 1);
  const auto second = delta("second", 2);
  // One write puts the STATUS and both peer frames on the wire together, so the handshake may read
  // past the STATUS. Two frames also check that a leftover with more than one message is split
  // correctly and kept in order.
  ScriptedRelay relay(answer_with(
      hop, cat({proto_frame(HopMessage{HopMessage::Status{100, {}, CircuitLimits{5, 10}}}.encode()),
                peer_frame(first), peer_frame(second)})));
  // The session leaves this run and is read in the next one. The relay stays in scope to the end
  // of the test, and its task holds the connection open meanwhile.
  auto session = run(dial_as(key_of(0x72), relay.addr(), target));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->remote(), target);
  run([](Libp2pSession* s, WireMessage a, WireMessage b) -> awaitable<void> {
    auto m1 = co_await s->recv(10s);
    CO_ASSERT_TRUE(m1);
    EXPECT_EQ(*m1, a);
    auto m2 = co_await s->recv(10s);
    CO_ASSERT_TRUE(m2);
    EXPECT_EQ(*m2, b);
  }(&*session, first, second));
}

TEST(RelayCircuit, AdmissionStatusReader) {
  const std::string io = "transport i/o error: relay admission protobuf: ";
  struct Case {
    relay_wire::Bytes in;
    std::optional<std::int32_t> code;
    std::string error;
  };
  // Tag 0x08 is field 1, the type, which must be 1 for a status; tag 0x18 is field 3, the code,
  // and the two may come in either order. The bytes 0xca, 0x01 give 74 + 128 = 202. The largest
  // code that fits is 2147483647; the last row encodes 8 * 2^28 = 2147483648, one too many. Tag
  // 0x1a is field 3 again but length-delimited, so it counts as wrongly typed.
  const std::vector<Case> cases = {
      {{0x08, 0x01, 0x18, 0x64}, 100, ""},
      {{0x18, 0x64, 0x08, 0x01}, 100, ""},
      {{0x08, 0x01, 0x18, 0xca, 0x01}, 202, ""},
      {{0x08, 0x01, 0x18, 0xff, 0xff, 0xff, 0xff, 0x07}, 2147483647, ""},
      {{0x18, 0x64}, std::nullopt, "admission status without type"},
      {{0x08, 0x01}, std::nullopt, "admission status without code"},
      {{0x08, 0x00, 0x18, 0x64}, std::nullopt, "unexpected admission type"},
      {{0x08, 0x01, 0x08, 0x01, 0x18, 0x64}, std::nullopt, "unexpected admission type"},
      {{0x08, 0x01, 0x18, 0x64, 0x18, 0x64}, std::nullopt, "duplicate admission code"},
      {{0x08, 0x01, 0x10, 0x01, 0x18, 0x64},
       std::nullopt,
       "unknown or wrongly-typed admission field"},
      {{0x08, 0x01, 0x1a, 0x00}, std::nullopt, "unknown or wrongly-typed admission field"},
      {{0x08, 0x01, 0x18, 0x80, 0x80, 0x80, 0x80, 0x08},
       std::nullopt,
       "admission code out of range"},
  };
  for (const auto& c : cases) {
    auto got = decode_admission_status(c.in);
    if (c.code) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.code);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), io + c.error);
    }
  }
  // The node's own message has type 0 and carries the ticket in field 2, here with length 3. Its
  // type is exactly the one the status reader refuses, so an echoed request cannot pass for an
  // answer.
  EXPECT_EQ(encode_admission_present(bytes("abc")),
            (relay_wire::Bytes{0x08, 0x00, 0x12, 0x03, 'a', 'b', 'c'}));
  // A tag with no value after it fails in the varint reader shared with the circuit messages, so
  // the text carries that reader's prefix and not the admission one.
  auto truncated = decode_admission_status(relay_wire::Bytes{0x08});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(),
            "transport i/o error: circuit relay protobuf: truncated varint value");
}

TEST(RelayCircuit, TicketDeadlinesAndRenewalPlanning) {
  const TestHub hub;
  const auto t = hub.issue_ticket("inst", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z",
                                  TestHub::ticket_nonce());
  const auto expires = platform::codec::parse_rfc3339("2025-03-01T12:10:00Z")->unix_seconds;
  // The deadline lies 120 seconds after the ticket's expiry: a ticket that expires at 12:10:00
  // counts until 12:12:00.
  EXPECT_EQ(ticket_deadline_unix(t), expires + 120);
  EXPECT_EQ(ticket_deadline_unix("not a ticket"), std::nullopt);
  // The values fit three quarters of the time left, with the quarter rounded down first and at
  // least one second: 10 / 4 gives 2, times 3 is 6, while 3 / 4 gives 0 and is raised to 1. The
  // minimum keeps the renewal task from spinning when nothing is left.
  for (auto [left, sleep] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {3600, 2700}, {10, 6}, {5, 3}, {3, 1}, {2, 1}, {0, 1}}) {
    EXPECT_EQ(renewal_sleep_secs(left), sleep) << left;
  }
}

// ---------------------------------------------------------------------------------------------
// The node's side of a STOP stream

struct StopCase {
  std::string name;
  relay_wire::Bytes wire;  // what the relay sends, then it finishes
  std::string error;
  relay_wire::Bytes answer;  // what the node wrote back
};

TEST(RelayCircuit, StopHandshakeRefusalsAndLeftover) {
  using relay_wire::mss_frame;
  using relay_wire::proto_frame;
  const std::string io = "transport i/o error: ";
  const auto header = mss_frame("/multistream/1.0.0\n");
  const auto stop = mss_frame("/libp2p/circuit/relay/0.2.0/stop\n");
  const auto source = multiaddr::peer_id_bytes(peer_of(key_of(0x91))).value();
  // The answers show how far each handshake got. Without the header nothing is written back; a
  // wrong protocol gets the header and "na"; once the protocol is agreed, a bad message ends the
  // stream with no STATUS, so the answer is just the header and protocol echo.
  const std::vector<StopCase> cases = {
      {"no header",
       mss_frame("/libp2p/circuit/relay/0.2.0/stop\n"),
       io + "multistream-select: missing /multistream/1.0.0 header",
       {}},
      {"another protocol", cat({header, mss_frame("/libp2p/circuit/relay/0.2.0/hop\n")}),
       io + "multistream-select: unexpected stream protocol \"/libp2p/circuit/relay/0.2.0/hop\\n\" "
            "(expected /libp2p/circuit/relay/0.2.0/stop)",
       cat({header, mss_frame("na\n")})},
      {"status instead of connect",
       cat({header, stop, proto_frame(StopMessage{StopMessage::Status{100}}.encode())}),
       io + "circuit relay stop: unexpected stop message Status { code: 100 }",
       cat({header, stop})},
      {"source peer id unreadable",
       cat({header, stop,
            proto_frame(StopMessage{StopMessage::Connect{{0x12, 0x01, 0x00}, {}}}.encode())}),
       io + "circuit relay stop: circuit source peer id does not parse: InvalidSize(1)",
       cat({header, stop})},
      {"garbage message", cat({header, stop, proto_frame(relay_wire::Bytes{0x08})}),
       io + "circuit relay protobuf: truncated varint value", cat({header, stop})},
  };
  run([](std::vector<StopCase> table, relay_wire::Bytes src) -> awaitable<void> {
    // The server end plays the relay and the client end the node, since it is the relay that opens
    // STOP streams. One connection serves all rows, so a refused stream must not harm the ones
    // after it.
    auto pair = co_await relay_test::quic_pair();
    for (const auto& c : table) {
      const auto deadline = Clock::now() + 20s;
      auto out = co_await pair.server.open_stream(deadline);
      CO_ASSERT_TRUE(out);
      CO_ASSERT_TRUE(co_await out->write_all(c.wire, deadline));
      CO_ASSERT_TRUE(out->finish());
      auto in = co_await pair.client.accept_stream(deadline);
      CO_ASSERT_TRUE(in);
      // The node's stream is moved in, so a refusal also lets go of it. That ends the node's side,
      // and the loop below can read the answer to its end.
      auto session = co_await accept_stop(std::move(*in), deadline);
      CO_ASSERT_FALSE(session);
      EXPECT_EQ(session.error().to_string(), c.error) << c.name;
      // What the node answered, up to the end of its stream.
      relay_wire::Bytes answer;
      std::array<std::uint8_t, 512> chunk{};
      for (;;) {
        auto n = co_await out->read_some(chunk, deadline);
        // An error ends the loop just as the end of the stream does, and whatever arrived before
        // it is what gets compared.
        if (!n || *n == 0) break;
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(answer, c.answer) << c.name;
    }

    // A relay that opens a stream and says nothing: the handshake's deadline ends it.
    auto silent = co_await pair.server.open_stream(Clock::now() + 20s);
    CO_ASSERT_TRUE(silent);
    // A QUIC peer learns of a stream only when something is sent on it, so one byte is needed for
    // accept_stream to return. 0x13 is 19, the length of the multistream header with its newline,
    // so the node goes on waiting for a body that never comes.
    const relay_wire::Bytes one{0x13};
    CO_ASSERT_TRUE(co_await silent->write_all(one, Clock::now() + 20s));
    auto in = co_await pair.client.accept_stream(Clock::now() + 20s);
    CO_ASSERT_TRUE(in);
    auto timed = co_await accept_stop(std::move(*in), Clock::now() + 300ms);
    CO_ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), TransportError::Kind::Timeout);

    // A pipelining relay: header, proposal, CONNECT and the first peer frame in one write.
    const auto hello = delta("through", 3);
    // The relay does not wait for the node's echoes before it sends the next step. The node has to
    // take each frame from what is already buffered and pass the rest on to the session, or the
    // hello would be lost.
    const auto wire =
        cat({relay_wire::mss_frame("/multistream/1.0.0\n"),
             relay_wire::mss_frame("/libp2p/circuit/relay/0.2.0/stop\n"),
             relay_wire::proto_frame(
                 StopMessage{StopMessage::Connect{src, CircuitLimits{1, 2}}}.encode()),
             peer_frame(hello)});
    auto out = co_await pair.server.open_stream(Clock::now() + 20s);
    CO_ASSERT_TRUE(out);
    CO_ASSERT_TRUE(co_await out->write_all(wire, Clock::now() + 20s));
    auto in2 = co_await pair.client.accept_stream(Clock::now() + 20s);
    CO_ASSERT_TRUE(in2);
    auto session = co_await accept_stop(std::move(*in2), Clock::now() + 20s);
    CO_ASSERT_TRUE(session);
    // The remote id comes from the source bytes in CONNECT, turned back into text, and not from
    // the QUIC connection, whose other end is the relay.
    EXPECT_EQ(session->remote(), peer_of(key_of(0x91)));
    EXPECT_FALSE(session->authenticated());
    auto m = co_await session->recv(10s);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(*m, hello);
  }(cases, source));
}

}  // namespace
}  // namespace corvane_transport::relay_client
