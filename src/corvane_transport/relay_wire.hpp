#pragma once
// What circuit relay traffic looks like on the wire: uvarints, multistream-select lines, the
// protobuf subset of the hop and stop messages, and the buffered reader the relay handshakes
// share. Written and read field by field; no protobuf library.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_transport/error.hpp"
#include "platform/quic/endpoint.hpp"

namespace corvane_transport::relay_wire {

using boost::asio::awaitable;
using error::TransportError;
using Bytes = std::vector<std::uint8_t>;
using Deadline = platform::quic::Clock::time_point;

// Caps on what a relay can make us buffer per message.
inline constexpr std::size_t kMaxMssFrame = 16384;
inline constexpr std::size_t kMaxProtoFrame = 4096;
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::uint64_t kMaxStatusCode = 2147483647;

// Status codes.
inline constexpr std::uint32_t kOk = 100;
inline constexpr std::uint32_t kReservationRefused = 200;
inline constexpr std::uint32_t kResourceLimitExceeded = 201;
inline constexpr std::uint32_t kPermissionDenied = 202;
inline constexpr std::uint32_t kConnectionFailed = 203;
inline constexpr std::uint32_t kNoReservation = 204;
inline constexpr std::uint32_t kMalformedMessage = 400;
inline constexpr std::uint32_t kUnexpectedMessage = 401;

void put_uvarint(Bytes& out, std::uint64_t value);
// The value at `pos`, moving `pos` past it; none when cut or longer than 10 bytes.
std::optional<std::uint64_t> take_uvarint(std::span<const std::uint8_t> bytes, std::size_t& pos);

// A uvarint length, then the bytes: multistream-select lines and protobuf messages alike.
Bytes length_prefixed(std::span<const std::uint8_t> body);
// `text` carries its newline.
Bytes mss_frame(std::string_view text);
inline Bytes proto_frame(std::span<const std::uint8_t> message) {
  return length_prefixed(message);
}

struct FieldValue {
  std::variant<std::uint64_t, Bytes> value;
  const std::uint64_t* varint() const { return std::get_if<std::uint64_t>(&value); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&value); }
};
using Fields = std::vector<std::pair<std::uint64_t, FieldValue>>;

std::expected<Fields, TransportError> parse_fields(std::span<const std::uint8_t> bytes);
// Every byte string numbered 2, in order.
std::vector<Bytes> field_all_bytes(const Fields& fields);

struct CircuitLimits {
  std::optional<std::uint64_t> duration_secs;
  std::optional<std::uint64_t> bytes;
  std::string to_string() const;
  friend bool operator==(const CircuitLimits&, const CircuitLimits&) = default;
};

struct ReservationTerms {
  std::uint64_t expire = 0;  // unix seconds
  std::vector<Bytes> addrs;  // the relay's multiaddrs in byte form, as sent
  std::string to_string() const;
  friend bool operator==(const ReservationTerms&, const ReservationTerms&) = default;
};

std::string debug_limits(const std::optional<CircuitLimits>& limits);

struct HopMessage {
  struct Reserve {
    friend bool operator==(const Reserve&, const Reserve&) = default;
  };
  struct Connect {
    Bytes dst;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Status {
    std::uint32_t code = 0;
    std::optional<ReservationTerms> reservation;
    std::optional<CircuitLimits> limit;
    friend bool operator==(const Status&, const Status&) = default;
  };
  std::variant<Reserve, Connect, Status> value;

  Bytes encode() const;
  static std::expected<HopMessage, TransportError> decode(std::span<const std::uint8_t> bytes);
  std::string to_string() const;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  struct Connect {
    Bytes src;
    std::optional<CircuitLimits> limit;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Status {
    std::uint32_t code = 0;
    friend bool operator==(const Status&, const Status&) = default;
  };
  std::variant<Connect, Status> value;

  Bytes encode() const;
  static std::expected<StopMessage, TransportError> decode(std::span<const std::uint8_t> bytes);
  std::string to_string() const;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

// "ok(100)", ..., "unknown_status(300)".
std::string status_name(std::uint64_t code);

// A reply in its debug form: read as UTF-8 with invalid runs replaced, quoted and escaped.
std::string debug_text(std::span<const std::uint8_t> bytes);

// The buffered reader and writer of one relay handshake on one stream. Every step takes the
// handshake's one absolute deadline.
class HandshakeBuf {
 public:
  explicit HandshakeBuf(platform::quic::Stream stream) : stream_(std::move(stream)) {}

  awaitable<std::expected<void, TransportError>> fill(Deadline deadline);
  awaitable<std::expected<std::uint64_t, TransportError>> read_uvarint(Deadline deadline);
  awaitable<std::expected<void, TransportError>> wait_for(Deadline deadline, std::size_t count);
  awaitable<std::expected<Bytes, TransportError>> read_frame(Deadline deadline, std::size_t max);
  awaitable<std::expected<void, TransportError>> write_all(Deadline deadline,
                                                           std::span<const std::uint8_t> bytes);
  // Ends our sending direction; a second call gives the first outcome. Never waits here.
  std::expected<void, TransportError> finish_write();
  // The stream and the bytes read past the last frame, in order.
  std::pair<platform::quic::Stream, Bytes> into_parts() &&;

  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  platform::quic::Stream stream_;
  Bytes buf_;
  std::size_t pos_ = 0;
  std::optional<std::expected<void, TransportError>> finished_;
};

}  // namespace corvane_transport::relay_wire
