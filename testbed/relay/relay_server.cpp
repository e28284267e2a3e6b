/*
 * Runs a circuit relay over QUIC on the loopback address, able to misbehave on request through its
 * fault options. The accept loop spawns a task per connection, and that one spawns a task per
 * stream, which negotiates a protocol and goes on to the ticket or the hop handler. An admitted
 * ticket marks the connection's Peer, a reservation ties a peer id to that Peer, and a connect
 * request looks the reservation up, opens a stream back to its holder and starts two pumps that
 * copy bytes between the two streams. The tasks share one State, whose lock guards the
 * reservations, peers, counts and task list. Stopping marks the State first, so that a task
 * spawned later is aborted at once.
 */
#include "testbed/relay/relay_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <map>
#include <mutex>

#include "corvane_eligibility/relay_ticket.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/multiaddr.hpp"
#include "corvane_transport/relay_client.hpp"
#include "corvane_transport/relay_texts.hpp"
#include "corvane_transport/relay_wire.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/quic/endpoint.hpp"

namespace testbed::relay {

namespace asio = boost::asio;
namespace wire = corvane_transport::relay_wire;
namespace mtexts = corvane_transport::relay_texts;
using boost::asio::awaitable;
using platform::quic::Clock;
using platform::quic::Connection;
using platform::quic::Stream;
using wire::Bytes;
using wire::HandshakeBuf;
using wire::HopMessage;
using wire::StopMessage;

namespace {

// Covers a stream's whole handshake, not each step. serve_stream sets the deadline once and hands
// it down, so negotiation, the request and, for a circuit, the exchange with the target all share
// these 30 seconds.
constexpr auto kHandshakeWait = std::chrono::seconds(30);
constexpr auto kConnectionHandshake = std::chrono::seconds(10);
// What a pump moves per read and write: each costs a wait, a copy into the far stream and a
// flush, so the larger, the fewer per byte relayed.
constexpr std::size_t kPipeChunk = 65536;
// After this many refused proposals serve_stream returns, which ends a dialer that keeps
// proposing.
constexpr int kMaxProposals = 8;

// Accepts decimal digits only, with nothing before or after them; empty text and values beyond 32
// bits give nullopt.
std::optional<std::uint32_t> parse_code(std::string_view v) {
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return code;
}

bool equals(const Bytes& bytes, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == text;
}

// Multistream-select ends a protocol name with a newline on the wire, so this form serves both to
// compare a proposal and to echo it.
std::string line(std::string_view protocol) {
  return std::string(protocol) + '\n';
}

std::uint64_t unix_now() {
  return corvane_transport::relay_client::unix_now();
}

void put_uvarint(Bytes& out, std::uint64_t v) {
  wire::put_uvarint(out, v);
}

}  // namespace

// Applies one fault, written as NAME or NAME=VALUE and split at the first '='. Calls add up, so
// several faults can be on at once, and repeating one with a value replaces that value.
std::expected<void, std::string> RelayFaults::apply_flag(std::string_view flag) {
  const auto eq = flag.find('=');
  const auto name = flag.substr(0, eq);
  const auto value = eq == std::string_view::npos ? std::string_view() : flag.substr(eq + 1);
  // Shared by the two refusal faults. Without a value the text is empty and parse_code rejects it,
  // so "refuse-tickets" alone is an error.
  const auto code = [&]() -> std::expected<std::uint32_t, std::string> {
    auto c = parse_code(value);
    if (!c || *c > wire::kMaxStatusCode) {
      return std::unexpected(fmt::format("{}: not a status code: {}", name, value));
    }
    return *c;
  };
  if (name == "refuse-tickets") {
    auto c = code();
    if (!c) return std::unexpected(c.error());
    refuse_tickets = *c;
  } else if (name == "refuse-reservations") {
    auto c = code();
    if (!c) return std::unexpected(c.error());
    refuse_reservations = *c;
  } else if (name == "drop-after") {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
      return std::unexpected(fmt::format("drop-after: not a byte count: {}", value));
    }
    // Zero is accepted and differs from leaving the fault out: the pump then forwards nothing and
    // cuts the circuit at the first data.
    drop_after = n;
  } else if (flag == "no-ticket-protocol") {
    // The faults without a value are matched against the whole flag, not the name, so "stall=1" is
    // reported as unknown.
    no_ticket_protocol = true;
  } else if (flag == "malformed-status") {
    malformed_status = true;
  } else if (flag == "expired-reservation") {
    expired_reservation = true;
  } else if (flag == "stall") {
    stall = true;
  } else if (flag == "wrong-key") {
    wrong_key = true;
  } else {
    return std::unexpected(fmt::format("unknown relay fault: {}", flag));
  }
  return {};
}

// Writes the binary form of a multiaddr: for each component its protocol code as a varint, then
// its value. /udp/4001 becomes 91 02 (0x0111 as a varint) followed by 0f a1, the port with its
// high byte first.
std::expected<std::vector<std::uint8_t>, std::string> multiaddr_bytes(std::string_view text) {
  auto addr = corvane_transport::multiaddr::parse(text);
  if (!addr) return std::unexpected(addr.error().to_string());
  Bytes out;
  for (const auto& c : addr->components) {
    boost::system::error_code ec;
    if (c.protocol == "ip4") {
      put_uvarint(out, 0x04);
      const auto b = asio::ip::make_address_v4(c.value, ec).to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else if (c.protocol == "ip6") {
      put_uvarint(out, 0x29);
      const auto b = asio::ip::make_address_v6(c.value, ec).to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else if (c.protocol == "udp") {
      put_uvarint(out, 0x0111);
      const auto port = static_cast<std::uint16_t>(std::stoul(c.value));
      out.push_back(static_cast<std::uint8_t>(port >> 8));
      out.push_back(static_cast<std::uint8_t>(port));
    } else if (c.protocol == "quic-v1") {
      put_uvarint(out, 0x01cc);
    } else if (c.protocol == "p2p") {
      put_uvarint(out, 0x01a5);
      const auto id = corvane_transport::multiaddr::peer_id_bytes(c.value);
      if (!id) return std::unexpected("p2p: not a peer id");
      // A peer id varies in length, so it is preceded by its size. The addresses and the port have
      // fixed sizes and need none, and quic-v1 has no value at all.
      put_uvarint(out, id->size());
      out.insert(out.end(), id->begin(), id->end());
    } else {
      return std::unexpected(fmt::format("no byte form here for /{}", c.protocol));
    }
    // ec is set only by the two address branches. Whatever a failed one appended is dropped
    // together with out.
    if (ec) return std::unexpected(ec.message());
  }
  return out;
}

// One connection to the relay, with what its peer was admitted for.
struct Peer {
  explicit Peer(Connection c) : connection(std::move(c)) {}
  // Numbers the connection, not the node: two connections from one node share a peer_id but have
  // different ids.
  std::uint64_t id = 0;
  Connection connection;
  std::string peer_id;
  std::optional<std::int64_t> admitted_until;  // unix seconds; under the state lock
};

// What the server handle and its tasks share. The fields that start() fills in before the first
// spawn are read without the lock afterwards, so they must not change once tasks run.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  struct Reservation {
    std::shared_ptr<Peer> peer;
    // Unix seconds. The reservation counts as live while this is greater than the current time, so
    // one expiring in the current second is already over.
    std::uint64_t expire = 0;
  };

  asio::any_io_executor executor;
  RelayOptions options;
  std::string peer_id;  // what the address names
  std::string address;
  Bytes address_bytes;
  // Stays empty when no hub key was given, and check_ticket then denies every ticket.
  std::optional<platform::crypto::Ed25519VerifyingKey> hub;
  std::optional<platform::quic::Endpoint> endpoint;
  std::uint16_t port = 0;

  mutable std::mutex lock;  // held for short updates only
  // Keyed by peer id, so a node has at most one reservation, tied to the connection that made it
  // last.
  std::map<std::string, Reservation> reservations;
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
  // Handles for stop() to abort. Each spawn removes the finished ones, which keeps the list from
  // growing with every stream served.
  std::vector<platform::async::AbortHandle> tasks;
  RelayCounts counts;
  std::uint64_t next_peer = 1;
  bool stopped = false;

  State(asio::any_io_executor ex, RelayOptions o)
      : executor(std::move(ex)), options(std::move(o)) {}

  // The tasks are member coroutines holding only `this`; each runs inside a frame that keeps
  // the state alive, since an aborted task can still start after the server is gone.
  void spawn(awaitable<void> task) {
    // The state and the task are passed as parameters because a coroutine keeps those in its own
    // frame. Captures would live in the temporary lambda and be gone before the task runs.
    auto handle = platform::async::spawn_on(
        asio::make_strand(executor),
        [](std::shared_ptr<State> self, awaitable<void> t) -> awaitable<void> {
          (void)self;
          co_await std::move(t);
        }(shared_from_this(), std::move(task)));
    // stop() sets stopped and takes the list under this same lock. Either the handle is in the
    // list by then, or the flag is seen here and the task is aborted, so none slips between the
    // two.
    std::lock_guard guard(lock);
    if (stopped) {
      handle.abort();
      return;
    }
    std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });
    tasks.push_back(handle.abort_handle());
  }

  awaitable<void> accept_loop();
  awaitable<void> serve_connection(platform::quic::Incoming incoming);
  awaitable<void> serve_stream(std::shared_ptr<Peer> peer, Stream stream);
  awaitable<void> serve_ticket(std::shared_ptr<Peer> peer, HandshakeBuf buf, Clock::time_point d);
  awaitable<void> serve_hop(std::shared_ptr<Peer> peer, HandshakeBuf buf, Clock::time_point d);
  awaitable<void> connect(std::shared_ptr<Peer> peer, HandshakeBuf buf, Clock::time_point d,
                          const Bytes& dst);

  std::uint32_t check_ticket(const Peer& peer, std::string_view ticket, std::int64_t& until) const;
  // Zero means no limit, and then nothing is announced to either side.
  std::optional<wire::CircuitLimits> circuit_limit() const {
    if (options.max_circuit_bytes == 0) return std::nullopt;
    return wire::CircuitLimits{std::nullopt, options.max_circuit_bytes};
  }
};

namespace {

// Sends one framed message and ends our side of the stream. The results are ignored because the
// exchange is over either way and a peer that has gone needs no answer.
awaitable<void> reply(HandshakeBuf& buf, Clock::time_point deadline, Bytes message) {
  const auto framed = wire::proto_frame(message);
  (void)co_await buf.write_all(deadline, framed);
  (void)buf.finish_write();
}

Bytes hop_status(std::uint32_t code, bool malformed,
                 std::optional<wire::ReservationTerms> reservation = std::nullopt,
                 std::optional<wire::CircuitLimits> limit = std::nullopt) {
  if (malformed) return Bytes{0x08, 0x02};  // a STATUS without its code
  return HopMessage{HopMessage::Status{code, std::move(reservation), std::move(limit)}}.encode();
}

// One circuit's two pumps; cutting it ends both, dropping the streams.
struct Circuit {
  // Keeps the state alive until the circuit is gone, as the destructor still needs its lock and
  // counts.
  std::shared_ptr<RelayServer::State> state;
  Stream dialer;
  Stream target;
  std::mutex lock;
  std::vector<platform::async::AbortHandle> pumps;
  // Remembers a cut that comes before both pumps are registered, see add_pump().
  bool cut_requested = false;
  // Bytes claimed by both directions together, counted only under the drop-after fault. Atomic
  // because the pumps run on separate strands.
  std::atomic<std::uint64_t> total{0};

  Circuit(std::shared_ptr<RelayServer::State> st, Stream d, Stream t)
      : state(std::move(st)), dialer(std::move(d)), target(std::move(t)) {}
  // Gives back the slot that connect() took. It takes the state lock, which is not recursive, so
  // the last reference to a circuit must never be dropped while that lock is held.
  ~Circuit() {
    std::lock_guard guard(state->lock);
    --state->counts.circuits_open;
  }
  void cut() {
    std::vector<platform::async::AbortHandle> handles;
    {
      std::lock_guard guard(lock);
      cut_requested = true;
      // Copied so that the aborts run without the lock. The list may include the calling pump
      // itself, which is why the pumps return right after cutting.
      handles = pumps;
    }
    for (auto& h : handles) h.abort();
  }
  // The first pump starts before the second exists and may already have cut the circuit. The late
  // handle is then aborted here; otherwise the second pump would go on alone.
  void add_pump(platform::async::AbortHandle h) {
    bool cut_now = false;
    {
      std::lock_guard guard(lock);
      pumps.push_back(h);
      cut_now = cut_requested;
    }
    if (cut_now) h.abort();
  }
};

// Copies one direction, the handshake's leftover bytes first. Writes wait while the far
// stream's send buffer is full, so a slow reader slows the sender.
awaitable<void> pump(std::shared_ptr<Circuit> c, bool from_dialer, Bytes leftover) {
  Stream& from = from_dialer ? c->dialer : c->target;
  Stream& to = from_dialer ? c->target : c->dialer;
  const auto& o = c->state->options;
  // Bytes forwarded in this direction only, as max_circuit_bytes applies to each direction
  // separately.
  std::uint64_t sent = 0;
  std::array<std::uint8_t, kPipeChunk> chunk{};
  // Forwards what the limits allow; false once the circuit must end.
  auto forward = [&](std::span<const std::uint8_t> data) -> awaitable<bool> {
    std::size_t allowed = data.size();
    if (o.max_circuit_bytes) {
      // Can't wrap below zero, since sent never passes the limit. With a limit of 100 and 90 sent,
      // a chunk of 30 is cut to 10; those are written, and the circuit then ends because 10 is
      // less than 30.
      allowed =
          static_cast<std::size_t>(std::min<std::uint64_t>(allowed, o.max_circuit_bytes - sent));
    }
    if (o.faults.drop_after) {
      // Claims the bytes in one atomic step, so the two pumps can't both spend the same budget.
      // With drop-after=100 and 80 already claimed, a chunk of 50 gets 20 and the total goes to
      // 130.
      const auto before = c->total.fetch_add(allowed);
      const auto budget = *o.faults.drop_after > before ? *o.faults.drop_after - before : 0;
      allowed = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, budget));
    }
    if (allowed > 0) {
      auto w = co_await to.write_all(data.first(allowed), Clock::time_point::max());
      if (!w) co_return false;
      sent += allowed;
    }
    if (allowed < data.size()) co_return false;
    // Ends the circuit as soon as the limit is met exactly, rather than at the next chunk.
    if (o.max_circuit_bytes && sent >= o.max_circuit_bytes) co_return false;
    if (o.faults.drop_after && c->total.load() >= *o.faults.drop_after) co_return false;
    co_return true;
  };
  // The peer may send data right behind its handshake message, and HandshakeBuf has then read it
  // already. It must go out before anything new from the stream to keep the order.
  if (!leftover.empty() && !co_await forward(leftover)) {
    c->cut();
    co_return;
  }
  for (;;) {
    // Has no deadline, so an idle circuit stays open until a side ends it, a limit is reached or
    // the pump is aborted.
    auto n = co_await from.read_some(chunk, Clock::time_point::max());
    if (!n) {
      c->cut();
      co_return;
    }
    // The sender has finished its side. Only this direction is closed, without a cut, so the other
    // pump can still carry the answer back.
    if (*n == 0) {
      (void)to.finish();
      co_return;
    }
    if (!co_await forward(std::span(chunk).first(*n))) {
      c->cut();
      co_return;
    }
  }
}

}  // namespace

// Returns kOk only when the signature, the expiry and the peer all match, and writes until only
// then. Failures give the same code, so the client isn't told which test it failed.
std::uint32_t RelayServer::State::check_ticket(const Peer& peer, std::string_view text,
                                               std::int64_t& until) const {
  using corvane_eligibility::relay_ticket::RelayAdmissionTicket;
  auto ticket = RelayAdmissionTicket::from_wire(text);
  if (!ticket || !hub) return wire::kPermissionDenied;
  // The hub signs the ticket's canonical bytes, so the signature is checked against those and not
  // against the text that arrived.
  auto signed_bytes = ticket->canonical_bytes();
  if (!signed_bytes || !hub->verify(*signed_bytes, ticket->signature_bytes)) {
    return wire::kPermissionDenied;
  }
  auto expires = platform::codec::parse_rfc3339(ticket->expires_at);
  // A ticket that expires in the current second is already refused.
  if (!expires || expires->unix_seconds <= static_cast<std::int64_t>(unix_now())) {
    return wire::kPermissionDenied;
  }
  // The ticket admits the peer it names, and only over that peer's own connection.
  if (corvane_transport::multiaddr::peer_id_bytes(ticket->peer_id) !=
      corvane_transport::multiaddr::peer_id_bytes(peer.peer_id)) {
    return wire::kPermissionDenied;
  }
  until = expires->unix_seconds;
  return wire::kOk;
}

// Each connection gets its own task, so a slow handshake doesn't keep the next one waiting. The
// loop ends when the endpoint has no more to give.
awaitable<void> RelayServer::State::accept_loop() {
  for (;;) {
    auto incoming = co_await endpoint->next_incoming(Clock::time_point::max());
    if (!incoming) co_return;
    spawn(serve_connection(std::move(*incoming)));
  }
}

awaitable<void> RelayServer::State::serve_connection(platform::quic::Incoming incoming) {
  auto self = shared_from_this();
  auto conn = co_await incoming.handshake(Clock::now() + kConnectionHandshake);
  if (!conn) co_return;
  auto peer = std::make_shared<Peer>(*conn);
  // The id comes from the key of the connection itself, not from anything the peer says later.
  // Tickets and reservations are both checked or stored against it.
  peer->peer_id = corvane_identity::installation::peer_id_for(conn->peer_key());
  {
    std::lock_guard guard(lock);
    peer->id = next_peer++;
    peers[peer->id] = peer;
  }
  for (;;) {
    auto stream = co_await conn->accept_stream(Clock::time_point::max());
    if (!stream) break;
    spawn(self->serve_stream(peer, std::move(*stream)));
  }
  std::lock_guard guard(lock);
  peers.erase(peer->id);
  // Compares the connection, not the peer id. If a node reconnects and reserves again before its
  // old connection ends, the entry already points to the new Peer and has to survive this cleanup.
  std::erase_if(reservations, [&](const auto& r) { return r.second.peer == peer; });
}

awaitable<void> RelayServer::State::serve_stream(std::shared_ptr<Peer> peer, Stream stream) {
  auto self = shared_from_this();
  if (options.faults.stall) {
    // Takes everything and answers nothing, until the peer gives up.
    std::array<std::uint8_t, 2048> sink{};
    for (;;) {
      auto n = co_await stream.read_some(sink, Clock::time_point::max());
      if (!n || *n == 0) break;
    }
    // The stream belongs to this frame, so sleeping here keeps it open and unanswered after the
    // peer has finished sending. Stopping the server aborts the wait.
    co_await platform::async::sleep_for(std::chrono::hours(24));
    co_return;
  }
  // Fixed once for the whole stream; the handlers below receive the same point in time, not a
  // fresh allowance.
  const auto deadline = Clock::now() + kHandshakeWait;
  HandshakeBuf buf(std::move(stream));
  auto header = co_await buf.read_frame(deadline, wire::kMaxMssFrame);
  if (!header || !equals(*header, mtexts::kMultistream)) co_return;
  const auto header_echo = wire::mss_frame(mtexts::kMultistream);
  auto echoed = co_await buf.write_all(deadline, header_echo);
  if (!echoed) co_return;
  // A refused proposal is answered with "na" and the dialer may try another name on the same
  // stream. The first accepted one ends the loop.
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = co_await buf.read_frame(deadline, wire::kMaxMssFrame);
    if (!proposal) co_return;
    // With the no-ticket-protocol fault the ticket name is refused like an unknown one.
    const bool hop = equals(*proposal, line(mtexts::kHop));
    const bool ticket =
        equals(*proposal, line(mtexts::kTicket)) && !options.faults.no_ticket_protocol;
    if (hop || ticket) {
      const auto echo = wire::mss_frame(line(hop ? mtexts::kHop : mtexts::kTicket));
      auto echoed_proposal = co_await buf.write_all(deadline, echo);
      if (!echoed_proposal) co_return;
      if (hop) {
        // The buffer moves along with the stream because it may already hold the start of the
        // request, sent together with the proposal.
        co_await serve_hop(peer, std::move(buf), deadline);
      } else {
        co_await serve_ticket(peer, std::move(buf), deadline);
      }
      co_return;
    }
    const auto refusal = wire::mss_frame(mtexts::kNa);
    auto refused = co_await buf.write_all(deadline, refusal);
    if (!refused) co_return;
  }
}

// Reads one ticket message, checks it and answers with a status. The admission is stored on the
// Peer, so it holds for this connection only and a node that reconnects has to present its ticket
// again.
awaitable<void> RelayServer::State::serve_ticket(std::shared_ptr<Peer> peer, HandshakeBuf buf,
                                                 Clock::time_point deadline) {
  auto frame = co_await buf.read_frame(deadline, wire::kMaxProtoFrame);
  if (!frame) co_return;
  auto fields = wire::parse_fields(*frame);
  std::optional<std::string> ticket;
  bool present = false;
  if (fields) {
    for (const auto& [n, v] : *fields) {
      // Field 1 is the message type and must be 0, field 2 is the ticket text. Where a field is
      // repeated the last one counts, and without either of the two the code stays
      // kMalformedMessage.
      if (n == 1 && v.varint()) present = *v.varint() == 0;
      if (n == 2 && v.bytes()) ticket = std::string(v.bytes()->begin(), v.bytes()->end());
    }
  }
  std::uint32_t code = wire::kMalformedMessage;
  std::int64_t until = 0;
  {
    std::lock_guard guard(lock);
    ++counts.tickets_presented;
  }
  if (present && ticket) code = check_ticket(*peer, *ticket, until);
  // Overrides the outcome of the check, so even a valid ticket can be refused.
  if (options.faults.refuse_tickets) code = *options.faults.refuse_tickets;
  if (code == wire::kOk) {
    std::lock_guard guard(lock);
    ++counts.tickets_admitted;
    peer->admitted_until = until;
  }
  // Field 1 with type 1, then field 3 with the code as a varint: code 200 gives 08 01 18 c8 01.
  // The malformed-status fault leaves out field 3.
  Bytes status{0x08, 0x01};
  if (!options.faults.malformed_status) {
    status.push_back(0x18);
    wire::put_uvarint(status, code);
  }
  co_await reply(buf, deadline, status);
}

// Handles one hop request: a connect goes on to connect(), a reserve is decided here, and other
// messages are answered as unexpected.
awaitable<void> RelayServer::State::serve_hop(std::shared_ptr<Peer> peer, HandshakeBuf buf,
                                              Clock::time_point deadline) {
  const bool malformed = options.faults.malformed_status;
  auto frame = co_await buf.read_frame(deadline, wire::kMaxProtoFrame);
  if (!frame) co_return;
  auto message = HopMessage::decode(*frame);
  if (!message) {
    co_await reply(buf, deadline, hop_status(wire::kMalformedMessage, malformed));
    co_return;
  }
  if (const auto* c = std::get_if<HopMessage::Connect>(&message->value)) {
    const auto dst = c->dst;
    co_await connect(peer, std::move(buf), deadline, dst);
    co_return;
  }
  if (!std::holds_alternative<HopMessage::Reserve>(message->value)) {
    co_await reply(buf, deadline, hop_status(wire::kUnexpectedMessage, malformed));
    co_return;
  }
  std::uint32_t code = wire::kOk;
  std::uint64_t expire = 0;
  {
    std::lock_guard guard(lock);
    const auto now = unix_now();
    // Expired entries go first so that they don't count against max_reservations below.
    std::erase_if(reservations, [&](const auto& r) { return r.second.expire <= now; });
    const bool admitted =
        peer->admitted_until && *peer->admitted_until > static_cast<std::int64_t>(now);
    // The tests run in this order, and the first that applies gives the code: a peer without
    // admission is denied before the refusal fault or the table size is looked at.
    if (options.require_ticket && !admitted) {
      code = wire::kPermissionDenied;
    } else if (options.faults.refuse_reservations) {
      code = *options.faults.refuse_reservations;
    } else if (reservations.size() >= options.max_reservations &&
               !reservations.contains(peer->peer_id)) {
      code = wire::kResourceLimitExceeded;
    }
    if (code != wire::kOk) ++counts.reservations_refused;
    if (code == wire::kOk) {
      // Under the fault the expiry is the current time, so the grant is reported as successful but
      // connect() already treats it as expired.
      expire = options.faults.expired_reservation
                   ? now
                   : now + static_cast<std::uint64_t>(options.reservation_ttl.count());
      // Replaces an older entry of the same peer, so circuits are from now on offered over this
      // connection.
      reservations[peer->peer_id] = Reservation{peer, expire};
      ++counts.reservations_granted;
    }
  }
  std::optional<wire::ReservationTerms> terms;
  if (code == wire::kOk) terms = wire::ReservationTerms{expire, {address_bytes}};
  co_await reply(buf, deadline, hop_status(code, malformed, std::move(terms), circuit_limit()));
}

// Opens a circuit to the peer that dst names. It takes a slot, asks the target over its own
// connection, and tells the dialer it worked only after the target has accepted.
awaitable<void> RelayServer::State::connect(std::shared_ptr<Peer> peer, HandshakeBuf buf,
                                            Clock::time_point deadline, const Bytes& dst) {
  const bool malformed = options.faults.malformed_status;
  auto target_id = corvane_transport::multiaddr::peer_id_from_bytes(dst);
  if (!target_id) {
    co_await reply(buf, deadline, hop_status(wire::kMalformedMessage, malformed));
    co_return;
  }
  std::shared_ptr<Peer> target;
  std::uint32_t code = wire::kOk;
  {
    std::lock_guard guard(lock);
    const auto r = reservations.find(*target_id);
    // Expired entries are removed only when someone reserves, so one may still be in the map and
    // has to be tested here.
    if (r == reservations.end() || r->second.expire <= unix_now()) {
      code = wire::kNoReservation;
    } else if (counts.circuits_open >= options.max_circuits) {
      code = wire::kResourceLimitExceeded;
    } else {
      // The shared pointer keeps the target's Peer alive after the lock is released, even if its
      // reservation is replaced or removed meanwhile.
      target = r->second.peer;
      ++counts.circuits_open;  // held from here; the circuit (or the failure below) gives it back
    }
  }
  if (code != wire::kOk) {
    co_await reply(buf, deadline, hop_status(code, malformed));
    co_return;
  }
  // For failures before the Circuit exists. Once it does, its destructor returns the slot, and
  // calling this as well would count down twice.
  auto release = [&] {
    std::lock_guard guard(lock);
    --counts.circuits_open;
  };

  // STOP towards the reserved peer, on its own connection to us.
  auto opened = co_await target->connection.open_stream(deadline);
  std::optional<HandshakeBuf> stop;
  bool agreed = false;
  if (opened) {
    stop.emplace(std::move(*opened));
    auto m = co_await corvane_transport::relay_client::mss_dial(*stop, deadline, mtexts::kStop);
    // Both levels are tested: the dial must have returned a result, and that result must be empty,
    // for the negotiation to count as agreed.
    if (m && !*m) {
      const auto src = corvane_transport::multiaddr::peer_id_bytes(peer->peer_id).value_or(Bytes{});
      const auto request =
          wire::proto_frame(StopMessage{StopMessage::Connect{src, circuit_limit()}}.encode());
      if (co_await stop->write_all(deadline, request)) {
        auto answer = co_await stop->read_frame(deadline, wire::kMaxProtoFrame);
        if (answer) {
          auto decoded = StopMessage::decode(*answer);
          const auto* status =
              decoded ? std::get_if<StopMessage::Status>(&decoded->value) : nullptr;
          agreed = status && status->code == wire::kOk;
        }
      }
    }
  }
  // A failed stream, a failed negotiation, an unreadable answer and a refusal by the target all
  // end here with one code for the dialer.
  if (!agreed) {
    release();
    co_await reply(buf, deadline, hop_status(wire::kConnectionFailed, malformed));
    co_return;
  }
  const auto ok =
      wire::proto_frame(hop_status(wire::kOk, malformed, std::nullopt, circuit_limit()));
  // If the dialer has gone by now, the slot is given back and the stream to the target is dropped
  // with this frame.
  if (!co_await buf.write_all(deadline, ok)) {
    release();
    co_return;
  }
  {
    std::lock_guard guard(lock);
    // A running total that is never reduced, unlike circuits_open, which counts those in progress.
    ++counts.circuits_opened;
  }
  // Splits each buffer into its stream and the bytes read beyond the handshake, which the pump for
  // that direction sends first.
  auto [dialer_stream, dialer_rest] = std::move(buf).into_parts();
  auto [target_stream, target_rest] = std::move(*stop).into_parts();
  auto circuit = std::make_shared<Circuit>(shared_from_this(), std::move(dialer_stream),
                                           std::move(target_stream));
  // Each pump has its own strand, so the two directions can run at the same time and a blocked
  // write in one doesn't hold up the other.
  auto a = platform::async::spawn_on(asio::make_strand(executor),
                                     pump(circuit, true, std::move(dialer_rest)));
  circuit->add_pump(a.abort_handle());
  auto b = platform::async::spawn_on(asio::make_strand(executor),
                                     pump(circuit, false, std::move(target_rest)));
  circuit->add_pump(b.abort_handle());
  std::lock_guard guard(lock);
  tasks.push_back(a.abort_handle());
  tasks.push_back(b.abort_handle());
}

// Builds the whole state before anything runs, and returns a message naming the step that failed.
std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::start(
    asio::any_io_executor executor, RelayOptions options) {
  auto st = std::make_shared<State>(executor, options);
  auto seed = options.seed;
  if (seed == std::array<std::uint8_t, 32>{}) seed = platform::codec::random_array<32>();
  const auto key = platform::crypto::Ed25519SigningKey::from_seed(seed);
  // With the wrong-key fault the TLS handshake proves another key than the address names.
  const auto tls_key =
      options.faults.wrong_key
          ? platform::crypto::Ed25519SigningKey::from_seed(platform::codec::random_array<32>())
          : key;
  st->peer_id = corvane_identity::installation::peer_id_for(key.public_key());
  if (options.hub_key) {
    auto hub = platform::crypto::Ed25519VerifyingKey::from_bytes(*options.hub_key);
    if (!hub) return std::unexpected("hub key: " + hub.error().to_string());
    st->hub = *hub;
  }
  auto cert = platform::quic::Libp2pCertificate::generate(tls_key);
  if (!cert) return std::unexpected("relay certificate: " + cert.error().detail());
  const platform::quic::udp::endpoint local(asio::ip::make_address("127.0.0.1"), options.port);
  auto endpoint = platform::quic::Endpoint::bind(
      executor, local, *cert, true, corvane_transport::libp2p_backend::quic_settings());
  if (!endpoint) return std::unexpected("relay listen: " + endpoint.error().detail());
  // Read back from the endpoint, since asking for port 0 lets the system choose one and the
  // address must name the real port.
  st->port = endpoint->local_endpoint().port();
  st->endpoint.emplace(std::move(*endpoint));
  st->address = fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", st->port, st->peer_id);
  // The same address in binary, made once here because each granted reservation carries it.
  auto bytes = multiaddr_bytes(st->address);
  if (!bytes) return std::unexpected("relay address: " + bytes.error());
  st->address_bytes = std::move(*bytes);
  // Comes last because the tasks read the endpoint, the hub key and the address without the lock.
  st->spawn(st->accept_loop());
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(st)));
}

RelayServer::~RelayServer() {
  stop();
}

std::string RelayServer::multiaddr() const {
  return state_->address;
}
std::string RelayServer::peer_id() const {
  return state_->peer_id;
}
std::uint16_t RelayServer::port() const {
  return state_->port;
}

// Reservations are counted against the clock, not by the size of the map, which keeps expired
// entries until the next reserve request.
RelayCounts RelayServer::counts() const {
  std::lock_guard guard(state_->lock);
  auto c = state_->counts;
  const auto now = unix_now();
  c.reservations_active = static_cast<std::uint64_t>(
      std::count_if(state_->reservations.begin(), state_->reservations.end(),
                    [&](const auto& r) { return r.second.expire > now; }));
  return c;
}

// May be called more than once: the destructor calls it too, and later calls return at the flag.
void RelayServer::stop() {
  std::vector<platform::async::AbortHandle> tasks;
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
  {
    std::lock_guard guard(state_->lock);
    if (state_->stopped) return;
    state_->stopped = true;
    // The lists are taken out under the lock but worked through after it is released. Tasks that
    // end take the same lock, in serve_connection and in the Circuit destructor, and would
    // deadlock if they ended inside these calls.
    tasks.swap(state_->tasks);
    peers.swap(state_->peers);
    state_->reservations.clear();
  }
  // Connections are closed before the tasks are aborted, so the peers are disconnected without
  // waiting for any task to finish.
  for (auto& [id, p] : peers) p->connection.close();
  for (auto& t : tasks) t.abort();
}

}  // namespace testbed::relay
