/*
 * Turns hop and stop messages into bytes and back, and reads and writes length-prefixed frames on
 * a QUIC stream. Decoding has two stages: parse_fields splits a message into a list of numbered
 * fields, then the message decoders pick the ones they need from that list. HandshakeBuf sits
 * below this and knows nothing of messages: it collects stream bytes in buf_, with pos_ marking
 * what has been consumed, and hands out whole frame bodies. When a handshake is done, into_parts
 * must be used to carry on, because the buffer may already hold bytes that belong to whatever
 * follows.
 */
#include "corvane_transport/relay_wire.hpp"

#include <fmt/format.h>

#include "corvane_transport/relay_texts.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/quote.hpp"

namespace corvane_transport::relay_wire {

namespace texts = relay_texts;
using error::invalid_data;
using error::IoError;
using platform::quic::QuicErrorKind;

// Writes seven bits per byte, lowest first, with the top bit set while more follow. 150 gives 0x96
// 0x01: the cast keeps the low byte 0x96, and the shift leaves 1. Zero still yields one byte,
// 0x00.
void put_uvarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// On failure pos stays where it was, so a caller can retry from the same place once more bytes
// have come. The empty result does not tell a cut value from an overlong one; read_uvarint tells
// them apart by how much is buffered.
std::optional<std::uint64_t> take_uvarint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos + i >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos + i];
    if (i == 9) {
      // Only bit 63 is left for the tenth byte.
      if (b & 0x80) return std::nullopt;
      // Bits 1 to 6 of this byte are dropped without an error, so 0x7e here adds nothing to the
      // value.
      value |= std::uint64_t{b & 0x01u} << 63;
    } else {
      // Byte i supplies the bits from 7 * i upward: 0x96 0x01 gives 22, then 1 << 7, together 150.
      // The cast to 64 bits has to come before the shift, which reaches 56.
      value |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b & 0x80) continue;
    }
    pos += i + 1;
    return value;
  }
  return std::nullopt;
}

Bytes length_prefixed(std::span<const std::uint8_t> body) {
  Bytes out;
  // Three extra bytes hold the prefix of a body up to 2097151 bytes; a longer one merely makes the
  // vector grow.
  out.reserve(body.size() + 3);
  put_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes mss_frame(std::string_view text) {
  return length_prefixed(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

TransportError proto_err(std::string_view detail) {
  return invalid_data(texts::kProtobuf, detail);
}

// The last occurrence wins, as protobuf wants for a field that is not repeated. Entries with the
// right number but another wire type are passed over. The pointer refers into fields, so it must
// not outlive that list.
const std::uint64_t* last_varint(const Fields& fields, std::uint64_t number) {
  const std::uint64_t* found = nullptr;
  for (const auto& [n, v] : fields) {
    if (n == number && v.varint()) found = v.varint();
  }
  return found;
}

const Bytes* last_bytes(const Fields& fields, std::uint64_t number) {
  const Bytes* found = nullptr;
  for (const auto& [n, v] : fields) {
    if (n == number && v.bytes()) found = v.bytes();
  }
  return found;
}

void put_key(Bytes& out, std::uint64_t number, std::uint8_t wire_type) {
  // The low three bits carry the wire type: field 1 as bytes is 0x0a, field 5 as a varint is 0x28.
  put_uvarint(out, (number << 3) | wire_type);
}

void put_varint_field(Bytes& out, std::uint64_t number, std::uint64_t value) {
  put_key(out, number, 0);
  put_uvarint(out, value);
}

void put_bytes_field(Bytes& out, std::uint64_t number, std::span<const std::uint8_t> value) {
  put_key(out, number, 2);
  put_uvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Writes the id alone; the peer's addresses are not sent. The result is the body of a nested
// message, which the caller wraps with put_bytes_field.
Bytes encode_peer(const Bytes& id) {
  Bytes peer;
  put_bytes_field(peer, 1, id);
  return peer;
}

Bytes encode_limit(const CircuitLimits& limit) {
  Bytes out;
  // An unset value is left out rather than written as zero, so it comes back unset. With neither
  // set the body is empty, which still differs from having no limit at all.
  if (limit.duration_secs) put_varint_field(out, 1, *limit.duration_secs);
  if (limit.bytes) put_varint_field(out, 2, *limit.bytes);
  return out;
}

std::expected<CircuitLimits, TransportError> decode_limit(const Bytes& bytes) {
  auto fields = parse_fields(bytes);
  if (!fields) return std::unexpected(fields.error());
  CircuitLimits limit;
  if (const auto* d = last_varint(*fields, 1)) limit.duration_secs = *d;
  if (const auto* b = last_varint(*fields, 2)) limit.bytes = *b;
  return limit;
}

// The optional Limit message of `number`.
std::expected<std::optional<CircuitLimits>, TransportError> limit_field(const Fields& fields,
                                                                        std::uint64_t number) {
  // A missing field is a success with an empty optional. A field that is present but malformed
  // fails the whole message.
  const auto* raw = last_bytes(fields, number);
  if (!raw) return std::optional<CircuitLimits>();
  auto limit = decode_limit(*raw);
  if (!limit) return std::unexpected(limit.error());
  return std::optional<CircuitLimits>(std::move(*limit));
}

// The id of the Peer message in field 2.
std::expected<Bytes, TransportError> peer_id_field(const Fields& fields) {
  const auto* peer = last_bytes(fields, 2);
  if (!peer) return std::unexpected(proto_err(texts::kConnectWithoutPeer));
  auto inner = parse_fields(*peer);
  if (!inner) return std::unexpected(inner.error());
  const auto* id = last_bytes(*inner, 1);
  if (!id) return std::unexpected(proto_err(texts::kConnectWithoutId));
  return *id;
}

std::expected<std::uint32_t, TransportError> status_code(const Fields& fields,
                                                         std::uint64_t number) {
  const auto* code = last_varint(fields, number);
  // The cap is the largest signed 32-bit value, so the cast below loses nothing. 2147483648 is
  // refused with the same text as a missing code.
  if (!code || *code > kMaxStatusCode) return std::unexpected(proto_err(texts::kStatusWithoutCode));
  return static_cast<std::uint32_t>(*code);
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format(texts::kDebugBytes, fmt::join(bytes, texts::kDebugSeparator));
}

template <typename T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return std::string(texts::kDebugNone);
  // Numbers are printed directly; any other type used here needs a to_string of its own.
  if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format(texts::kDebugSome, *v);
  } else {
    return fmt::format(texts::kDebugSome, v->to_string());
  }
}

}  // namespace

// Keeps the fields in wire order, duplicates included, and gives no meaning to them. One malformed
// field fails the message, even if its number is of no interest. Empty input gives an empty list,
// so a missing type is for the decoders to report.
std::expected<Fields, TransportError> parse_fields(std::span<const std::uint8_t> bytes) {
  Fields out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto key = take_uvarint(bytes, pos);
    if (!key) return std::unexpected(proto_err(texts::kTruncatedTag));
    if (*key < 8) return std::unexpected(proto_err(texts::kFieldZero));
    const auto wire_type = *key & 7;
    const auto number = *key >> 3;
    if (wire_type == 0) {
      const auto v = take_uvarint(bytes, pos);
      if (!v) return std::unexpected(proto_err(texts::kTruncatedVarint));
      out.emplace_back(number, FieldValue{*v});
    } else if (wire_type == 2) {
      const auto len = take_uvarint(bytes, pos);
      if (!len) return std::unexpected(proto_err(texts::kTruncatedLength));
      // Compares with what is left instead of adding pos and the length, since a length near 2^64
      // would wrap the sum. The subtraction cannot wrap because take_uvarint leaves pos at or
      // before the end. The iterator arithmetic below relies on this check.
      if (*len > bytes.size() - pos) return std::unexpected(proto_err(texts::kOverrun));
      const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(pos);
      out.emplace_back(number, FieldValue{Bytes(begin, begin + static_cast<std::ptrdiff_t>(*len))});
      pos += *len;
    } else {
      // Covers unknown fields too: nothing here can step over another wire type, so one such field
      // ends the parse.
      return std::unexpected(proto_err(fmt::format(texts::kWireType, wire_type)));
    }
  }
  return out;
}

std::vector<Bytes> field_all_bytes(const Fields& fields) {
  std::vector<Bytes> out;
  for (const auto& [n, v] : fields) {
    // Empty strings are kept, while a field 2 sent as a varint is skipped.
    if (n == 2 && v.bytes()) out.push_back(*v.bytes());
  }
  return out;
}

std::string CircuitLimits::to_string() const {
  return fmt::format(texts::kDebugLimits, debug_optional(duration_secs), debug_optional(bytes));
}

std::string ReservationTerms::to_string() const {
  std::vector<std::string> parts;
  for (const auto& a : addrs) parts.push_back(debug_bytes(a));
  return fmt::format(texts::kDebugTerms, expire, fmt::join(parts, texts::kDebugSeparator));
}

std::string debug_limits(const std::optional<CircuitLimits>& limits) {
  return debug_optional(limits);
}

// The type is written even when it is 0, since decode refuses a message without one: Reserve is
// 0x08 0x00. In a status, the absent reservation and limit are left out and the code comes last.
Bytes HopMessage::encode() const {
  Bytes out;
  if (std::holds_alternative<Reserve>(value)) {
    put_varint_field(out, 1, 0);
  } else if (const auto* c = std::get_if<Connect>(&value)) {
    put_varint_field(out, 1, 1);
    put_bytes_field(out, 2, encode_peer(c->dst));
  } else {
    const auto& s = std::get<Status>(value);
    put_varint_field(out, 1, 2);
    if (s.reservation) {
      Bytes r;
      put_varint_field(r, 1, s.reservation->expire);
      // A repeated field: one entry per address, in order, which field_all_bytes gathers again.
      for (const auto& a : s.reservation->addrs) put_bytes_field(r, 2, a);
      put_bytes_field(out, 3, r);
    }
    if (s.limit) put_bytes_field(out, 4, encode_limit(*s.limit));
    put_varint_field(out, 5, s.code);
  }
  return out;
}

std::expected<HopMessage, TransportError> HopMessage::decode(std::span<const std::uint8_t> bytes) {
  auto fields = parse_fields(bytes);
  if (!fields) return std::unexpected(fields.error());
  // Read after the whole message has been parsed, so the type may stand anywhere, and a later one
  // overrides an earlier one.
  const auto* type = last_varint(*fields, 1);
  if (!type) return std::unexpected(proto_err(texts::kMissingType));
  switch (*type) {
    case 0:
      return HopMessage{Reserve{}};
    case 1: {
      auto dst = peer_id_field(*fields);
      if (!dst) return std::unexpected(dst.error());
      return HopMessage{Connect{std::move(*dst)}};
    }
    case 2: {
      auto code = status_code(*fields, 5);
      if (!code) return std::unexpected(code.error());
      Status s{*code, std::nullopt, std::nullopt};
      // The reservation is optional, but once present it must carry an expiry. The address list
      // may be empty.
      if (const auto* raw = last_bytes(*fields, 3)) {
        auto inner = parse_fields(*raw);
        if (!inner) return std::unexpected(inner.error());
        const auto* expire = last_varint(*inner, 1);
        if (!expire) return std::unexpected(proto_err(texts::kReservationWithoutExpire));
        s.reservation = ReservationTerms{*expire, field_all_bytes(*inner)};
      }
      auto limit = limit_field(*fields, 4);
      if (!limit) return std::unexpected(limit.error());
      s.limit = std::move(*limit);
      return HopMessage{std::move(s)};
    }
    default:
      return std::unexpected(proto_err(fmt::format(texts::kUnknownHop, *type)));
  }
}

std::string HopMessage::to_string() const {
  if (std::holds_alternative<Reserve>(value)) return std::string(texts::kDebugReserve);
  if (const auto* c = std::get_if<Connect>(&value)) {
    return fmt::format(texts::kDebugHopConnect, debug_bytes(c->dst));
  }
  const auto& s = std::get<Status>(value);
  return fmt::format(texts::kDebugHopStatus, s.code, debug_optional(s.reservation),
                     debug_optional(s.limit));
}

// The numbering is not that of HopMessage: here connect is type 0 and status type 1, the limit is
// field 3 and the code field 4. In the hop message these are types 1 and 2 and fields 4 and 5, so
// the two encoders cannot share their constants.
Bytes StopMessage::encode() const {
  Bytes out;
  if (const auto* s = std::get_if<Status>(&value)) {
    put_varint_field(out, 1, 1);
    put_varint_field(out, 4, s->code);
    return out;
  }
  const auto& c = std::get<Connect>(value);
  put_varint_field(out, 1, 0);
  put_bytes_field(out, 2, encode_peer(c.src));
  if (c.limit) put_bytes_field(out, 3, encode_limit(*c.limit));
  return out;
}

std::expected<StopMessage, TransportError> StopMessage::decode(
    std::span<const std::uint8_t> bytes) {
  auto fields = parse_fields(bytes);
  if (!fields) return std::unexpected(fields.error());
  const auto* type = last_varint(*fields, 1);
  if (!type) return std::unexpected(proto_err(texts::kMissingType));
  switch (*type) {
    case 0: {
      auto src = peer_id_field(*fields);
      if (!src) return std::unexpected(src.error());
      auto limit = limit_field(*fields, 3);
      if (!limit) return std::unexpected(limit.error());
      return StopMessage{Connect{std::move(*src), std::move(*limit)}};
    }
    case 1: {
      auto code = status_code(*fields, 4);
      if (!code) return std::unexpected(code.error());
      return StopMessage{Status{*code}};
    }
    default:
      return std::unexpected(proto_err(fmt::format(texts::kUnknownStop, *type)));
  }
}

std::string StopMessage::to_string() const {
  if (const auto* s = std::get_if<Status>(&value)) {
    return fmt::format(texts::kDebugStopStatus, s->code);
  }
  const auto& c = std::get<Connect>(value);
  return fmt::format(texts::kDebugStopConnect, debug_bytes(c.src), debug_optional(c.limit));
}

// Takes 64 bits, wider than the decoded codes, so that a number outside the known set still prints
// in full.
std::string status_name(std::uint64_t code) {
  std::string_view name;
  switch (code) {
    case kOk:
      name = texts::kStatusOk;
      break;
    case kReservationRefused:
      name = texts::kStatusReservationRefused;
      break;
    case kResourceLimitExceeded:
      name = texts::kStatusResourceLimitExceeded;
      break;
    case kPermissionDenied:
      name = texts::kStatusPermissionDenied;
      break;
    case kConnectionFailed:
      name = texts::kStatusConnectionFailed;
      break;
    case kNoReservation:
      name = texts::kStatusNoReservation;
      break;
    case kMalformedMessage:
      name = texts::kStatusMalformedMessage;
      break;
    case kUnexpectedMessage:
      name = texts::kStatusUnexpectedMessage;
      break;
    default:
      return fmt::format(texts::kUnknownStatus, code);
  }
  return fmt::format(texts::kStatusForm, name, code);
}

std::string debug_text(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return platform::json::debug_quote(
      platform::codec::utf8::lossy(raw, platform::codec::utf8::Replacement::per_run));
}

// ---------------------------------------------------------------------------------------------
// HandshakeBuf

awaitable<std::expected<void, TransportError>> HandshakeBuf::fill(Deadline deadline) {
  // Appends at most one chunk. The buffer is grown first to give the read somewhere to write, then
  // cut back to what arrived. On failure it returns to its old size, so the zero padding is never
  // taken for received data.
  const auto old = buf_.size();
  buf_.resize(old + kReadChunk);
  // The read holds a span into buf_ while suspended, so no other read step may run on this object
  // until it resumes.
  auto n = co_await stream_.read_some(std::span(buf_).subspan(old), deadline);
  buf_.resize(old + (n ? *n : 0));
  if (!n) {
    if (n.error().kind() == QuicErrorKind::TimedOut) {
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    }
    co_return std::unexpected(invalid_data(texts::kStream, n.error().detail()));
  }
  // Zero bytes mean the peer has ended its direction. Callers come here only when they lack data,
  // so this is an error even between frames.
  if (*n == 0)
    co_return std::unexpected(TransportError::make<TransportError::Kind::SessionClosed>());
  co_return std::expected<void, TransportError>{};
}

awaitable<std::expected<std::uint64_t, TransportError>> HandshakeBuf::read_uvarint(
    Deadline deadline) {
  for (;;) {
    // Works on a copy and stores it only after a complete value; a value split over several reads
    // is decoded from its first byte again.
    std::size_t p = pos_;
    if (auto v = take_uvarint(buf_, p)) {
      pos_ = p;
      co_return *v;
    }
    // Ten bytes are enough for any valid value, so a failure now cannot be a shortage, and waiting
    // for more would not help.
    if (buffered() >= 10) {
      co_return std::unexpected(invalid_data(texts::kWire, texts::kUvarintTooLong));
    }
    if (auto f = co_await fill(deadline); !f) co_return std::unexpected(f.error());
  }
}

awaitable<std::expected<void, TransportError>> HandshakeBuf::wait_for(Deadline deadline,
                                                                      std::size_t count) {
  while (buffered() < count) {
    // Consumed bytes are dropped just before more are read, which keeps the buffer from growing
    // with each frame. This shifts the data and invalidates iterators into buf_. If enough is
    // buffered already, nothing moves.
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    if (auto f = co_await fill(deadline); !f) co_return std::unexpected(f.error());
  }
  co_return std::expected<void, TransportError>{};
}

awaitable<std::expected<Bytes, TransportError>> HandshakeBuf::read_frame(Deadline deadline,
                                                                         std::size_t max) {
  auto len = co_await read_uvarint(deadline);
  if (!len) co_return std::unexpected(len.error());
  // Checked before the body is awaited, so a huge announced length costs no memory. The cap
  // applies to the body without its prefix.
  if (*len == 0 || *len > max) {
    co_return std::unexpected(
        invalid_data(texts::kWire, fmt::format(texts::kFrameLength, *len, max)));
  }
  const auto n = static_cast<std::size_t>(*len);
  if (auto w = co_await wait_for(deadline, n); !w) co_return std::unexpected(w.error());
  // Taken after wait_for, not before, because that call may move the contents and reset pos_.
  const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
  Bytes frame(begin, begin + static_cast<std::ptrdiff_t>(n));
  pos_ += n;
  co_return frame;
}

awaitable<std::expected<void, TransportError>> HandshakeBuf::write_all(
    Deadline deadline, std::span<const std::uint8_t> bytes) {
  auto w = co_await stream_.write_all(bytes, deadline);
  if (!w) {
    if (w.error().kind() == QuicErrorKind::TimedOut) {
      co_return std::unexpected(TransportError::make<TransportError::Kind::Timeout>());
    }
    co_return std::unexpected(TransportError::make<TransportError::Kind::Io>(
        IoError::make<IoError::Kind::Other>(w.error().detail())));
  }
  co_return std::expected<void, TransportError>{};
}

std::expected<void, TransportError> HandshakeBuf::finish_write() {
  // The first outcome, good or bad, is stored and returned from then on, so the stream's finish is
  // called once.
  if (!finished_) {
    auto f = stream_.finish();
    if (f) {
      finished_.emplace();
    } else {
      finished_.emplace(std::unexpected(TransportError::make<TransportError::Kind::Io>(
          IoError::make<IoError::Kind::Other>(f.error().detail()))));
    }
  }
  return *finished_;
}

// Callable on an rvalue only, since it moves the stream out. The returned bytes were already taken
// from the stream and will not be read from it again, so the caller must process them before
// reading further.
std::pair<platform::quic::Stream, Bytes> HandshakeBuf::into_parts() && {
  Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  return {std::move(stream_), std::move(rest)};
}

}  // namespace corvane_transport::relay_wire
