/*
 * Constant strings for the relay client, kept as compile-time string_views so that the codec and
 * the handshake code take their wording from one place. Some are used as they stand, as a protocol
 * name, an error context or a detail. Others are fmt patterns whose {} slots must match the call
 * site in number and order. The tests compare finished messages literally, so a changed word here
 * shows up there.
 */
#pragma once
// The fixed texts of the circuit relay client: protocol names, contexts and details.

#include <string_view>

namespace corvane_transport::relay_texts {

// Protocol names as multistream-select lines (each carries its newline).
inline constexpr std::string_view kMultistream = "/multistream/1.0.0\n";
// This name and the next two hold no newline, unlike kMultistream and kNa. mss_frame adds none
// either, so a caller has to append it before framing: the hop name is 31 bytes, and 32 with its
// newline.
inline constexpr std::string_view kHop = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStop = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view kTicket = "/cvp/relay-ticket/1";
// Framed by mss_frame this becomes four bytes: the length 0x03, then n, a and the newline.
inline constexpr std::string_view kNa = "na\n";

// Contexts.
inline constexpr std::string_view kProtobuf = "circuit relay protobuf";
// Context for faults in the framing itself, a bad length or an overlong uvarint. Faults inside a
// complete message use kProtobuf instead.
inline constexpr std::string_view kWire = "circuit relay wire";
// Context for a failed read that is not a timeout. A failed write carries no context from here;
// HandshakeBuf wraps it as a plain i/o error.
inline constexpr std::string_view kStream = "circuit relay stream";
inline constexpr std::string_view kInvalidRelayAddr = "invalid relay multiaddr";
inline constexpr std::string_view kAddress = "circuit relay address";
inline constexpr std::string_view kDial = "circuit relay dial";
inline constexpr std::string_view kStreamOpen = "circuit relay stream open";
inline constexpr std::string_view kMss = "multistream-select";
inline constexpr std::string_view kReserve = "circuit relay reserve";
inline constexpr std::string_view kAdmission = "relay admission";
inline constexpr std::string_view kAdmissionProtobuf = "relay admission protobuf";
inline constexpr std::string_view kStopContext = "circuit relay stop";
inline constexpr std::string_view kHopContext = "circuit relay hop";

// Field reader and message decoders.
inline constexpr std::string_view kTruncatedTag = "truncated field tag";
// Reported for keys 0 to 7, because the field number is the key shifted right by three.
inline constexpr std::string_view kFieldZero = "field number 0 is invalid";
inline constexpr std::string_view kTruncatedVarint = "truncated varint value";
inline constexpr std::string_view kTruncatedLength = "truncated length";
// Measured against the bytes left after the length: 0x0a 0x05 0x61 0x62 announces five and has
// two.
inline constexpr std::string_view kOverrun = "length-delimited field overruns the message";
inline constexpr std::string_view kWireType = "unsupported wire type {}";
inline constexpr std::string_view kMissingType = "missing type";
inline constexpr std::string_view kConnectWithoutPeer = "connect without peer";
inline constexpr std::string_view kConnectWithoutId = "connect peer without id";
// Also reported when the code is above kMaxStatusCode or was sent with another wire type, not just
// when it is absent.
inline constexpr std::string_view kStatusWithoutCode = "status without code";
inline constexpr std::string_view kReservationWithoutExpire = "reservation without expire";
inline constexpr std::string_view kUnknownHop = "unknown hop message type {}";
inline constexpr std::string_view kUnknownStop = "unknown stop message type {}";
// Covers a tenth byte that still has its continuation bit set, since nothing longer can fit 64
// bits.
inline constexpr std::string_view kUvarintTooLong = "uvarint longer than 10 bytes";
// Takes the announced length, then the cap. The range starts at 1 because an empty frame is
// refused as well.
inline constexpr std::string_view kFrameLength = "announced frame length {} outside 1..={}";

// Status names.
inline constexpr std::string_view kStatusForm = "{}({})";
// Takes just the number, so 300 reads unknown_status(300), in the same shape as a known name.
inline constexpr std::string_view kUnknownStatus = "unknown_status({})";

// Procedures.
inline constexpr std::string_view kNeedsP2p =
    "relay multiaddr must carry a /p2p/<relay-peer-id> suffix";
inline constexpr std::string_view kNotSupported = "Multiaddr is not supported: {}";
inline constexpr std::string_view kRelayPeerMismatch =
    "relay peer id does not match the /p2p/ address suffix";
inline constexpr std::string_view kBadHeaderEcho = "unexpected header echo {}";
inline constexpr std::string_view kRefusedProtocol = "relay refused protocol {}: {}";
inline constexpr std::string_view kOddReply = "unexpected multistream reply for {}: {}";
inline constexpr std::string_view kUnexpectedHop = "unexpected hop message {}";
inline constexpr std::string_view kRefusedReservation = "relay refused the reservation: {}";
inline constexpr std::string_view kExpiredReservation =
    "relay announced an already-expired reservation";
inline constexpr std::string_view kRefusedAdmission = "relay refused admission: {}";
inline constexpr std::string_view kRefusedCircuit = "relay refused the circuit: {}";
inline constexpr std::string_view kMissingHeader = "missing /multistream/1.0.0 header";
inline constexpr std::string_view kUnexpectedProtocol =
    "unexpected stream protocol {} (expected {})";
inline constexpr std::string_view kUnexpectedStop = "unexpected stop message {}";
inline constexpr std::string_view kBadTarget = "circuit target peer id does not parse: {}";
inline constexpr std::string_view kBadSource = "circuit source peer id does not parse: {}";

// Admission STATUS reader.
inline constexpr std::string_view kAdmissionType = "unexpected admission type";
inline constexpr std::string_view kAdmissionDuplicateCode = "duplicate admission code";
inline constexpr std::string_view kAdmissionUnknownField =
    "unknown or wrongly-typed admission field";
inline constexpr std::string_view kAdmissionNoType = "admission status without type";
inline constexpr std::string_view kAdmissionNoCode = "admission status without code";
inline constexpr std::string_view kAdmissionCodeRange = "admission code out of range";

inline constexpr std::string_view kCircuitAddress = "{}/p2p-circuit/p2p/{}";

// Debug forms of the wire messages.
inline constexpr std::string_view kDebugBytes = "[{}]";
// Joins both the bytes of one string and the strings of an address list.
inline constexpr std::string_view kDebugSeparator = ", ";
inline constexpr std::string_view kDebugNone = "None";
inline constexpr std::string_view kDebugSome = "Some({})";
// Doubled braces are fmt's escape for literal ones. A duration of 120 without a byte cap prints as
// CircuitLimits { duration_secs: Some(120), bytes: None }.
inline constexpr std::string_view kDebugLimits = "CircuitLimits {{ duration_secs: {}, bytes: {} }}";
// The second slot gets a list that is already joined, each address in its own brackets, as in [[4,
// 127, 0, 0, 1], [9]].
inline constexpr std::string_view kDebugTerms = "ReservationTerms {{ expire: {}, addrs: [{}] }}";
inline constexpr std::string_view kDebugReserve = "Reserve";
inline constexpr std::string_view kDebugHopConnect = "Connect {{ dst: {} }}";
inline constexpr std::string_view kDebugHopStatus =
    "Status {{ code: {}, reservation: {}, limit: {} }}";
inline constexpr std::string_view kDebugStopStatus = "Status {{ code: {} }}";
inline constexpr std::string_view kDebugStopConnect = "Connect {{ src: {}, limit: {} }}";

// Status names.
inline constexpr std::string_view kStatusOk = "ok";
// The names are bare; status_name adds the number through kStatusForm.
inline constexpr std::string_view kStatusReservationRefused = "reservation_refused";
inline constexpr std::string_view kStatusResourceLimitExceeded = "resource_limit_exceeded";
inline constexpr std::string_view kStatusPermissionDenied = "permission_denied";
inline constexpr std::string_view kStatusConnectionFailed = "connection_failed";
inline constexpr std::string_view kStatusNoReservation = "no_reservation";
inline constexpr std::string_view kStatusMalformedMessage = "malformed_message";
inline constexpr std::string_view kStatusUnexpectedMessage = "unexpected_message";

// The name of a STOP handshake task, for a failure it ends the reservation with.
inline constexpr std::string_view kTaskStopHandshake = "relay stop handshake";

}  // namespace corvane_transport::relay_texts
