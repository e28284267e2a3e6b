// The verify-drafts wire between two real nodes over loopback QUIC, and peer keys.
#include "corvane_node/verifydrafts/wire.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "corvane_identity/installation.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/base58.hpp"

namespace corvane_node::verifydrafts {
namespace {

using namespace std::chrono_literals;
using corvane_identity::installation::InstallationIdentity;
using corvane_identity::installation::peer_id_for;
using corvane_transport::libp2p_backend::Libp2pListener;
using corvane_transport::libp2p_backend::Libp2pTransport;
namespace msg = corvane_transport::message;

// The same fill gives the same seed, hence the same key and peer id. Tests use a different number
// for each node that has to be distinct.
std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

InstallationIdentity identity_of(std::uint8_t fill) {
  return InstallationIdentity::from_seed(seed_of(fill));
}

// A verifier node listening on loopback.
struct Verifier {
  // Members are built in declaration order, and the listener is added in the body because it needs
  // a finished transport. Being declared last, it is also destroyed first. Port 0 lets the system
  // pick a free port, so tests ask listen_addr() for the real one.
  explicit Verifier(std::uint8_t fill)
      : identity(identity_of(fill)),
        transport(Libp2pTransport::create(
                      platform::crypto::Ed25519SigningKey::from_seed(seed_of(fill)))
                      .value()) {
    listener.emplace(
        platform::async::block_on(transport.listen_with("127.0.0.1:0", false)).value().value());
  }
  InstallationIdentity identity;
  Libp2pTransport transport;
  std::optional<Libp2pListener> listener;
};

// Named locals, not temporaries, inside co_await expressions (GCC 12 destroys those twice).
template <typename W>
awaitable<bool> send_text(W& w, std::string_view text) {
  // Only success or failure comes back, so a test that needs the error kind calls send_json
  // itself.
  auto value = boost::json::parse(text);
  auto sent = co_await w.send_json(value, 10s);
  co_return sent.has_value();
}

// The callable is held by value until block_on returns. A coroutine lambda keeps its captures in
// the lambda object, not in the coroutine frame, so a callable destroyed earlier would leave the
// body reading dead captures.
template <typename F>
auto run(F f) {
  return platform::async::block_on(f()).value();
}

TEST(VerifyWire, JsonTravelsBothWaysAndPingsAndTypedFramesStayOffTheJsonPath) {
  Verifier v(1);
  auto proposer = identity_of(2);
  auto addr = v.listener->listen_addr();
  // The verifier side runs as a task while the test thread drives the proposer. It captures locals
  // by reference, so it has to be joined before the test returns.
  auto server = platform::async::spawn([&]() -> awaitable<bool> {
    auto s = co_await v.listener->accept(20s);
    if (!s) co_return false;
    EXPECT_TRUE(s->authenticated());
    auto wire = QuicVerifyWire::over_session(std::move(*s));
    EXPECT_EQ(wire.remote_peer_id(), peer_id_for(proposer.public_key()));
    auto first = co_await wire.recv_json(20s);
    if (!first) co_return false;
    // The preface is handed out first, whatever the time-out; then the peer is read.
    PrefacedWire<QuicVerifyWire> pre(std::move(wire), std::move(*first));
    auto again = co_await pre.recv_json(0s);
    EXPECT_EQ(again.value(), boost::json::parse(R"({"n":1})"));
    auto second = co_await pre.recv_json(20s);
    EXPECT_EQ(second.value(), boost::json::parse(R"({"n":2})"));
    // Nothing queued and no time left: a time-out without reading.
    auto none = co_await pre.recv_json(0s);
    // Both queued values are used up by now, so this shows that the zero time-out reaches the
    // inner wire once the preface is gone.
    EXPECT_EQ(none.error().kind(), WireError::Kind::Timeout);
    EXPECT_TRUE(co_await send_text(pre, R"({"ok":true,"z":[1,2]})"));
    // A frame over 256 KiB is refused before anything is written.
    boost::json::object big;
    // The letters alone fill 256 KiB (262144 bytes). The braces, key and quotes add 8 more, which
    // puts the frame at 262152 bytes, just over the limit.
    big["x"] = std::string(262144, 'a');
    auto too_big = co_await pre.send_json(big, 20s);
    EXPECT_EQ(too_big.error().kind(), WireError::Kind::Transport);
    EXPECT_EQ(too_big.error().detail(), "frame too large (max 256 KiB)");
    // The proposer drops its wire on the run time: a graceful end of stream.
    auto closed = co_await pre.recv_json(20s);
    // The refused frame above must not have harmed the stream: the next read still sees an orderly
    // end and not a transport error.
    EXPECT_EQ(closed.error().kind(), WireError::Kind::Closed);
    co_return true;
  });
  bool client_ok = run([&]() -> awaitable<bool> {
    auto w = co_await dial_quic(proposer, addr, v.identity.public_key(), 10s);
    if (!w) {
      ADD_FAILURE() << w.error().to_string();
      co_return false;
    }
    EXPECT_TRUE(w->authenticated());
    EXPECT_TRUE(co_await send_text(*w, R"({"n":1})"));
    EXPECT_TRUE(co_await send_text(*w, R"({"n":2})"));
    // Waiting for the reply keeps the wire alive until the verifier has read both values and
    // answered. The wire is dropped when this coroutine ends.
    auto reply = co_await w->recv_json(20s);
    EXPECT_EQ(reply.value(), boost::json::parse(R"({"ok":true,"z":[1,2]})"));
    co_return true;
  });
  EXPECT_TRUE(client_ok);
  EXPECT_TRUE(server.join_blocking().value());
}

TEST(VerifyWire, APingWhileWaitingIsAnsweredAndNeverReturned) {
  Verifier v(3);
  auto proposer = identity_of(4);
  // Made from the same fill as the proposer, because this test speaks through a raw transport:
  // QuicVerifyWire offers no way to send a ping.
  auto proposer_key = platform::crypto::Ed25519SigningKey::from_seed(seed_of(4));
  auto addr = v.listener->listen_addr();
  auto server = platform::async::spawn([&]() -> awaitable<bool> {
    auto s = co_await v.listener->accept(20s);
    if (!s) co_return false;
    auto wire = QuicVerifyWire::over_session(std::move(*s));
    auto got = co_await wire.recv_json(30s);
    EXPECT_EQ(got.value(), boost::json::parse(R"({"n":3})"));
    co_return true;
  });
  // The result is not looked at. If the dial fails, the verifier's accept runs out its 20 seconds
  // and returns false, which fails the last expectation instead.
  run([&]() -> awaitable<bool> {
    auto t = Libp2pTransport::create(proposer_key).value();
    auto peer = peer_id_for(v.identity.public_key());
    auto s = co_await t.dial(addr, peer, 10s);
    if (!s) co_return false;
    auto ping = msg::Control::ping();
    msg::WireMessage ping_message{ping};
    auto ping_sent = co_await s->send(ping_message, 10s);
    EXPECT_TRUE(ping_sent.has_value());
    // The pong is awaited before any JSON is written, so it can only come from a verifier still
    // waiting inside recv_json.
    auto pong = co_await s->recv(20s);
    auto* c = pong ? std::get_if<msg::Control>(&pong->body) : nullptr;
    // Matching the nonce ties the pong to this ping. The pointer is null when the read failed or
    // returned another message type, so it is tested first.
    EXPECT_TRUE(c && c->kind == "pong" && c->nonce == ping.nonce);
    std::string body = R"({"n":3})";
    // A view into body, which therefore has to outlive the write.
    std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto written = co_await s->write_framed(bytes, 10s);
    EXPECT_TRUE(written.has_value());
    co_return true;
  });
  EXPECT_TRUE(server.join_blocking().value());
}

// The listener holds the key of fill 5 while the dialer expects the id of fill 6. The address is
// right, so only the identity check can refuse the dial. The second dial uses an unreadable
// address and must fail as Io, not as a handshake.
TEST(VerifyWire, DialToAPeerHoldingAnotherKeyFailsTheHandshake) {
  Verifier v(5);
  auto other = identity_of(6);
  auto r = run([&]() -> awaitable<std::expected<QuicVerifyWire, TransportError>> {
    auto me = identity_of(7);
    auto at = v.listener->listen_addr();
    co_return co_await dial_quic(me, at, other.public_key(), 10s);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Handshake);
  EXPECT_EQ(r.error().detail(), "quic peer id does not match the expected ADR-020 derivation");
  auto bad = run([&]() -> awaitable<std::expected<QuicVerifyWire, TransportError>> {
    auto me = identity_of(7);
    co_return co_await dial_quic(me, "not a multiaddr", other.public_key(), 10s);
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::Io);
}

TEST(VerifyWire, PeerIdsGiveBackTheirKeyAndOtherSpellingsAreRefused) {
  auto id = identity_of(9);
  auto text = peer_id_for(id.public_key());
  auto key = verifying_key_from_peer_id(text);
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  EXPECT_EQ(key->bytes(), id.public_key());

  auto raw = platform::codec::base58_decode(text).value();
  auto other_prefix = raw;
  // Index 3 lies inside the six-byte prefix. Length and key bytes stay valid, so the prefix
  // comparison alone has to refuse it.
  other_prefix[3] = 0x02;
  // 0xff..: not a point of the curve.
  std::vector<std::uint8_t> bad_point(raw.begin(), raw.begin() + 6);
  // Six prefix bytes and 32 key bytes make the full 38, so this id passes the length and prefix
  // checks and reaches the key decoder.
  bad_point.insert(bad_point.end(), 32, 0xff);
  bad_point[6] = 0x02;
  using K = PeerKeyError::Kind;
  // The cases hit successive checks. "0OIl" consists of the four characters Base58 leaves out. A
  // leading "1" decodes to an extra zero byte, giving 39 bytes, and the 37-byte cut is one short;
  // both fail on length.
  struct Case {
    std::string text;
    K kind;
    std::string error_start;
  } cases[] = {
      {"0OIl", K::NotBase58, "peer id is not base58: "},
      {"1" + text, K::NotEd25519, "peer id is not an Ed25519 identity multihash"},
      {platform::codec::base58_encode(other_prefix), K::NotEd25519,
       "peer id is not an Ed25519 identity multihash"},
      {platform::codec::base58_encode(std::span(raw).first(37)), K::NotEd25519,
       "peer id is not an Ed25519 identity multihash"},
      {platform::codec::base58_encode(bad_point), K::BadKey, "bad key: "},
  };
  for (const auto& c : cases) {
    auto r = verifying_key_from_peer_id(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    // Only the start is compared, since the decoder's own words may follow it.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_start))
        << c.text << ": " << r.error().to_string();
  }
}

TEST(VerifyWire, UnixMillisecondsTruncateAndAreZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms_of(system_clock::time_point{} - 5s), 0u);
  // 1500 ms plus 999 µs is 1,500,999 µs; rounding to nearest would give 1501, truncation gives
  // 1500.
  EXPECT_EQ(unix_ms_of(system_clock::time_point{} + 1500ms + std::chrono::microseconds(999)), 1500u);
  // A lower bound that a clock read in seconds, a thousand times smaller, would not reach.
  EXPECT_GT(unix_ms_now(), 1'600'000'000'000u);
}

TEST(VerifyWire, DroppingAWireOffTheRunTimeDropsItsSessionAtOnce) {
  Verifier v(10);
  auto proposer = identity_of(11);
  auto server = platform::async::spawn([&]() -> awaitable<bool> {
    auto s = co_await v.listener->accept(20s);
    if (!s) co_return false;
    auto r = co_await s->recv_json(30s);
    // The dialer went without a graceful end: the connection closes or resets.
    co_return !r.has_value();
  });
  {
    // The wire is dialled inside the run time but moved out as the result, so its destructor runs
    // on the test thread. There release() finds no worker thread and skips the graceful close. The
    // moved-from local inside the coroutine holds no session and closes nothing.
    auto w = run([&]() -> awaitable<std::optional<QuicVerifyWire>> {
      auto d = co_await dial_quic(proposer, v.listener->listen_addr(), v.identity.public_key(), 10s);
      if (!d) co_return std::nullopt;
      EXPECT_TRUE(co_await send_text(*d, "[]"));
      co_return std::move(*d);
    });
    ASSERT_TRUE(w.has_value());
  }  // dropped here, on the test thread
  auto ended = server.join_blocking();
  ASSERT_TRUE(ended.has_value());
}

}  // namespace
}  // namespace corvane_node::verifydrafts
