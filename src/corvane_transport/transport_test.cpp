// Pure parts of the transport: error texts, the round-trip summary, candidates, multiaddrs.
#include "corvane_transport/transport.hpp"

#include <gtest/gtest.h>

#include "corvane_identity/installation.hpp"
#include "corvane_transport/error.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/multiaddr.hpp"

namespace corvane_transport {
namespace {

using namespace std::chrono_literals;
using error::TransportError;
using libp2p_backend::Candidate;
using libp2p_backend::classify_candidate;
using transport::Stats;

// Derives an id from a key of 32 equal bytes. The multiaddr parser checks the value after /p2p/,
// so a made-up word would not do in the addresses below.
std::string peer(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(fill);
  return corvane_identity::installation::peer_id_for(key);
}

TEST(TransportError, DisplaysItsFixedTexts) {
  // Expected texts are written out here, not taken from the constants, so that an accidental
  // rewording is caught. This one also covers nesting: the context and its detail are joined
  // before the i/o prefix goes in front.
  EXPECT_EQ(error::invalid_data("frame rejected", "length prefix outside 1..=256 KiB").to_string(),
            "transport i/o error: frame rejected: length prefix outside 1..=256 KiB");
  EXPECT_EQ(TransportError::make<TransportError::Kind::Timeout>().to_string(),
            "transport operation timed out");
  EXPECT_EQ(TransportError::make<TransportError::Kind::FrameTooLarge>().to_string(),
            "frame too large (max 256 KiB)");
  EXPECT_EQ(TransportError::make<TransportError::Kind::Handshake>("x").to_string(),
            "handshake failed: x");
  EXPECT_EQ(TransportError::make<TransportError::Kind::NonLoopbackBind>().to_string(),
            "refusing non-loopback bind: signed-frame backend is loopback-only (ADR-018)");
  EXPECT_EQ(TransportError::make<TransportError::Kind::SessionClosed>().to_string(),
            "session closed");
  // Formatting the error through fmt must give the same text as to_string().
  EXPECT_EQ(fmt::format("{}", TransportError::make<TransportError::Kind::SessionClosed>()),
            "session closed");
}

TEST(Stats, NearestRankPercentilesAndJitterInTakenOrder) {
  const std::vector<std::chrono::nanoseconds> a{10ms, 20ms, 40ms};
  // Rank ceil(0.5 * 3) = 2 gives 20 and rank ceil(0.95 * 3) = 3 gives 40; jitter is (10 + 20) / 2
  // = 15.
  EXPECT_EQ(Stats::from_durations(a), (Stats{20, 40, 15}));
  // The same samples in another order: the percentiles stay, but the jitter becomes (30 + 10) / 2
  // = 20. Sorting before taking the differences would give 15 here.
  const std::vector<std::chrono::nanoseconds> b{40ms, 10ms, 20ms};
  EXPECT_EQ(Stats::from_durations(b), (Stats{20, 40, 20}));
  EXPECT_EQ(Stats::from_durations({}), (Stats{0, 0, 0}));
  // A fraction of a millisecond must survive the conversion, and a single sample has no neighbour
  // to differ from, so its jitter is 0.
  const std::vector<std::chrono::nanoseconds> one{1500us};
  EXPECT_EQ(Stats::from_durations(one), (Stats{1.5, 1.5, 0}));
  std::vector<std::chrono::nanoseconds> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(std::chrono::milliseconds(i));
  const auto s = Stats::from_durations(twenty);
  // With 20 samples the ranks are exactly 10 and 19, so the highest sample, 20, is not the p95.
  EXPECT_EQ(s.p50, 10);
  EXPECT_EQ(s.p95, 19);
  EXPECT_EQ(s.jitter, 1);
}

TEST(ClassifyCandidate, DirectAndCircuitForms) {
  const auto r = peer(1), t = peer(2);
  const auto relay = "/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + r;

  auto circuit = classify_candidate(relay + "/p2p-circuit/p2p/" + t);
  ASSERT_TRUE(circuit);
  auto* c = std::get_if<Candidate::Circuit>(&circuit->value);
  ASSERT_TRUE(c);
  // The relay part is everything before /p2p-circuit, with the relay's own peer id still on it.
  EXPECT_EQ(c->relay, relay);
  EXPECT_EQ(c->target, t);

  // The target is optional: without one the address is still a circuit, and the target is left
  // empty.
  auto no_target = classify_candidate(relay + "/p2p-circuit");
  ASSERT_TRUE(no_target);
  c = std::get_if<Candidate::Circuit>(&no_target->value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->relay, relay);
  EXPECT_FALSE(c->target);

  auto direct = classify_candidate("/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + t);
  ASSERT_TRUE(direct);
  auto* d = std::get_if<Candidate::Direct>(&direct->value);
  ASSERT_TRUE(d);
  // A direct address keeps its trailing /p2p/ id, so the peer it names is not lost.
  EXPECT_EQ(d->address, "/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + t);

  const std::string circuit_error =
      "transport i/o error: invalid circuit multiaddr: a /p2p-circuit address must follow a "
      "/p2p/<relay-peer-id>";
  // Two ways to lack a relay id: an address with no /p2p/ part before the circuit, and a circuit
  // with nothing before it. Both must give the circuit error, not the general candidate error.
  for (const auto& bad :
       {std::string("/ip4/10.0.0.1/udp/4001/quic-v1/p2p-circuit"), "/p2p-circuit/p2p/" + t}) {
    auto e = classify_candidate(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().to_string(), circuit_error);
  }

  // A plain host and port is not a multiaddr, so it fails with the candidate context. Only the
  // prefix is compared, which leaves the wording of the detail free.
  auto unparsed = classify_candidate("10.0.0.1:4001");
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(unparsed.error().to_string().starts_with(
      "transport i/o error: invalid candidate multiaddr: "));
  std::vector<libp2p_backend::DialAttempt> attempts;
  libp2p_backend::record_failed_attempt(attempts, "10.0.0.1:4001", "unparsed", unparsed.error());
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].candidate, "10.0.0.1:4001");
  EXPECT_EQ(attempts[0].path, "unparsed");
  // The attempt stores the error as its display text.
  EXPECT_EQ(attempts[0].error, unparsed.error().to_string());
}

TEST(Multiaddr, ValuesAreChecked) {
  EXPECT_TRUE(multiaddr::parse("/ip6/::1/udp/0/quic-v1"));
  EXPECT_TRUE(multiaddr::parse("/dns4/relay.example/udp/443/quic-v1"));
  // In order: empty, no leading slash, three octets, a port one above 65535, a missing value, an
  // unknown protocol, a character outside base58, and a peer id that is too short.
  for (const char* bad :
       {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/udp/65536", "/ip4/1.2.3.4/udp",
        "/ip4/1.2.3.4/carrier/1", "/p2p/notbase58!", "/p2p/Qm"}) {
    EXPECT_FALSE(multiaddr::parse(bad)) << bad;
  }
  auto m = multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1");
  ASSERT_TRUE(m);
  // Parsing and printing must give back the same text.
  EXPECT_EQ(m->to_string(), "/ip4/127.0.0.1/udp/9/quic-v1");
}

}  // namespace
}  // namespace corvane_transport
