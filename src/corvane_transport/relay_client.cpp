/*
 * Reaches peers through a relay over QUIC, both as the side that waits for circuits and as the
 * side that opens them. Either way the relay is dialled, its identity is compared with the
 * address, and an admission ticket is presented if there is one. reserve then obtains a
 * reservation and starts a background task that accepts incoming streams and renews before expiry,
 * passing finished sessions through a channel to accept. dial_circuit instead asks for a
 * connection to a target and returns the raw stream. The holder and the background task share a
 * mutex-guarded StateBox holding terms, limits and the alive flag.
 */
#include "corvane_transport/relay_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "corvane_eligibility/relay_ticket.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_transport/relay_texts.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_transport::relay_client {

namespace asio = boost::asio;
namespace texts = relay_texts;
using platform::quic::Clock;
using platform::quic::Connection;
using platform::quic::QuicErrorKind;
using platform::quic::Stream;
using relay_wire::HopMessage;
using relay_wire::kMaxMssFrame;
using relay_wire::kMaxProtoFrame;
using relay_wire::StopMessage;

namespace {

// Turns a relative wait into a fixed point in time, so several awaited steps given the same result
// share one time budget instead of each starting a new one.
Deadline after(Duration d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compares the full contents including any line ending, which is why protocol names are passed
// through line() first: multistream-select messages end in a newline.
bool equals(const Bytes& bytes, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == text;
}

std::string line(std::string_view protocol) {
  return std::string(protocol) + '\n';
}

struct ReservationState {
  CircuitLimits limits;
  ReservationTerms terms;
  bool alive = true;
};

// Shared by the reservation's holder and its renewal task.
struct StateBox {
  mutable std::mutex lock;  // the reservation state lock: a few instructions, never a wait
  ReservationState state;
  // The STOP handshakes, which run to their own end after the renewal task ended; they go when
  // the reservation is dropped, and their sessions with the channel's receiving end anyway.
  platform::async::TaskSet stops;

  // The flag goes one way. A renewal replaces terms and limits but does not set alive back to
  // true, so calling this more than once is harmless.
  void end() {
    std::lock_guard guard(lock);
    state.alive = false;
  }
};

// A box whose STOP handshake failing (other than by being aborted) ends the reservation, so the
// holder reserves anew.
std::shared_ptr<StateBox> make_state_box() {
  auto box = std::make_shared<StateBox>();
  // The callback is stored inside the box's own task set, so it holds the box weakly. A shared
  // pointer here would make the box own itself and it would never be freed.
  box->stops = platform::async::TaskSet(
      [weak = std::weak_ptr<StateBox>(box)](std::string_view, const platform::async::JoinError&) {
        if (auto held = weak.lock()) held->end();
      });
  return box;
}

using Inbound = platform::async::Sender<Libp2pSession>;

}  // namespace

// State behind the movable reservation object. The renewal task holds the box but not this struct,
// so dropping the last holder runs the destructor even while the task is still going.
struct RelayReservation::Shared {
  std::shared_ptr<StateBox> box;
  // Optional because the struct is created empty and reserve puts the receiver in afterwards.
  std::optional<platform::async::Receiver<Libp2pSession>> inbound;
  platform::async::JoinHandle<void> driver;

  // Without the abort the renewal task would keep renewing a reservation that nobody holds. The
  // handle is tested first because it is empty until reserve has started the task.
  ~Shared() {
    if (driver.valid()) driver.abort();
  }
};

TransportError relay_err(std::string_view context, std::string_view detail) {
  return error::invalid_data(context, detail);
}

// A system clock set before 1970 would give a negative count, which would turn into a huge
// unsigned time and make every expiry look past; it is clamped to 0.
std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Waits about three quarters of the remaining lifetime, which leaves the last quarter for the
// renewal itself. Dividing first rules out overflow but rounds down: 3600 gives 2700, 7 gives 3,
// and 3 gives 0, which is raised to 1. The minimum of one second keeps the renewal loop from
// spinning when the term has already run out.
std::uint64_t renewal_sleep_secs(std::uint64_t left) {
  return std::max<std::uint64_t>(1, left / 4 * 3);
}

// Takes the first p2p component, which in an address that continues past the relay is the relay's
// own id.
std::expected<std::string, TransportError> peer_id_suffix(const multiaddr::Multiaddr& addr) {
  for (const auto& c : addr.components) {
    if (c.protocol == "p2p") return c.value;
  }
  return std::unexpected(relay_err(texts::kAddress, texts::kNeedsP2p));
}

// ---------------------------------------------------------------------------------------------
// Relay leg and streams

awaitable<std::expected<Connection, TransportError>> dial_relay_leg(
    const platform::crypto::Ed25519SigningKey& key, const multiaddr::Multiaddr& relay,
    Deadline deadline, asio::any_io_executor executor) {
  auto expected_id = peer_id_suffix(relay);
  if (!expected_id) co_return std::unexpected(expected_id.error());
  // /ip4|ip6/<ip>/udp/<port>/quic-v1/p2p/<id>: the one form a QUIC dial takes.
  const auto& c = relay.components;
  // The size is tested first, so the indexing that follows stays in range. DNS names are refused
  // here because nothing in this path resolves them.
  const bool shape = c.size() == 4 && (c[0].protocol == "ip4" || c[0].protocol == "ip6") &&
                     c[1].protocol == "udp" && c[2].protocol == "quic-v1" && c[3].protocol == "p2p";
  const auto unsupported = [&] {
    return relay_err(texts::kDial, fmt::format(texts::kNotSupported, relay.to_string()));
  };
  if (!shape) co_return std::unexpected(unsupported());
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(c[0].value, ec);
  if (ec) co_return std::unexpected(unsupported());
  // Relies on the port being the checked decimal text that multiaddr::parse stores. std::stoul
  // throws on text that is not a number, and the cast would cut off a value above 65535.
  const platform::quic::udp::endpoint remote(ip,
                                             static_cast<std::uint16_t>(std::stoul(c[1].value)));

  auto cert = platform::quic::Libp2pCertificate::generate(key);
  if (!cert) co_return std::unexpected(relay_err(texts::kDial, cert.error().detail()));
  // The local socket has to be of the same address family as the remote one; port 0 lets the
  // system choose a free port.
  const platform::quic::udp::endpoint local(
      ip.is_v6() ? platform::quic::udp::v6() : platform::quic::udp::v4(), 0);
  auto endpoint = platform::quic::Endpoint::bind(executor, local, *cert, false,
                                                 libp2p_backend::quic_settings());
  if (!endpoint) co_return std::unexpected(relay_err(texts::kDial, endpoint.error().detail()));
  auto conn = co_await endpoint->connect(remote, deadline);
  if (!conn) {
    const auto kind = conn.error().kind();
    // Both ways of running out of time become the one Timeout error, so callers can tell a slow
    // relay from one that failed; other failures keep their detail text.
    if (kind == QuicErrorKind::TimedOut || kind == QuicErrorKind::HandshakeTimedOut) {
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    }
    co_return std::unexpected(relay_err(texts::kDial, conn.error().detail()));
  }
  // The id is derived from the key the other side presented in the handshake and compared as
  // decoded bytes. This has to happen before the connection is returned, because callers may send
  // an admission ticket over it next.
  const auto got = corvane_identity::installation::peer_id_for(conn->peer_key());
  if (multiaddr::peer_id_bytes(got) != multiaddr::peer_id_bytes(*expected_id)) {
    conn->close();
    co_return std::unexpected(TransportError::make<TransportError::Kind::Handshake>(
        std::string(texts::kRelayPeerMismatch)));
  }
  co_return std::move(*conn);
}

awaitable<std::expected<Stream, TransportError>> open_outbound_stream(Connection& connection,
                                                                      Deadline deadline) {
  auto s = co_await connection.open_stream(deadline);
  if (!s) {
    if (s.error().kind() == QuicErrorKind::TimedOut) {
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    }
    co_return std::unexpected(relay_err(texts::kStreamOpen, s.error().detail()));
  }
  co_return std::move(*s);
}

// ---------------------------------------------------------------------------------------------
// multistream-select

awaitable<std::expected<std::optional<Bytes>, TransportError>> mss_dial(HandshakeBuf& buf,
                                                                        Deadline deadline,
                                                                        std::string_view protocol) {
  // The header and the proposal go out in one write, which saves a round trip. The two answers are
  // still separate frames and are read one after the other, header first.
  auto hello = relay_wire::mss_frame(texts::kMultistream);
  const auto proposal = relay_wire::mss_frame(line(protocol));
  hello.insert(hello.end(), proposal.begin(), proposal.end());
  if (auto w = co_await buf.write_all(deadline, hello); !w) co_return std::unexpected(w.error());
  auto echo = co_await buf.read_frame(deadline, kMaxMssFrame);
  if (!echo) co_return std::unexpected(echo.error());
  if (!equals(*echo, texts::kMultistream)) {
    co_return std::unexpected(
        relay_err(texts::kMss, fmt::format(texts::kBadHeaderEcho, relay_wire::debug_text(*echo))));
  }
  auto reply = co_await buf.read_frame(deadline, kMaxMssFrame);
  if (!reply) co_return std::unexpected(reply.error());
  // An empty optional means the protocol was agreed. Any other reply is handed back as it came and
  // is not an error here, because callers differ: the admission step accepts "na" as an answer,
  // while open_hop treats it as a failure.
  if (equals(*reply, line(protocol))) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(std::move(*reply));
}

awaitable<std::expected<void, TransportError>> mss_listen(HandshakeBuf& buf, Deadline deadline,
                                                          std::string_view protocol) {
  // The header is echoed before the proposal is read, because a dialler may wait for the echo
  // before it names a protocol.
  auto header = co_await buf.read_frame(deadline, kMaxMssFrame);
  if (!header) co_return std::unexpected(header.error());
  if (!equals(*header, texts::kMultistream)) {
    co_return std::unexpected(relay_err(texts::kMss, texts::kMissingHeader));
  }
  const auto header_echo = relay_wire::mss_frame(texts::kMultistream);
  if (auto w = co_await buf.write_all(deadline, header_echo); !w) {
    co_return std::unexpected(w.error());
  }
  auto proposal = co_await buf.read_frame(deadline, kMaxMssFrame);
  if (!proposal) co_return std::unexpected(proposal.error());
  if (equals(*proposal, line(protocol))) {
    const auto echo = relay_wire::mss_frame(line(protocol));
    if (auto w = co_await buf.write_all(deadline, echo); !w) {
      co_return std::unexpected(w.error());
    }
    co_return std::expected<void, TransportError>{};
  }
  // One try only: the refusal goes out, then the stream is given up.
  const auto refusal = relay_wire::mss_frame(texts::kNa);
  (void)co_await buf.write_all(deadline, refusal);
  // Whether the refusal could be written makes no difference: the negotiation has failed either
  // way, and this error says which protocol was proposed.
  co_return std::unexpected(relay_err(
      texts::kMss,
      fmt::format(texts::kUnexpectedProtocol, relay_wire::debug_text(*proposal), protocol)));
}

namespace {

TransportError refused_protocol(std::string_view protocol, const Bytes& reply) {
  return relay_err(texts::kMss,
                   fmt::format(texts::kRefusedProtocol, protocol, relay_wire::debug_text(reply)));
}

// A new stream agreed on the hop protocol.
awaitable<std::expected<HandshakeBuf, TransportError>> open_hop(Connection& connection,
                                                                Deadline deadline) {
  auto stream = co_await open_outbound_stream(connection, deadline);
  if (!stream) co_return std::unexpected(stream.error());
  HandshakeBuf buf(std::move(*stream));
  auto agreed = co_await mss_dial(buf, deadline, texts::kHop);
  if (!agreed) co_return std::unexpected(agreed.error());
  // A filled optional is the relay's answer when it was not an echo of the hop protocol, so here
  // it is always a refusal. Returning drops the buffer together with the stream it owns.
  if (*agreed) co_return std::unexpected(refused_protocol(texts::kHop, **agreed));
  co_return std::move(buf);
}

awaitable<std::expected<HopMessage, TransportError>> read_hop(HandshakeBuf& buf,
                                                              Deadline deadline) {
  auto frame = co_await buf.read_frame(deadline, kMaxProtoFrame);
  if (!frame) co_return std::unexpected(frame.error());
  co_return HopMessage::decode(*frame);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Admission and RESERVE

Bytes encode_admission_present(std::span<const std::uint8_t> ticket) {
  // Hand-written protobuf: 08 00 is field 1 as a varint with value 0, and 12 opens field 2 as
  // length-delimited bytes. A 200-byte ticket has the length C8 01, so the message starts 08 00 12
  // C8 01 and the ticket follows.
  Bytes out{0x08, 0x00, 0x12};
  relay_wire::put_uvarint(out, ticket.size());
  out.insert(out.end(), ticket.begin(), ticket.end());
  return out;
}

// Reads a strict two-field message: field 1 must be the varint 1 and field 3 holds the status
// code. The fields may come in either order, but a missing, repeated or unknown one is an error. A
// known number with the wrong wire type also ends up in the unknown-field branch.
std::expected<std::int32_t, TransportError> decode_admission_status(
    std::span<const std::uint8_t> message) {
  auto fields = relay_wire::parse_fields(message);
  if (!fields) return std::unexpected(fields.error());
  const auto fail = [](std::string_view detail) {
    return std::unexpected(relay_err(texts::kAdmissionProtobuf, detail));
  };
  bool typed = false;
  std::optional<std::uint64_t> code;
  for (const auto& [number, value] : *fields) {
    if (number == 1 && value.varint()) {
      if (*value.varint() != 1 || typed) return fail(texts::kAdmissionType);
      typed = true;
    } else if (number == 3 && value.varint()) {
      if (code) return fail(texts::kAdmissionDuplicateCode);
      code = *value.varint();
    } else {
      return fail(texts::kAdmissionUnknownField);
    }
  }
  if (!typed) return fail(texts::kAdmissionNoType);
  if (!code) return fail(texts::kAdmissionNoCode);
  // Codes of 2^31 and above are refused because the cast to a signed 32-bit value below could not
  // represent them.
  if (*code >= (std::uint64_t{1} << 31)) return fail(texts::kAdmissionCodeRange);
  return static_cast<std::int32_t>(*code);
}

// Returns nullopt when the ticket cannot be read or yields no deadline. The admission step turns
// that into 0, since the relay may have accepted the ticket all the same.
std::optional<std::int64_t> ticket_deadline_unix(std::string_view ticket) {
  auto t = corvane_eligibility::relay_ticket::RelayAdmissionTicket::from_wire(ticket);
  if (!t) return std::nullopt;
  auto deadline = t->admission_deadline();
  if (!deadline) return std::nullopt;
  return deadline->unix_seconds;
}

awaitable<std::expected<std::optional<std::int64_t>, TransportError>> admission_pre_flight(
    Connection& connection, Deadline deadline, const RelayTicketSource& tickets) {
  using Result = std::optional<std::int64_t>;
  // The source is asked again on each call, so a renewal can present a newer ticket than the first
  // admission did. With no source or no ticket the step succeeds without opening a stream.
  const auto ticket = tickets ? (*tickets)() : std::nullopt;
  if (!ticket) co_return Result();
  auto stream = co_await open_outbound_stream(connection, deadline);
  if (!stream) co_return std::unexpected(stream.error());
  HandshakeBuf buf(std::move(*stream));
  auto agreed = co_await mss_dial(buf, deadline, texts::kTicket);
  if (!agreed) co_return std::unexpected(agreed.error());
  if (*agreed) {
    if (equals(**agreed, texts::kNa)) co_return Result();  // the relay takes no tickets
    co_return std::unexpected(
        relay_err(texts::kMss,
                  fmt::format(texts::kOddReply, texts::kTicket, relay_wire::debug_text(**agreed))));
  }
  const auto present = relay_wire::proto_frame(encode_admission_present(as_bytes(*ticket)));
  if (auto w = co_await buf.write_all(deadline, present); !w) co_return std::unexpected(w.error());
  // The ticket is the only message sent on this stream, so the sending side is closed before the
  // answer is read.
  if (auto f = buf.finish_write(); !f) co_return std::unexpected(f.error());
  auto frame = co_await buf.read_frame(deadline, kMaxProtoFrame);
  if (!frame) co_return std::unexpected(frame.error());
  auto code = decode_admission_status(*frame);
  if (!code) co_return std::unexpected(code.error());
  if (*code != static_cast<std::int32_t>(relay_wire::kOk)) {
    co_return std::unexpected(
        relay_err(texts::kAdmission,
                  fmt::format(texts::kRefusedAdmission,
                              relay_wire::status_name(static_cast<std::uint64_t>(*code)))));
  }
  // A relay that accepted a ticket without a readable deadline gives 0, not an empty result. The
  // renewal loop sees 0 as long past and therefore presents a ticket again before its next
  // reservation.
  co_return Result(ticket_deadline_unix(*ticket).value_or(0));
}

awaitable<std::expected<std::pair<ReservationTerms, CircuitLimits>, TransportError>>
reserve_on_connection(Connection& connection, Deadline deadline) {
  // Opens a new hop stream for each reservation, so first requests and renewals take the same path
  // over one connection.
  auto buf = co_await open_hop(connection, deadline);
  if (!buf) co_return std::unexpected(buf.error());
  const auto request = relay_wire::proto_frame(HopMessage{HopMessage::Reserve{}}.encode());
  if (auto w = co_await buf->write_all(deadline, request); !w) co_return std::unexpected(w.error());
  if (auto f = buf->finish_write(); !f) co_return std::unexpected(f.error());
  auto answer = co_await read_hop(*buf, deadline);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* status = std::get_if<HopMessage::Status>(&answer->value);
  if (!status) {
    co_return std::unexpected(
        relay_err(texts::kReserve, fmt::format(texts::kUnexpectedHop, answer->to_string())));
  }
  // An OK status without reservation details counts as a refusal too, since there would be no
  // expiry to plan the renewal from.
  if (status->code != relay_wire::kOk || !status->reservation) {
    co_return std::unexpected(
        relay_err(texts::kReserve,
                  fmt::format(texts::kRefusedReservation, relay_wire::status_name(status->code))));
  }
  // A term that has already ended is refused here. Otherwise the renewal loop would compute zero
  // seconds left and ask again after its one-second minimum.
  if (status->reservation->expire <= unix_now()) {
    co_return std::unexpected(relay_err(texts::kReserve, texts::kExpiredReservation));
  }
  // The limit part of the answer is optional; when it is absent the default CircuitLimits stands
  // in.
  co_return std::pair(*status->reservation, status->limit.value_or(CircuitLimits{}));
}

// ---------------------------------------------------------------------------------------------
// Inbound circuits

awaitable<std::expected<Libp2pSession, TransportError>> accept_stop(Stream stream,
                                                                    Deadline deadline) {
  HandshakeBuf buf(std::move(stream));
  if (auto m = co_await mss_listen(buf, deadline, texts::kStop); !m) {
    co_return std::unexpected(m.error());
  }
  auto frame = co_await buf.read_frame(deadline, kMaxProtoFrame);
  if (!frame) co_return std::unexpected(frame.error());
  auto message = StopMessage::decode(*frame);
  if (!message) co_return std::unexpected(message.error());
  const auto* connect = std::get_if<StopMessage::Connect>(&message->value);
  if (!connect) {
    co_return std::unexpected(
        relay_err(texts::kStopContext, fmt::format(texts::kUnexpectedStop, message->to_string())));
  }
  // The source id is checked before OK is sent, because after OK the stream belongs to the circuit
  // and a refusal could no longer be told apart from its data.
  auto source = multiaddr::peer_id_from_bytes(connect->src);
  if (!source) {
    co_return std::unexpected(
        relay_err(texts::kStopContext, fmt::format(texts::kBadSource, source.error())));
  }
  const auto ok =
      relay_wire::proto_frame(StopMessage{StopMessage::Status{relay_wire::kOk}}.encode());
  if (auto w = co_await buf.write_all(deadline, ok); !w) co_return std::unexpected(w.error());
  // The buffer may have read past the last handshake frame. Those bytes are the start of the
  // peer's own data, so they travel with the stream into the session; dropping them would corrupt
  // its beginning.
  auto [s, leftover] = std::move(buf).into_parts();
  co_return Libp2pSession::relayed(std::move(s), std::move(*source), std::move(leftover));
}

namespace {

awaitable<void> stop_handshake(Stream stream, Inbound inbound, Duration handoff) {
  // The handshake and the wait for room in the channel have separate limits. A silent relay
  // therefore cannot hold a task slot for long, and neither can a holder that has stopped
  // accepting.
  auto session = co_await accept_stop(std::move(stream), after(kStopHandshakeLimit));
  if (!session) co_return;  // the stream is dropped; the relay sees it end
  auto sent = co_await platform::async::with_timeout(
      std::chrono::duration_cast<Clock::duration>(handoff), inbound.send(std::move(*session)));
  (void)sent;  // channel gone or no room in time: the session is dropped with the send
}

// Closes the relay connection and ends the reservation however the renewal task ends, an
// exception too: a reservation whose renewal is over is never reported alive.
struct CloseOnExit {
  // Holds references, so the connection and the box must outlive it. In the driver they are
  // coroutine parameters, which are destroyed after the local variables.
  Connection& connection;
  StateBox& box;
  ~CloseOnExit() {
    connection.close();
    box.end();
  }
};

// Alternates between two phases: it accepts incoming streams until the renewal time, then renews
// admission if needed and the reservation itself. Incoming streams are not picked up during the
// second phase. Any failure other than the accept timeout ends the task, and with it the
// reservation; there is no retry here, so the holder has to call reserve again.
awaitable<void> reservation_driver(std::optional<std::int64_t> admission_deadline,
                                   Connection connection, std::shared_ptr<StateBox> box,
                                   Inbound inbound, RelayTicketSource tickets,
                                   asio::any_io_executor executor, ReserveOptions options) {
  CloseOnExit closer{connection, *box};
  for (;;) {
    std::uint64_t expire = 0;
    {
      // The lock is held just for the copy. The block ends before the first co_await, so the mutex
      // is not kept across a suspension.
      std::lock_guard guard(box->lock);
      expire = box->state.terms.expire;
    }
    const auto now = unix_now();
    // Subtracting only when expire is later than now avoids an unsigned wrap, which would turn an
    // expired term into an enormous wait.
    const auto left = expire > now ? expire - now : 0;
    const auto timer = after(std::chrono::seconds(renewal_sleep_secs(left)));
    while (Clock::now() < timer) {
      auto stream = co_await connection.accept_stream(timer);
      if (!stream) {
        // Running into the timer is the normal way out of this loop and leads on to the renewal.
        if (stream.error().kind() == QuicErrorKind::TimedOut) break;
        box->end();  // the relay connection failed or closed
        co_return;
      }
      // Caps the handshakes running at once. The new stream is destroyed at the end of this
      // iteration, and the tasks already running are not affected.
      if (box->stops.size() >= kMaxStopTasks) continue;  // dropped at once
      // Each handshake runs on its own strand, so a slow one does not hold up the accept loop or
      // the others. The box adopts the task, not this coroutine, so that ending the driver does
      // not cancel handshakes in progress.
      box->stops.adopt(texts::kTaskStopHandshake,
                       platform::async::spawn_on(
                           asio::make_strand(executor),
                           stop_handshake(std::move(*stream), inbound, options.handoff_limit)));
    }

    // One deadline covers both admission and reservation, so time spent on the ticket is taken
    // from what the reservation has left.
    const auto deadline = after(kReserveWait);
    const auto now_signed = static_cast<std::int64_t>(unix_now());
    // Presents a ticket again from 240 seconds before the admission deadline: with a deadline of
    // 10000 the test first holds at 9760, as 9760 + 120 = 9880. An empty deadline takes this
    // branch at each renewal, so a ticket source that had nothing earlier is asked again. The
    // arithmetic is signed because a deadline of 0 gives -120 here, which would wrap if unsigned.
    if (!admission_deadline || now_signed + 120 >= *admission_deadline - 120) {
      auto admitted = co_await admission_pre_flight(connection, deadline, tickets);
      if (!admitted) {
        box->end();
        co_return;
      }
      admission_deadline = *admitted;
    }
    auto renewed = co_await reserve_on_connection(connection, deadline);
    if (!renewed) {
      box->end();
      co_return;
    }
    // Terms and limits change under one lock, so a reader sees either old or new values of each,
    // not a half-written one. The next pass takes its expiry from these terms.
    std::lock_guard guard(box->lock);
    box->state.terms = std::move(renewed->first);
    box->state.limits = std::move(renewed->second);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reservation

awaitable<std::expected<RelayReservation, TransportError>> reserve(
    const platform::crypto::Ed25519SigningKey& key, const multiaddr::Multiaddr& relay,
    RelayTicketSource tickets, Duration dial_timeout, asio::any_io_executor executor,
    ReserveOptions options) {
  // The dial and the admission step share dial_timeout. The RESERVE exchange has its own limit,
  // kReserveWait, but that clock starts once the dial has finished, so a slow admission uses up
  // part of it as well.
  const auto dial_deadline = after(dial_timeout);
  auto connection = co_await dial_relay_leg(key, relay, dial_deadline, executor);
  if (!connection) co_return std::unexpected(connection.error());
  const auto reserve_deadline = after(kReserveWait);
  auto admitted = co_await admission_pre_flight(*connection, dial_deadline, tickets);
  if (!admitted) {
    connection->close();
    co_return std::unexpected(admitted.error());
  }
  auto terms = co_await reserve_on_connection(*connection, reserve_deadline);
  if (!terms) {
    connection->close();
    co_return std::unexpected(terms.error());
  }

  auto box = make_state_box();
  // The order is reversed on purpose: the pair holds terms first and limits second, while
  // ReservationState declares limits before terms.
  box->state = ReservationState{std::move(terms->second), std::move(terms->first), true};
  // The capacity bounds how many finished sessions can wait for the holder. When the channel is
  // full, handshake tasks wait for room up to their handoff limit and then drop the session.
  auto [sender, receiver] = platform::async::channel<Libp2pSession>(kInboundCapacity);

  RelayReservation out;
  out.relay_ = relay.to_string();
  out.local_peer_ = corvane_identity::installation::peer_id_for(key.public_key());
  out.shared_ = std::make_shared<RelayReservation::Shared>();
  out.shared_->box = box;
  out.shared_->inbound.emplace(std::move(receiver));
  // Started last, when the box is filled, because the driver reads the expiry from it at once. The
  // connection and the sender move into the task, so from here on the driver is what closes the
  // relay connection.
  out.shared_->driver = platform::async::spawn_on(
      asio::make_strand(executor),
      reservation_driver(*admitted, std::move(*connection), box, std::move(sender),
                         std::move(tickets), executor, options));
  co_return std::move(out);
}

RelayReservation::RelayReservation(RelayReservation&&) noexcept = default;
RelayReservation& RelayReservation::operator=(RelayReservation&&) noexcept = default;
RelayReservation::~RelayReservation() = default;

// Built from the relay address as printed by to_string and this node's own peer id, both fixed
// when the reservation was made, so it needs no lock.
std::string RelayReservation::circuit_address() const {
  return fmt::format(texts::kCircuitAddress, relay_, local_peer_);
}

bool RelayReservation::alive() const {
  std::lock_guard guard(shared_->box->lock);
  return shared_->box->state.alive;
}

// Returns a copy taken under the lock, since a renewal can replace the terms at any moment. A call
// to limits() after this one may already see the values of the next renewal.
ReservationTerms RelayReservation::terms() const {
  std::lock_guard guard(shared_->box->lock);
  return shared_->box->state.terms;
}

CircuitLimits RelayReservation::limits() const {
  std::lock_guard guard(shared_->box->lock);
  return shared_->box->state.limits;
}

awaitable<std::optional<Libp2pSession>> RelayReservation::Acceptor::accept() {
  {
    // The inner block releases the lock before the wait below. The flag is checked just once, on
    // entry: sessions still queued when the reservation ends are no longer handed out, while a
    // call already waiting stays in recv.
    std::lock_guard guard(shared_->box->lock);
    if (!shared_->box->state.alive) co_return std::nullopt;
  }
  co_return co_await shared_->inbound->recv();
}

// An empty result has three possible causes: the reservation has ended, the wait ran out, or the
// channel closed. A caller that wants to keep waiting should check alive() to tell a quiet period
// from the end.
awaitable<std::optional<Libp2pSession>> RelayReservation::accept(Duration wait) {
  if (!alive()) co_return std::nullopt;
  auto got = co_await platform::async::with_timeout(
      std::chrono::duration_cast<Clock::duration>(wait), shared_->inbound->recv());
  // The outer optional is empty on timeout; the inner one, returned below, is empty when the
  // channel has closed.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// ---------------------------------------------------------------------------------------------
// Circuit dial

awaitable<std::expected<CircuitStream, TransportError>> dial_circuit(
    Deadline deadline, const platform::crypto::Ed25519SigningKey& key, std::string_view relay,
    std::string_view target_peer_id, RelayTicketSource tickets, asio::any_io_executor executor) {
  // Both the relay address and the target id are checked before anything is dialled, so bad input
  // costs no network traffic.
  auto addr = multiaddr::parse(relay);
  if (!addr) co_return std::unexpected(error::invalid_data(texts::kInvalidRelayAddr, addr.error().to_string()));
  auto target = multiaddr::peer_id_bytes(target_peer_id);
  if (!target) {
    co_return std::unexpected(
        error::invalid_data(texts::kHopContext, fmt::format(texts::kBadTarget, target_peer_id)));
  }
  auto connection = co_await dial_relay_leg(key, *addr, deadline, executor);
  if (!connection) co_return std::unexpected(connection.error());
  auto admitted = co_await admission_pre_flight(*connection, deadline, tickets);
  if (!admitted) {
    connection->close();
    co_return std::unexpected(admitted.error());
  }
  auto buf = co_await open_hop(*connection, deadline);
  if (!buf) {
    connection->close();
    co_return std::unexpected(buf.error());
  }
  const auto request = relay_wire::proto_frame(HopMessage{HopMessage::Connect{*target}}.encode());
  // Closes the relay connection on each failure after the hop stream is open. It captures the
  // connection by reference and is used only within this coroutine.
  const auto fail = [&](TransportError e) {
    connection->close();
    return std::unexpected(std::move(e));
  };
  // Unlike the reservation request, this one is not followed by finish_write: the same stream
  // becomes the circuit, so its sending side has to stay open.
  if (auto w = co_await buf->write_all(deadline, request); !w) co_return fail(w.error());
  auto answer = co_await read_hop(*buf, deadline);
  if (!answer) co_return fail(answer.error());
  const auto* status = std::get_if<HopMessage::Status>(&answer->value);
  if (!status) {
    co_return fail(
        relay_err(texts::kHopContext, fmt::format(texts::kUnexpectedHop, answer->to_string())));
  }
  if (status->code != relay_wire::kOk) {
    co_return fail(
        relay_err(texts::kHopContext,
                  fmt::format(texts::kRefusedCircuit, relay_wire::status_name(status->code))));
  }
  // Bytes that arrived right behind the status frame already belong to the target and are returned
  // with the stream; the caller must consume them before reading further. The connection is not
  // closed on this path, because the circuit runs over it.
  auto [stream, leftover] = std::move(*buf).into_parts();
  co_return CircuitStream{std::move(stream), std::move(leftover)};
}

awaitable<std::expected<CircuitStream, TransportError>> dial_circuit(
    Deadline deadline, const platform::crypto::Ed25519SigningKey& key, std::string_view relay,
    std::string_view target_peer_id, RelayTicketSource tickets) {
  // Not a coroutine itself: it returns the other overload's awaitable directly. The key and both
  // text views are passed on by reference or view, so the caller must keep them alive until the
  // result has been awaited.
  return dial_circuit(deadline, key, relay, target_peer_id, std::move(tickets),
                      platform::async::Runtime::shared().executor());
}

}  // namespace corvane_transport::relay_client
