// Peers that misbehave, in one table: the serving tests and bench/serving run the rows that
// attack a hosting node against a real host beside a leased request, and the requesting side's
// tests run the row that lies to a requester. Test-only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_node/receipt_wire.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"

namespace corvane_node::testing::hostile {

namespace msg = corvane_transport::message;
using boost::asio::awaitable;
using serving_peers::Libp2pSession;
using serving_peers::Peer;
using serving_peers::TransportError;

enum class Kind : std::uint8_t {
  Silent,           // connects and never sends a byte
  Acking,           // sends only `receipt_ack`s for nothing it was sent
  Pinging,          // one `receipt_ack`, then only pings
  Trickling,        // a frame one byte a second
  OversizeLength,   // a length prefix above 256 KiB
  Garbage,          // a frame that is not JSON
  JsonFlood,        // large free JSON values, then a leased request behind them
  ManyConnections,  // one key, many silent connections
  BorrowedLease,    // another peer's valid lease, over a circuit
  LyingUsage,       // a server whose receipt claims tokens it never sent
};

// Whom a row attacks.
enum class Victim : std::uint8_t { ServingNode, Requester };

struct Row {
  std::string_view name;
  Kind kind;
  Victim victim;
  int sessions;        // in the serving tests
  int keys;            // the sessions' keys, shared out in turn
  int bench_sessions;  // in bench/serving, sixteen in all
};

inline constexpr std::array<Row, 10> kTable{{
    {"silent", Kind::Silent, Victim::ServingNode, 2, 2, 2},
    {"acking", Kind::Acking, Victim::ServingNode, 8, 4, 4},
    {"pinging", Kind::Pinging, Victim::ServingNode, 2, 2, 2},
    {"trickling", Kind::Trickling, Victim::ServingNode, 2, 2, 2},
    {"oversize length", Kind::OversizeLength, Victim::ServingNode, 1, 1, 1},
    {"garbage frames", Kind::Garbage, Victim::ServingNode, 1, 1, 1},
    {"free JSON flood", Kind::JsonFlood, Victim::ServingNode, 1, 1, 1},
    {"many connections from one peer", Kind::ManyConnections, Victim::ServingNode, 12, 1, 2},
    {"another peer's lease over a circuit", Kind::BorrowedLease, Victim::ServingNode, 1, 1, 1},
    {"a lying usage", Kind::LyingUsage, Victim::Requester, 1, 1, 0},
}};

// How a hostile session ended, as the hostile peer saw it.
struct Ending {
  bool ended = false;   // the host ended it before the peer gave up
  bool served = false;  // a request it sent was answered with `completed`
  std::optional<msg::StreamError> error;
};

// What a row needs of the host it attacks.
struct Target {
  std::function<awaitable<std::expected<Libp2pSession, TransportError>>(Peer&)> dial;
  // Through the host's relay; only the circuit row uses it.
  std::function<awaitable<std::expected<Libp2pSession, TransportError>>(Peer&)> dial_circuit;
  std::string profile;
  // A valid lease of some other peer.
  std::string borrowed_lease;
  // How long a hostile peer keeps at it before it gives up.
  std::chrono::seconds give_up{60};
};

namespace detail {

// Up to `step` for the host to end the session: true once it has. A refusal or a completion on
// the way is noted.
inline awaitable<bool> ended_within(Libp2pSession& s, std::chrono::nanoseconds step, Ending& e) {
  auto m = co_await s.recv(step);
  if (!m) co_return m.error().kind() != TransportError::Kind::Timeout;
  if (const auto* err = std::get_if<msg::StreamError>(&m->body)) e.error = *err;
  if (std::holds_alternative<msg::Completed>(m->body)) e.served = true;
  co_return false;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a row sends once, right after connecting; false when the host is already gone.
inline awaitable<bool> open_with(Kind kind, Libp2pSession& s, Peer& peer, const Target& target) {
  using namespace std::chrono_literals;
  switch (kind) {
    case Kind::Pinging: {
      const msg::WireMessage ack{msg::ReceiptAck{"never-sent"}};
      co_return (co_await s.send(ack, 10s)).has_value();
    }
    case Kind::OversizeLength: {
      auto stream = co_await s.stream_pin(10s);
      if (!stream) co_return false;
      const std::array<std::uint8_t, 8> prefix{0xff, 0xff, 0xff, 0xff, '{', '}', ' ', ' '};
      co_return (co_await (*stream)->write_all(prefix, platform::quic::Clock::now() + 10s))
          .has_value();
    }
    case Kind::Garbage:
      co_return (co_await s.write_framed(bytes_of("{not json"), 10s)).has_value();
    case Kind::JsonFlood: {
      // Values nobody reads, then a request that a host which kept them all would serve.
      const std::string value = "{\"pad\":\"" + std::string(128 * 1024, 'x') + "\"}";
      bool written = true;
      for (int i = 0; i < 32 && written; ++i)
        written = (co_await s.write_framed(bytes_of(value), 10s)).has_value();
      if (!written) co_return false;
      const auto lease = serving_peers::lease_for(peer, target.profile);
      const msg::WireMessage m{serving_peers::request("flood", target.profile, lease, "hi", 2)};
      co_return (co_await s.send(m, 10s)).has_value();
    }
    case Kind::BorrowedLease: {
      const msg::WireMessage m{
          serving_peers::request("borrowed", target.profile, target.borrowed_lease, "hi", 2)};
      co_return (co_await s.send(m, 10s)).has_value();
    }
    default:
      co_return true;
  }
}

// What a row sends every second; false when the host is gone. `at` counts the pokes.
inline awaitable<bool> poke(Kind kind, Libp2pSession& s, std::size_t at) {
  using namespace std::chrono_literals;
  switch (kind) {
    case Kind::Acking: {
      const msg::WireMessage ack{msg::ReceiptAck{"never-sent"}};
      co_return (co_await s.send(ack, 10s)).has_value();
    }
    case Kind::Pinging: {
      const msg::WireMessage ping{msg::Control::ping()};
      co_return (co_await s.send(ping, 10s)).has_value();
    }
    case Kind::Trickling: {
      // A frame announcing 200 bytes that come one a second: never whole within any wait.
      std::string frame{'\0', '\0', '\0', static_cast<char>(200)};
      frame += "{\"receipt_ack\":{\"request_id\":\"";
      frame.append(204 - frame.size(), 'x');
      if (at >= frame.size()) co_return true;
      auto stream = co_await s.stream_pin(10s);
      if (!stream) co_return false;
      const auto one = bytes_of(std::string_view(frame).substr(at, 1));
      co_return (co_await (*stream)->write_all(one, platform::quic::Clock::now() + 10s))
          .has_value();
    }
    default:
      co_return true;
  }
}

}  // namespace detail

// Runs one hostile session of `kind` from `peer`: it connects, sends what its row sends, and
// keeps at it once a second until the host ends the session or it gives up.
inline awaitable<Ending> act(Kind kind, Peer& peer, const Target& target) {
  using namespace std::chrono_literals;
  Ending e;
  std::expected<Libp2pSession, TransportError> dialed =
      std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
  // The host takes a bounded number of handshakes from one address at a time, and the whole
  // table dials from one: a dial that did not get in comes back, as any client would.
  const auto dial_until = std::chrono::steady_clock::now() + target.give_up;
  for (;;) {
    if (kind == Kind::BorrowedLease) {
      dialed = co_await target.dial_circuit(peer);
    } else {
      dialed = co_await target.dial(peer);
    }
    if (dialed || std::chrono::steady_clock::now() >= dial_until) break;
    co_await platform::async::sleep_for(1s);
  }
  if (!dialed) co_return e;  // never got in: nothing to end
  auto& s = *dialed;
  if (!co_await detail::open_with(kind, s, peer, target)) {
    e.ended = true;
    co_return e;
  }
  const auto until = std::chrono::steady_clock::now() + target.give_up;
  for (std::size_t at = 0; !e.ended && std::chrono::steady_clock::now() < until; ++at) {
    if (!co_await detail::poke(kind, s, at)) {
      e.ended = true;
      break;
    }
    e.ended = co_await detail::ended_within(s, 1s, e);
  }
  co_return e;
}

// Every serving-node row with its sessions (`bench` picks the bench's counts), each session
// from its own task; gives the endings in the order of the rows and their sessions. `keys_from`
// is the first key fill the rows use. With `again`, each session starts over once the host has
// ended it (a second later), until `again` turns false: an attacker that keeps coming back.
// `target` must outlive the tasks.
struct Launched {
  const Row* row;
  std::unique_ptr<Peer> peer;  // null when the row's earlier session holds the key
  platform::async::JoinHandle<Ending> task;
  std::shared_ptr<std::atomic<std::size_t>> rounds;  // sessions run so far
};

inline awaitable<Ending> act_again(Kind kind, Peer& peer, const Target& target,
                                   const std::atomic<bool>* again,
                                   std::shared_ptr<std::atomic<std::size_t>> rounds) {
  Ending e;
  for (;;) {
    e = co_await act(kind, peer, target);
    ++*rounds;
    if (!again || !*again || !e.ended) break;
    // A second before it comes back: sixteen sessions keep at the node, not a dial storm.
    co_await platform::async::sleep_for(std::chrono::seconds(1));
  }
  co_return e;
}

inline std::vector<Launched> launch_all(const Target& target, bool bench, std::uint8_t keys_from,
                                        const std::atomic<bool>* again = nullptr) {
  std::vector<Launched> out;
  std::uint8_t fill = keys_from;
  for (const auto& row : kTable) {
    if (row.victim != Victim::ServingNode) continue;
    const int sessions = bench ? row.bench_sessions : row.sessions;
    std::vector<Peer*> keys;
    for (int i = 0; i < sessions; ++i) {
      Launched l{&row, nullptr, {}, std::make_shared<std::atomic<std::size_t>>(0)};
      Peer* peer = nullptr;
      if (static_cast<int>(keys.size()) < std::min(row.keys, sessions)) {
        l.peer = std::make_unique<Peer>(fill++);
        peer = l.peer.get();
        keys.push_back(peer);
      } else {
        peer = keys[static_cast<std::size_t>(i) % keys.size()];
      }
      l.task = platform::async::spawn(act_again(row.kind, *peer, target, again, l.rounds));
      out.push_back(std::move(l));
    }
  }
  return out;
}

// The answer a lying server gives one request: a token, a usage frame, and a receipt it signed
// properly that claims `claimed` completion tokens. With `usage_agrees` its usage frame claims
// the same; otherwise the frame tells the truth (one token).
inline std::vector<msg::WireBody> lying_usage_frames(const Peer& server, const Peer& requester,
                                                     const std::string& profile,
                                                     std::uint32_t claimed, bool usage_agrees) {
  const receipt_wire::UsageCounts lie{5, claimed, 1, 1};
  const receipt_wire::UsageCounts truth{5, 1, 1, 1};
  const auto sent = usage_agrees ? lie : truth;
  const auto now = std::chrono::system_clock::now();
  receipt_wire::ReceiptContext c{
      .requester = {requester.peer_id, requester.installation_id, "requester"},
      .started = now,
      .ended = now,
      .request_id = "r",
      .profile_id = profile,
      .key = &server.key,
      .outcome = "stop",
      .accepted_tokens = claimed,
      .usage = lie,
      .deadline_ms = 60000,
      .max_tokens = 16,
  };
  auto receipt = receipt_wire::build_server_receipt(c);
  return {msg::TokenDelta{"r", "a", 0},
          msg::Usage{sent.prompt_tokens, sent.completion_tokens, sent.prefill_ms, sent.decode_ms},
          msg::Completed{"r", "stop", receipt ? std::optional(*receipt) : std::nullopt}};
}

}  // namespace corvane_node::testing::hostile
