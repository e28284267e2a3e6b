// The session tests' shared parts: keys, frames, an echoing peer, a raw QUIC peer and the
// fixture that runs them on a multi-threaded io_context. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <thread>

#include "corvane_identity/installation.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/testsupport/udp_blackhole.hpp"
#include "platform/async/test_support.hpp"

namespace corvane_transport::libp2p_backend::test {

namespace asio = boost::asio;
namespace quic = platform::quic;
using namespace std::chrono_literals;
using error::TransportError;
using platform::crypto::Ed25519SigningKey;

// The same fill gives the same key each time, so a test can name a peer without holding its key
// object: peer_of(key_of(9)) is the id that a listener from listen(9) authenticates with.
inline Ed25519SigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

inline std::string peer_of(const Ed25519SigningKey& k) {
  return corvane_identity::installation::peer_id_for(k.public_key());
}

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Puts the body's length in front as four bytes, highest byte first: a body of 300 bytes starts
// with 0, 0, 1, 44. An empty body gives just four zero bytes. The length is narrowed to 32 bits,
// so a body has to stay below 4 GiB.
inline std::vector<std::uint8_t> frame(std::string_view body) {
  std::vector<std::uint8_t> out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// A JSON string of exactly `size` bytes, quotes included.
inline std::string json_string(std::size_t size) {
  // The size must be at least 2, because both ends are overwritten with quotes: 5 gives three x's
  // between quotes, 2 gives an empty JSON string.
  std::string s(size, 'x');
  s.front() = s.back() = '"';
  return s;
}

inline WireMessage delta(std::string text, std::uint32_t index) {
  return WireMessage{message::TokenDelta{"r1", std::move(text), index}};
}

// Sends by value: g++ 12 mishandles temporaries bound to references across co_await.
inline awaitable<bool> send_ok(Libp2pSession& s, WireMessage m,
                               Duration timeout = std::chrono::seconds(5)) {
  auto r = co_await s.send(m, timeout);
  co_return r.has_value();
}

// Answers every token delta with its index raised by 1000, until the session ends.
inline awaitable<void> echo_plus_1000(Libp2pSession s) {
  for (;;) {
    auto m = co_await s.recv(std::chrono::seconds(10));
    // A recv that times out counts as a failure too, so ten quiet seconds stop the echo just as a
    // closed session does.
    if (!m) co_return;
    // Clients of this echo may send token deltas only, since std::get throws on another message
    // kind.
    auto d = std::get<message::TokenDelta>(m->body);
    d.index += 1000;
    WireMessage out{d};
    const bool sent = co_await send_ok(s, std::move(out));
    if (!sent) co_return;
  }
}

// A peer that speaks raw QUIC, so tests control every byte it puts on the stream.
struct RawPeer {
  // Members are destroyed in reverse order: the stream goes first, then the connection, and the
  // endpoint last.
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::Stream stream;

  // The span only points at the caller's bytes, which must stay alive until the write has been
  // awaited. A failed write marks the test as failed but lets the coroutine go on.
  awaitable<void> write(std::span<const std::uint8_t> data) {
    auto w = co_await stream.write_all(data, quic::Clock::now() + 5s);
    EXPECT_TRUE(w) << (w ? "" : w.error().detail());
  }
  // Asks for no more than is still missing, so bytes after the first n stay in the stream. For n =
  // 5000 the first read may take 4096 bytes and, if it fills the chunk, the next at most 904. An
  // error, a time-out or the stream's end returns what has arrived so far, so callers must check
  // the size.
  awaitable<std::vector<std::uint8_t>> read_exactly(std::size_t n) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> chunk;
    while (out.size() < n) {
      auto got = co_await stream.read_some(
          std::span(chunk).first(std::min(chunk.size(), n - out.size())), quic::Clock::now() + 5s);
      if (!got || *got == 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    co_return out;
  }
};

class Transport : public platform::async::testing::ThreadedIoTest {
 protected:
  Libp2pTransport transport(std::uint8_t fill) {
    auto t = Libp2pTransport::create(key_of(fill), io_.get_executor());
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  // A listener on 127.0.0.1 with the key of `fill`.
  std::optional<Libp2pListener> listen(std::uint8_t fill) {
    auto t = transport(fill);
    // The lambda captures the local transport by reference, which works because run hands back the
    // coroutine's result before t goes out of scope.
    return run([&]() -> awaitable<std::optional<Libp2pListener>> {
      auto l = co_await t.listen_with("127.0.0.1:0", false);
      EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    });
  }

  static quic::udp::endpoint endpoint_of(const std::string& listen_addr) {
    auto m = multiaddr::parse(listen_addr);
    EXPECT_TRUE(m);
    return {asio::ip::make_address(m->components[0].value),
            static_cast<std::uint16_t>(std::stoul(m->components[1].value))};
  }

  awaitable<std::optional<RawPeer>> raw_dial(const std::string& listen_addr, std::uint8_t fill,
                                             bool open_stream = true) {
    auto cert = quic::Libp2pCertificate::generate(key_of(fill));
    auto ep = quic::Endpoint::bind(io_.get_executor(),
                                   quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   *cert, false, quic_settings());
    if (!ep) co_return std::nullopt;
    // The deadline is an absolute time, computed afresh for each step, so a slow connect doesn't
    // eat into the five seconds of the next one.
    auto conn = co_await ep->connect(endpoint_of(listen_addr), quic::Clock::now() + 5s);
    if (!conn) co_return std::nullopt;
    auto stream = co_await conn->open_stream(quic::Clock::now() + 5s);
    if (!stream) co_return std::nullopt;
    (void)open_stream;
    // The endpoint is handed over with the connection and stream, as it would otherwise be
    // destroyed with this coroutine's frame.
    co_return RawPeer{std::move(*ep), std::move(*conn), std::move(*stream)};
  }
};

}  // namespace corvane_transport::libp2p_backend::test
