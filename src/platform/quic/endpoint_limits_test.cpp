// The endpoint's bounds, case by case: streams, pending streams and connections, released
// datagrams, closed ids, version negotiation, an answer for every datagram and aborted reads.
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

#include "platform/quic/endpoint_test_support.hpp"

namespace platform::quic {
namespace {

using namespace test;

// Forwards datagrams between one client and a server, remembering the last one each way. Once
// `forward` is off, what the server sends is held for the test instead.
struct Relay {
  using Held = asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;
  Relay(asio::any_io_executor ex, udp::endpoint server_at)
      : front(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server(server_at),
        held(ex, 16) {}
  udp::socket front, back;
  udp::endpoint server, client;
  std::atomic<bool> forward{true};
  std::mutex mu;
  Bytes last_from_client;  // guarded by mu
  Held held;

  Bytes last_client_datagram() {
    std::lock_guard lock(mu);
    return last_from_client;
  }

  static awaitable<void> client_side(std::shared_ptr<Relay> r) {
    Bytes buf(65536);
    for (;;) {
      auto [ec, n] = co_await r->front.async_receive_from(asio::buffer(buf), r->client,
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (!r->forward) continue;
      {
        std::lock_guard lock(r->mu);
        r->last_from_client.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      boost::system::error_code ignored;
      r->back.send_to(asio::buffer(buf.data(), n), r->server, 0, ignored);
    }
  }
  static awaitable<void> server_side(std::shared_ptr<Relay> r) {
    Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await r->back.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Bytes datagram(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (r->forward) {
        boost::system::error_code ignored;
        r->front.send_to(asio::buffer(datagram), r->client, 0, ignored);
      } else {
        r->held.try_send(boost::system::error_code{}, std::move(datagram));
      }
    }
  }
  // What the server sent after forwarding stopped, within `wait`.
  awaitable<std::optional<Bytes>> next_held(Clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto r = co_await (held.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::get<1>(std::get<0>(r));
  }
  void close() {
    boost::system::error_code ignored;
    front.close(ignored);
    back.close(ignored);
  }
};

struct LimitCase;

// What a case works with: a listening and a dialing endpoint made with the case's settings.
struct LimitContext {
  Endpoint& server;
  Endpoint& client;
  asio::io_context& io;

  awaitable<std::pair<Connection, Connection>> connected(udp::endpoint at) {
    auto conn = co_await client.connect(at, Clock::now() + 5s);
    if (!conn) throw std::runtime_error(conn.error().detail());
    auto inc = co_await server.next_incoming(Clock::now() + 5s);
    if (!inc) throw std::runtime_error(inc.error().detail());
    auto sconn = co_await inc->handshake(Clock::now() + 5s);
    if (!sconn) throw std::runtime_error(sconn.error().detail());
    co_return std::pair{std::move(*conn), std::move(*sconn)};
  }
  awaitable<std::pair<Connection, Connection>> connected() {
    co_return co_await connected(server.local_endpoint());
  }
};

awaitable<void> write_ok(Stream& s, Bytes data) {
  auto w = co_await s.write_all(data, Clock::now() + 5s);
  if (!w) throw std::runtime_error(w.error().detail());
}

// A read that waits for bytes nobody sends.
awaitable<std::size_t> read_once(Stream& stream) {
  std::array<std::uint8_t, 8> b;
  auto n = co_await stream.read_some(b, Clock::now() + 60s);
  co_return n ? *n : 0;
}

struct LimitCase {
  const char* name;
  Settings server, client;
  awaitable<void> (*body)(LimitContext&);
};

Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

awaitable<void> stream_257(LimitContext& c) {
  auto both = co_await c.connected();
  auto& conn = both.first;
  auto& sconn = both.second;
  std::vector<Stream> streams;
  for (int i = 0; i < 256; ++i) {
    auto s = co_await conn.open_stream(Clock::now() + 5s);
    if (!s) throw std::runtime_error(s.error().detail());
    streams.push_back(std::move(*s));
  }
  auto blocked = co_await conn.open_stream(Clock::now() + 200ms);
  EXPECT_FALSE(blocked);
  if (!blocked) {
    EXPECT_EQ(blocked.error().kind(), QuicErrorKind::TimedOut);
  }
  // One stream ends both ways: the peer credits a new one.
  const Bytes bytes1{1};
  co_await write_ok(streams.front(), bytes1);
  EXPECT_TRUE(streams.front().finish());
  {
    auto peer = co_await sconn.accept_stream(Clock::now() + 5s);
    if (!peer) throw std::runtime_error(peer.error().detail());
    auto got = co_await read_to_end(*peer);
    EXPECT_EQ(got, Bytes{1});
  }
  auto more = co_await conn.open_stream(Clock::now() + 5s);
  EXPECT_TRUE(more) << (more ? "" : more.error().detail());
  // Nothing left to deliver: no linger past the test.
  conn.close();
  sconn.close();
}

awaitable<void> pending_streams(LimitContext& c) {
  auto both = co_await c.connected();
  auto& conn = both.first;
  auto& sconn = both.second;
  std::vector<Stream> streams;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto s = co_await conn.open_stream(Clock::now() + 5s);
    if (!s) throw std::runtime_error(s.error().detail());
    const Bytes bytes2{i};
    co_await write_ok(*s, bytes2);
    streams.push_back(std::move(*s));
  }
  std::array<std::uint8_t, 4> buf;
  auto refused = co_await streams[2].read_some(buf, Clock::now() + 5s);
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().kind(), QuicErrorKind::Closed);
    EXPECT_EQ(refused.error().detail(), "stream reset by peer");
  }
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto s = co_await sconn.accept_stream(Clock::now() + 5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto n = co_await s->read_some(buf, Clock::now() + 5s);
    EXPECT_TRUE(n && *n == 1 && buf[0] == i);
  }
  auto none = co_await sconn.accept_stream(Clock::now() + 200ms);
  EXPECT_FALSE(none);
}

awaitable<void> pending_connections(LimitContext& c) {
  std::vector<Connection> kept;
  for (int i = 0; i < 2; ++i) {
    auto conn = co_await c.client.connect(c.server.local_endpoint(), Clock::now() + 5s);
    if (!conn) throw std::runtime_error(conn.error().detail());
    kept.push_back(std::move(*conn));
  }
  // Its Initials are dropped, so it only ever waits.
  auto third = co_await c.client.connect(c.server.local_endpoint(), Clock::now() + 1s);
  EXPECT_FALSE(third);
  if (!third) {
    EXPECT_EQ(third.error().kind(), QuicErrorKind::TimedOut);
  }
  // Taking the pending ones makes room: a new dial gets through.
  auto fourth = asio::co_spawn(
      c.io,
      [&c]() -> awaitable<bool> {
        auto conn = co_await c.client.connect(c.server.local_endpoint(), Clock::now() + 5s);
        co_return conn.has_value();
      },
      asio::use_future);
  std::vector<Incoming> taken;
  for (;;) {
    auto inc = co_await c.server.next_incoming(Clock::now() + 2s);
    if (!inc) break;
    taken.push_back(std::move(*inc));
  }
  EXPECT_GE(taken.size(), 3u);
  EXPECT_TRUE(fourth.get());
}

awaitable<void> released_delivers(LimitContext& c) {
  Bytes data(100'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  auto both = co_await c.connected();
  {
    auto s = co_await both.first.open_stream(Clock::now() + 5s);
    if (!s) throw std::runtime_error(s.error().detail());
    co_await write_ok(*s, data);
    EXPECT_TRUE(s->finish());
  }
  { auto gone = std::move(both.first); }
  auto peer = co_await both.second.accept_stream(Clock::now() + 5s);
  if (!peer) throw std::runtime_error(peer.error().detail());
  auto got = co_await read_to_end(*peer);
  EXPECT_EQ(got, data);
}

// The peer's window is far smaller than what was written and it never reads.
awaitable<void> released_gives_up(LimitContext& c) {
  Bytes data(512 * 1024);
  auto both = co_await c.connected();
  {
    auto s = co_await both.first.open_stream(Clock::now() + 5s);
    if (!s) throw std::runtime_error(s.error().detail());
    co_await write_ok(*s, data);
  }
  { auto gone = std::move(both.first); }
  auto peer = co_await both.second.accept_stream(Clock::now() + 5s);
  EXPECT_TRUE(peer);
  auto closed = co_await both.second.accept_stream(Clock::now() + 8s);
  EXPECT_FALSE(closed);
  if (!closed) {
    EXPECT_EQ(closed.error().kind(), QuicErrorKind::Closed);
    EXPECT_TRUE(closed.error().detail().starts_with("connection closed by peer"))
        << closed.error().detail();
  }
}

awaitable<void> closed_ids(LimitContext& c) {
  auto relay = std::make_shared<Relay>(c.io.get_executor(), c.server.local_endpoint());
  auto strand = asio::make_strand(c.io);
  asio::co_spawn(strand, Relay::client_side(relay), asio::detached);
  asio::co_spawn(strand, Relay::server_side(relay), asio::detached);
  {
    auto both = co_await c.connected(relay->front.local_endpoint());
    auto& conn = both.first;
    auto& sconn = both.second;
    auto s = co_await conn.open_stream(Clock::now() + 5s);
    if (!s) throw std::runtime_error(s.error().detail());
    const Bytes bytes3{7};
    co_await write_ok(*s, bytes3);
    auto peer = co_await sconn.accept_stream(Clock::now() + 5s);
    if (!peer) throw std::runtime_error(peer.error().detail());
    std::array<std::uint8_t, 1> one;
    (void)co_await peer->read_some(one, Clock::now() + 5s);

    relay->forward = false;
    const Bytes late = relay->last_client_datagram();
    sconn.close();
    const auto closed_at = Clock::now();
    // What the server sent from here on (its close among them), until it falls quiet.
    std::vector<Bytes> sent;
    for (;;) {
      auto d = co_await relay->next_held(1s);
      if (!d) break;
      sent.push_back(std::move(*d));
    }
    // Replayed from anywhere, the late packet gets the close again.
    udp::socket other(c.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::optional<Bytes>> answers(2);
    for (auto& answer : answers) {
      other.send_to(asio::buffer(late), c.server.local_endpoint());
      answer = co_await testsupport::receive_within(other, 5s);
    }
    EXPECT_TRUE(answers[0]);
    EXPECT_EQ(answers[0], answers[1]);
    if (answers[0]) {
      EXPECT_NE(std::find(sent.begin(), sent.end(), *answers[0]), sent.end());
    }

    asio::steady_timer past(c.io, closed_at + std::chrono::milliseconds(2200));
    co_await past.async_wait(asio::use_awaitable);
    other.send_to(asio::buffer(late), c.server.local_endpoint());
    auto after = co_await testsupport::receive_within(other, 500ms);
    EXPECT_FALSE(after);
  }
  // On the relay's strand: its loops may be starting their next receive on the sockets.
  asio::post(strand, [relay] { relay->close(); });
}

using Cid = std::array<std::uint8_t, 8>;

// A long header of `version` with the two ids, padded to `size`.
Bytes long_header(std::size_t size, std::uint32_t version, const Cid& dcid, const Cid& scid) {
  Bytes p{0xc0,
          static_cast<std::uint8_t>(version >> 24),
          static_cast<std::uint8_t>(version >> 16),
          static_cast<std::uint8_t>(version >> 8),
          static_cast<std::uint8_t>(version),
          8};
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(8);
  p.insert(p.end(), scid.begin(), scid.end());
  p.resize(size, 0);
  return p;
}

awaitable<void> version_negotiation(LimitContext& c) {
  udp::socket raw(c.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Cid dcid{1, 2, 3, 4, 5, 6, 7, 8}, scid{9, 8, 7, 6, 5, 4, 3, 2};
  auto probe = [&](std::size_t size, std::uint32_t version = 0x1a2a3a4a) {
    return long_header(size, version, dcid, scid);
  };
  // A greasing version, and a draft and the v2 draft that the library knows but we do not speak.
  for (std::uint32_t version : {0x1a2a3a4au, 0xff00001du, 0x709a50c4u}) {
    raw.send_to(asio::buffer(probe(1200, version)), c.server.local_endpoint());
    auto vn = co_await testsupport::receive_within(raw, 5s);
    EXPECT_TRUE(vn) << std::hex << version;
    if (vn) {
      // Long header, version 0, the ids swapped, one supported version: 1.
      Bytes want{0x00, 0x00, 0x00, 0x00, 8};
      want.insert(want.end(), scid.begin(), scid.end());
      want.push_back(8);
      want.insert(want.end(), dcid.begin(), dcid.end());
      want.insert(want.end(), {0x00, 0x00, 0x00, 0x01});
      EXPECT_TRUE(!vn->empty() && ((*vn)[0] & 0x80));
      EXPECT_EQ(Bytes(vn->begin() + (vn->empty() ? 0 : 1), vn->end()), want);
    }
  }
  raw.send_to(asio::buffer(probe(1199)), c.server.local_endpoint());
  auto small = co_await testsupport::receive_within(raw, 500ms);
  EXPECT_FALSE(small);
  raw.send_to(asio::buffer(probe(1200)), c.client.local_endpoint());
  auto from_dialer = co_await testsupport::receive_within(raw, 500ms);
  EXPECT_FALSE(from_dialer);
}

// The source id a Version Negotiation packet answers: it is the probe's destination id.
std::optional<std::uint8_t> answered_tag(const Bytes& vn) {
  // Form, version 0, the answer's destination id (8 bytes: the probe's source), its source id.
  if (vn.size() < 1 + 4 + 1 + 8 + 1 + 8 || vn[5] != 8 || vn[14] != 8) return std::nullopt;
  return vn[15];
}

// Every datagram gets its own answer: a burst longer than one wake of the receive loop takes,
// and the segments of one segmented send (UDP_SEGMENT), which a socket with UDP_GRO takes in one
// piece. Each probe carries its own destination id, so each answer names the one it answers.
awaitable<void> every_datagram_answered(LimitContext& c) {
  udp::socket raw(c.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  raw.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  const Cid scid{9, 8, 7, 6, 5, 4, 3, 2};
  auto probe = [&](std::uint8_t tag) { return long_header(1200, 0x1a2a3a4a, {tag}, scid); };
  auto answers = [&](std::size_t want) -> awaitable<std::set<std::uint8_t>> {
    std::set<std::uint8_t> tags;
    for (std::size_t i = 0; i < want; ++i) {
      auto vn = co_await testsupport::receive_within(raw, 5s);
      if (!vn) break;
      if (auto tag = answered_tag(*vn)) tags.insert(*tag);
    }
    co_return tags;
  };

  constexpr std::size_t kBurst = 100;
  for (std::size_t i = 0; i < kBurst; ++i) {
    raw.send_to(asio::buffer(probe(static_cast<std::uint8_t>(i))), c.server.local_endpoint());
  }
  EXPECT_EQ((co_await answers(kBurst)).size(), kBurst);

  constexpr std::size_t kSegments = 8;
  Bytes run;
  for (std::size_t i = 0; i < kSegments; ++i) {
    const auto p = probe(static_cast<std::uint8_t>(200 + i));
    run.insert(run.end(), p.begin(), p.end());
  }
  iovec iov{run.data(), run.size()};
  struct alignas(cmsghdr) {
    std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes{};
  } control;
  auto to = c.server.local_endpoint();
  msghdr m{};
  m.msg_name = to.data();
  m.msg_namelen = static_cast<socklen_t>(to.size());
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes.data();
  m.msg_controllen = control.bytes.size();
  auto* cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t segment = 1200;
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  EXPECT_EQ(::sendmsg(raw.native_handle(), &m, 0), static_cast<ssize_t>(run.size()))
      << std::strerror(errno);
  std::set<std::uint8_t> want;
  for (std::size_t i = 0; i < kSegments; ++i) want.insert(static_cast<std::uint8_t>(200 + i));
  EXPECT_EQ(co_await answers(kSegments), want);
}

awaitable<void> aborted_read(LimitContext& c) {
  auto both = co_await c.connected();
  auto& conn = both.first;
  auto& sconn = both.second;
  auto s = co_await conn.open_stream(Clock::now() + 5s);
  if (!s) throw std::runtime_error(s.error().detail());
  const Bytes bytes4{1};
  co_await write_ok(*s, bytes4);
  auto peer = co_await sconn.accept_stream(Clock::now() + 5s);
  if (!peer) throw std::runtime_error(peer.error().detail());
  std::array<std::uint8_t, 8> buf;
  auto first = co_await peer->read_some(buf, Clock::now() + 5s);
  EXPECT_TRUE(first && *first == 1);

  auto reader = platform::async::spawn_on(asio::make_strand(c.io), read_once(*peer));
  reader.abort();
  auto joined = co_await reader.join();
  EXPECT_FALSE(joined);
  if (!joined) {
    EXPECT_TRUE(joined.error().kind() == platform::async::JoinError::Kind::Cancelled)
        << joined.error().detail();
  }

  const Bytes bytes5{2, 3};
  co_await write_ok(*s, bytes5);
  auto next = co_await peer->read_some(buf, Clock::now() + 5s);
  EXPECT_TRUE(next && *next == 2 && buf[0] == 2 && buf[1] == 3);
}

const LimitCase kLimitCases[] = {
    {"the 257th stream waits until a peer stream closes", {}, {}, stream_257},
    {"peer streams beyond the pending limit are reset",
     with([](Settings& s) { s.max_pending_streams = 2; }),
     {},
     pending_streams},
    {"connections beyond the pending limit are dropped until one is taken",
     with([](Settings& s) { s.max_pending_incoming = 2; }),
     {},
     pending_connections},
    {"a released connection still delivers what it buffered", {}, {}, released_delivers},
    {"a released connection whose peer never reads closes after its linger time",
     with([](Settings& s) { s.stream_window = 64 * 1024; }),
     with([](Settings& s) { s.linger = std::chrono::milliseconds(300); }), released_gives_up},
    {"ids of a connection we closed answer late packets with the same close for 2 s",
     {},
     {},
     closed_ids},
    {"other QUIC versions (the library's drafts too) get Version Negotiation, only from a "
     "listener, only to Initial sizes",
     {},
     {},
     version_negotiation},
    {"every datagram of a burst, and every segment of one segmented send, gets its own answer",
     {},
     {},
     every_datagram_answered},
    {"a task aborted while waiting in a read ends, and the stream reads on", {}, {}, aborted_read},
};

TEST_F(QuicEndpoint, BoundsHold) {
  for (const auto& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    auto server = bind(host_key(20), true, CertificateVariant::Standard, c.server);
    auto client = bind(host_key(21), false, CertificateVariant::Standard, c.client);
    LimitContext context{server, client, io_};
    auto r = asio::co_spawn(io_, c.body(context), asio::use_future);
    EXPECT_NO_THROW(r.get());
  }
}

// On the shared run time, as the program runs it: a dialer that drops its connection while the
// host is still writing ends the host's stream, and nothing of either end is left at exit (the
// leak check of the sanitizer build runs then; this test runs in a process of its own).
}  // namespace
}  // namespace platform::quic
