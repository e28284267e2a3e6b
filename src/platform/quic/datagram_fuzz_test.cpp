// A barrage of malformed datagrams against a listening and a dialing endpoint: mutations of the
// Initial, Handshake and short-header packets of a real handshake captured here, plus empty,
// tiny, truncated, oversize and random datagrams and long headers with bogus versions and
// connection-id lengths, from a stranger's address and from the address of a live connection's
// peer. Afterwards the process must still be alive and both endpoints must still complete a
// handshake and carry a stream with a fresh peer. The mutations come from a fixed seed, so a
// failure replays exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/quic/endpoint.hpp"
#include "platform/quic/testsupport/echo_peer.hpp"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::crypto::Ed25519SigningKey;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSeed = 0xc0a7'0e5d'a7a6'0001;
// Random mutations per target, on top of the fixed edge cases.
constexpr std::size_t kMutationsPerTarget = 3000;
// Datagrams sent between two checks that the listener has read everything sent so far.
constexpr std::size_t kBatch = 48;
constexpr std::size_t kMaxUdpPayload = 65507;

udp::endpoint loopback(std::uint16_t port = 0) {
  return udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

Ed25519SigningKey host_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

// Sends through the socket's descriptor: a zero-length datagram is sent as one, and the
// socket's own receive loop (if any) is left alone.
void send_raw(udp::socket& from, const Bytes& d, const udp::endpoint& to) {
  (void)::sendto(from.native_handle(), d.data(), d.size(), 0, to.data(),
                 static_cast<socklen_t>(to.size()));
}

void put32(Bytes& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + static_cast<std::size_t>(i)] = (v >> (24 - 8 * i)) & 0xff;
}

std::optional<std::uint64_t> varint(const Bytes& d, std::size_t& p) {
  if (p >= d.size()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (d[p] >> 6);
  if (p + n > d.size()) return std::nullopt;
  std::uint64_t v = d[p] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | d[p + i];
  p += n;
  return v;
}

enum class Kind : std::uint8_t { Initial, ZeroRtt, Handshake, Retry, Short };

// The packets coalesced in a datagram, by kind (QUIC v1 long-header types).
std::vector<Kind> packet_kinds(const Bytes& d) {
  std::vector<Kind> kinds;
  std::size_t at = 0;
  while (at < d.size()) {
    if (!(d[at] & 0x80)) {
      kinds.push_back(Kind::Short);
      break;
    }
    const auto kind = static_cast<Kind>((d[at] >> 4) & 3);
    kinds.push_back(kind);
    std::size_t p = at + 5;
    if (kind == Kind::Retry || p >= d.size()) break;
    p += 1 + d[p];
    if (p >= d.size()) break;
    p += 1 + d[p];
    if (kind == Kind::Initial) {
      auto token = varint(d, p);
      if (!token) break;
      p += *token;
    }
    auto length = varint(d, p);
    if (!length) break;
    at = p + *length;
  }
  return kinds;
}

bool has_kind(const std::vector<Bytes>& datagrams, Kind kind) {
  return std::any_of(datagrams.begin(), datagrams.end(), [&](const Bytes& d) {
    const auto kinds = packet_kinds(d);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  });
}

// Forwards datagrams between one dialer and a listener and keeps a copy of each, per direction.
struct Tap {
  Tap(asio::any_io_executor ex, udp::endpoint server_at)
      : strand(asio::make_strand(ex)),
        front(strand, loopback()),
        back(strand, loopback()),
        server(server_at) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket front;  // what the dialer talks to
  udp::socket back;   // what the listener sees as its peer
  udp::endpoint server;
  udp::endpoint client;
  std::mutex mu;
  std::vector<Bytes> to_server, to_client;  // guarded by mu

  static void start(const std::shared_ptr<Tap>& t) {
    asio::co_spawn(t->strand, client_side(t), asio::detached);
    asio::co_spawn(t->strand, server_side(t), asio::detached);
  }
  static awaitable<void> client_side(std::shared_ptr<Tap> t) {
    Bytes buf(65536);
    for (;;) {
      auto [ec, n] = co_await t->front.async_receive_from(asio::buffer(buf), t->client,
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !t->front.is_open()) co_return;
      if (ec) continue;
      Bytes d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      send_raw(t->back, d, t->server);
      std::lock_guard lock(t->mu);
      t->to_server.push_back(std::move(d));
    }
  }
  static awaitable<void> server_side(std::shared_ptr<Tap> t) {
    Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await t->back.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !t->back.is_open()) co_return;
      if (ec) continue;
      Bytes d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      send_raw(t->front, d, t->client);
      std::lock_guard lock(t->mu);
      t->to_client.push_back(std::move(d));
    }
  }
  static void stop(const std::shared_ptr<Tap>& t) {
    asio::post(t->strand, [t] {
      boost::system::error_code ignored;
      t->front.close(ignored);
      t->back.close(ignored);
    });
  }
};

// Runs `f` when the scope ends, however it ends: a test that fails half-way must still stop
// what it started, or the io_context never runs out of work.
struct OnExit {
  std::function<void()> f;
  ~OnExit() { f(); }
};

// --- The echo peer used before and after the barrage -------------------------------------------

// Takes every connection attempt, as a hosting node does: the failed ones the barrage makes
// must not pile up in the listener's pending queue.
awaitable<void> serve(Endpoint& ep) {
  for (;;) {
    auto incoming = co_await ep.next_incoming(Clock::time_point::max());
    if (!incoming) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, testsupport::echo_connection(std::move(*incoming), 30s),
                   asio::detached);
  }
}

// Dials, sends `payload` on one stream and returns what came back.
awaitable<std::optional<Bytes>> echo_through(Endpoint& dialer, udp::endpoint to, Bytes payload) {
  const auto deadline = Clock::now() + 30s;
  auto conn = co_await dialer.connect(to, deadline);
  if (!conn) {
    ADD_FAILURE() << "dial: " << conn.error().detail();
    co_return std::nullopt;
  }
  auto stream = co_await conn->open_stream(deadline);
  if (!stream) co_return std::nullopt;
  if (!co_await stream->write_all(payload, deadline)) co_return std::nullopt;
  if (!stream->finish()) co_return std::nullopt;
  co_return co_await testsupport::read_to_end(*stream, deadline);
}

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return b;
}

// --- The barrage ---------------------------------------------------------------------------------

// Versions a long header may name: the Version Negotiation marker, v1, the drafts and v2 names
// the library knows, a reserved (greasing) one and nonsense.
constexpr std::uint32_t kVersions[] = {0x00000000, 0x00000001, 0xff00001d, 0xff000020,
                                       0x709a50c4, 0x6b3343cf, 0x1a2a3a4a, 0xffffffff};

struct Mutator {
  std::mt19937_64 rng{kSeed};

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
  Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = byte();
    return b;
  }
  // Mostly near the front, where the headers are.
  std::size_t position(const Bytes& d) {
    return below(2) == 0 ? below(std::min<std::size_t>(d.size(), 48)) : below(d.size());
  }

  Bytes mutate(const Bytes& seed, const std::vector<Bytes>& all) {
    Bytes d = seed;
    const std::size_t steps = 1 + below(4);
    for (std::size_t i = 0; i < steps; ++i) {
      switch (below(12)) {
        case 0:
          if (!d.empty()) d[position(d)] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:
          if (!d.empty()) d[position(d)] = byte();
          break;
        case 2:
          d.resize(below(d.size() + 1));
          break;
        case 3: {
          auto more = random_bytes(1 + below(256));
          d.insert(d.end(), more.begin(), more.end());
          break;
        }
        case 4: {
          auto more = random_bytes(1 + below(16));
          d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), more.begin(),
                   more.end());
          break;
        }
        case 5:
          if (!d.empty()) {
            const std::size_t from = below(d.size());
            const std::size_t n = 1 + below(std::min<std::size_t>(d.size() - from, 32));
            d.erase(d.begin() + static_cast<std::ptrdiff_t>(from),
                    d.begin() + static_cast<std::ptrdiff_t>(from + n));
          }
          break;
        case 6:
          if (!d.empty()) d[0] = byte();
          break;
        case 7:
          if (d.size() >= 5) put32(d, 1, kVersions[below(std::size(kVersions))]);
          break;
        case 8:
          // A connection-id length: the destination's or the source's of a long header.
          if (d.size() > 5) {
            const std::size_t at = below(2) == 0 || 6u + d[5] >= d.size() ? 5 : 6u + d[5];
            const std::uint8_t lengths[] = {0, 1, 8, 18, 20, 21, 64, 255};
            d[at] = below(3) == 0 ? byte() : lengths[below(std::size(lengths))];
          }
          break;
        case 9: {
          const Bytes& other = all[below(all.size())];
          const std::size_t cut = below(d.size() + 1), from = below(other.size() + 1);
          d.resize(cut);
          d.insert(d.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          break;
        }
        case 10: {
          const Bytes& other = all[below(all.size())];
          d.insert(d.end(), other.begin(), other.end());
          break;
        }
        default:
          d = random_bytes(below(8) == 0 ? below(kMaxUdpPayload + 1) : below(1500));
          break;
      }
    }
    if (d.size() > kMaxUdpPayload) d.resize(kMaxUdpPayload);
    return d;
  }
};

// A long header of `version` with connection ids of the given lengths, cut or padded to `size`.
Bytes long_header(std::uint8_t first, std::uint32_t version, std::size_t dcil, std::size_t scil,
                  std::size_t size, Mutator& m) {
  Bytes d(5);
  d[0] = first;
  put32(d, 1, version);
  d.push_back(static_cast<std::uint8_t>(dcil));
  auto dcid = m.random_bytes(dcil);
  d.insert(d.end(), dcid.begin(), dcid.end());
  d.push_back(static_cast<std::uint8_t>(scil));
  auto scid = m.random_bytes(scil);
  d.insert(d.end(), scid.begin(), scid.end());
  if (size < d.size()) {
    d.resize(size);
  } else {
    auto pad = m.random_bytes(size - d.size());
    d.insert(d.end(), pad.begin(), pad.end());
  }
  return d;
}

// The fixed part of the barrage: every edge the header guard has to hold.
std::vector<Bytes> edge_cases(const std::vector<Bytes>& seeds, const std::vector<Bytes>& live_cids,
                              Mutator& m) {
  std::vector<Bytes> out;
  out.push_back({});
  for (std::uint8_t b : {0x00, 0x40, 0x80, 0xc0, 0xff}) out.push_back({b});
  for (const auto& s : seeds) {
    for (std::size_t n = 1; n < std::min<std::size_t>(s.size(), 64); ++n) {
      out.emplace_back(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    out.emplace_back(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2));
    out.emplace_back(s.begin(), s.end() - 1);
  }
  out.push_back(m.random_bytes(kMaxUdpPayload));
  out.push_back(Bytes(kMaxUdpPayload, 0));
  for (const auto& s : seeds) {
    Bytes big = s;
    auto pad = m.random_bytes(kMaxUdpPayload - big.size());
    big.insert(big.end(), pad.begin(), pad.end());
    out.push_back(std::move(big));
  }
  const std::size_t dcid_lengths[] = {0, 7, 18, 20, 21, 255};
  const std::size_t scid_lengths[] = {0, 20, 21, 255};
  // 0 stands for the header exactly, and one byte short of it.
  const std::size_t sizes[] = {0, 1199, 1200, 1500};
  for (std::uint32_t version : kVersions) {
    for (std::size_t dcil : dcid_lengths) {
      for (std::size_t scil : scid_lengths) {
        const std::size_t header = 7 + dcil + scil;
        for (std::size_t size : sizes) {
          if (size == 0) {
            out.push_back(long_header(0xc0, version, dcil, scil, header, m));
            out.push_back(long_header(0xc0, version, dcil, scil, header - 1, m));
          } else if (size >= header) {
            out.push_back(long_header(0xc0, version, dcil, scil, size, m));
          }
        }
      }
    }
  }
  // Long headers of every v1 type naming a live connection, with bodies of nonsense.
  for (const auto& cid : live_cids) {
    for (std::uint8_t type = 0; type < 4; ++type) {
      for (std::size_t size : {std::size_t{30}, std::size_t{60}, std::size_t{1200}}) {
        Bytes d =
            long_header(static_cast<std::uint8_t>(0xc0 | (type << 4)), 1, cid.size(), 8, size, m);
        std::copy(cid.begin(), cid.end(), d.begin() + 6);
        out.push_back(std::move(d));
      }
    }
    // A short header naming it, from the bare header to a full packet.
    for (std::size_t size : {std::size_t{19}, std::size_t{20}, std::size_t{38}, std::size_t{39},
                             std::size_t{60}, std::size_t{1200}}) {
      Bytes d = m.random_bytes(size);
      d[0] = 0x40 | (d[0] & 0x3f);
      std::copy(cid.begin(), cid.end(), d.begin() + 1);
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Every datagram sent to the listener before this one has been read: the listener answers this
// one (an Initial-sized long header of a version nobody speaks) with Version Negotiation.
awaitable<bool> listener_caught_up(udp::socket& stranger, udp::endpoint listener,
                                   std::uint32_t round) {
  Bytes probe(1200, 0);
  probe[0] = 0xc0;
  put32(probe, 1, 0x5a6a7a8a);
  probe[5] = 8;
  put32(probe, 6, 0x53594e43);
  put32(probe, 10, round);
  probe[14] = 8;
  send_raw(stranger, probe, listener);
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    auto got = co_await testsupport::receive_within(stranger, until - Clock::now());
    if (!got) break;
    const Bytes& d = *got;
    // Version 0, our source id as its destination, our marker as its source.
    if (d.size() >= 23 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0 &&
        d[5] == 8 && d[14] == 8 && std::equal(d.begin() + 15, d.begin() + 23, probe.begin() + 6)) {
      co_return true;
    }
  }
  co_return false;
}

class DatagramBarrage : public platform::async::testing::ThreadedIoTest {
 protected:
  DatagramBarrage() : ThreadedIoTest(3) {}

  Endpoint bind(std::uint8_t key, bool listen, udp::endpoint at = loopback()) {
    auto cert = Libp2pCertificate::generate(host_key(key));
    EXPECT_TRUE(cert);
    auto ep = Endpoint::bind(io_.get_executor(), at, *cert, listen);
    EXPECT_TRUE(ep) << ep.error().detail();
    return std::move(*ep);
  }
};

TEST_F(DatagramBarrage, NoDatagramStopsAnEndpointAndBothStillServeAFreshPeer) {
  auto listener = bind(31, true);
  // A dialing endpoint as a requesting node binds it: on every address.
  auto dialer = bind(32, false, udp::endpoint(asio::ip::address_v4::any(), 0));
  const auto listener_at = loopback(listener.local_endpoint().port());
  const auto dialer_at = loopback(dialer.local_endpoint().port());

  // A real handshake and stream exchange through the tap, whose copies seed the barrage. The
  // connection stays open during the barrage, so mutations that name it reach its QUIC state.
  auto tap = std::make_shared<Tap>(io_.get_executor(), listener_at);
  Tap::start(tap);
  const OnExit stop_tap{[&] { Tap::stop(tap); }};
  std::vector<platform::async::AbortHandle> loops;
  const OnExit stop_loops{[&] {
    for (auto& l : loops) l.abort();
  }};
  std::optional<Connection> live_client, live_server;
  std::optional<Stream> live_client_stream, live_server_stream;
  run([&]() -> awaitable<void> {
    const auto deadline = Clock::now() + 30s;
    auto conn = co_await dialer.connect(tap->front.local_endpoint(), deadline);
    CO_ASSERT_TRUE(conn);
    auto incoming = co_await listener.next_incoming(deadline);
    CO_ASSERT_TRUE(incoming);
    auto sconn = co_await incoming->handshake(deadline);
    CO_ASSERT_TRUE(sconn);
    auto stream = co_await conn->open_stream(deadline);
    CO_ASSERT_TRUE(stream);
    const Bytes hello = pattern(3000, 1);
    CO_ASSERT_TRUE(co_await stream->write_all(hello, deadline));
    auto peer = co_await sconn->accept_stream(deadline);
    CO_ASSERT_TRUE(peer);
    std::array<std::uint8_t, 4096> buf;
    std::size_t got = 0;
    while (got < hello.size()) {
      auto n = co_await peer->read_some(buf, deadline);
      CO_ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    CO_ASSERT_TRUE(co_await peer->write_all(hello, deadline));
    for (got = 0; got < hello.size();) {
      auto n = co_await stream->read_some(buf, deadline);
      CO_ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    live_client.emplace(std::move(*conn));
    live_server.emplace(std::move(*sconn));
    live_client_stream.emplace(std::move(*stream));
    live_server_stream.emplace(std::move(*peer));
  });
  ASSERT_TRUE(live_client && live_server);

  std::vector<Bytes> to_server, to_client;
  {
    std::lock_guard lock(tap->mu);
    to_server = tap->to_server;
    to_client = tap->to_client;
  }
  for (const auto* side : {&to_server, &to_client}) {
    ASSERT_TRUE(has_kind(*side, Kind::Initial));
    ASSERT_TRUE(has_kind(*side, Kind::Handshake));
    ASSERT_TRUE(has_kind(*side, Kind::Short));
  }
  // The ids the live connection's short headers carry, one per side.
  std::vector<Bytes> live_cids;
  for (const auto* side : {&to_server, &to_client}) {
    for (const auto& d : *side) {
      if (d.size() > 19 && !(d[0] & 0x80)) {
        live_cids.emplace_back(d.begin() + 1, d.begin() + 19);
        break;
      }
    }
  }
  ASSERT_EQ(live_cids.size(), 2u);
  std::vector<Bytes> all = to_server;
  all.insert(all.end(), to_client.begin(), to_client.end());
  // A few of each side for the truncations: the handshake datagrams and a short header.
  std::vector<Bytes> truncation_seeds;
  for (const auto* side : {&to_server, &to_client}) {
    for (std::size_t i = 0; i < std::min<std::size_t>(side->size(), 4); ++i) {
      truncation_seeds.push_back((*side)[i]);
    }
  }

  auto server_loop = platform::async::spawn_on(asio::make_strand(io_), serve(listener));
  loops.push_back(server_loop.abort_handle());

  // Four ways in: each endpoint from a stranger's address and from its live peer's address.
  udp::socket stranger(io_, loopback());
  struct Target {
    udp::socket* from;
    udp::endpoint to;
    const std::vector<Bytes>* seeds;  // mostly what this endpoint receives anyway
  };
  const Target targets[] = {{&stranger, listener_at, &to_server},
                            {&tap->back, listener_at, &to_server},
                            {&stranger, dialer_at, &to_client},
                            {&tap->front, dialer_at, &to_client}};

  Mutator m;
  const auto edges = edge_cases(truncation_seeds, live_cids, m);
  std::vector<std::pair<std::size_t, Bytes>> barrage;  // target index, datagram
  for (const auto& e : edges) {
    for (std::size_t t = 0; t < std::size(targets); ++t) barrage.emplace_back(t, e);
  }
  for (std::size_t i = 0; i < kMutationsPerTarget; ++i) {
    for (std::size_t t = 0; t < std::size(targets); ++t) {
      const auto& seeds = m.below(4) == 0 ? all : *targets[t].seeds;
      barrage.emplace_back(t, m.mutate(seeds[m.below(seeds.size())], all));
    }
  }

  const bool kept_up = run([&]() -> awaitable<bool> {
    std::uint32_t round = 0;
    for (std::size_t i = 0; i < barrage.size(); ++i) {
      const auto& [t, d] = barrage[i];
      send_raw(*targets[t].from, d, targets[t].to);
      if ((i + 1) % kBatch == 0 || i + 1 == barrage.size()) {
        if (!co_await listener_caught_up(stranger, listener_at, ++round)) co_return false;
      }
    }
    co_return true;
  });
  std::printf("[ barrage  ] %zu datagrams (seed %llx), %zu captured as seeds\n", barrage.size(),
              static_cast<unsigned long long>(kSeed), all.size());
  EXPECT_TRUE(kept_up) << "the listener stopped answering during the barrage";

  // Both endpoints still handshake and carry a stream with a fresh peer.
  auto fresh_dialer = bind(33, false);
  const Bytes one = pattern(70'000, 2);
  auto echoed = run(echo_through(fresh_dialer, listener_at, one));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, one);

  auto fresh_listener = bind(34, true);
  auto fresh_loop = platform::async::spawn_on(asio::make_strand(io_), serve(fresh_listener));
  loops.push_back(fresh_loop.abort_handle());
  const Bytes two = pattern(70'000, 3);
  auto echoed_back =
      run(echo_through(dialer, loopback(fresh_listener.local_endpoint().port()), two));
  ASSERT_TRUE(echoed_back);
  EXPECT_EQ(*echoed_back, two);

  server_loop.abort();
  fresh_loop.abort();
  (void)server_loop.join_blocking();
  (void)fresh_loop.join_blocking();
}

}  // namespace
}  // namespace platform::quic
