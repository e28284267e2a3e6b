/*
 * Compile-time string constants in two shapes: complete messages and labels, and templates whose
 * `{}` slots are filled in when an error or address is shown. Templates nest: "transport i/o
 * error: frame rejected: length prefix outside 1..=256 KiB" is kFrameRejected and
 * kLengthOutOfRange joined in the shape of kInContext, then placed in kIo. The transport tests
 * compare whole messages with literals, so rewording a text that they cover fails there.
 */
#pragma once
// The fixed texts of the peer transport: error displays, contexts and path labels.

#include <string_view>

namespace corvane_transport::texts {

inline constexpr std::string_view kIo = "transport i/o error: {}";
inline constexpr std::string_view kTimeout = "transport operation timed out";
// The limit is spelled out as text here and again in kLengthOutOfRange, so a change of limit means
// editing both.
inline constexpr std::string_view kFrameTooLarge = "frame too large (max 256 KiB)";
inline constexpr std::string_view kHandshake = "handshake failed: {}";
inline constexpr std::string_view kNonLoopbackBind =
    "refusing non-loopback bind: signed-frame backend is loopback-only (ADR-018)";
inline constexpr std::string_view kSessionClosed = "session closed";
// Context first, then the detail, which may itself be an already joined text.
inline constexpr std::string_view kInContext = "{}: {}";
// An i/o error that shows its detail alone.
inline constexpr std::string_view kDetail = "{}";

inline constexpr std::string_view kFrameRejected = "frame rejected";
inline constexpr std::string_view kFrameDecode = "frame decode";
inline constexpr std::string_view kFrameEncode = "frame encode";
inline constexpr std::string_view kStreamRead = "libp2p stream read";
inline constexpr std::string_view kInboundStream = "libp2p inbound stream";
// Both ends are inclusive, so a length of zero counts as out of range.
inline constexpr std::string_view kLengthOutOfRange = "length prefix outside 1..=256 KiB";
inline constexpr std::string_view kEndedMidFrame = "stream ended mid-frame";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";
inline constexpr std::string_view kTooManyJsonPending = "too many JSON values pending";
inline constexpr std::string_view kTooManyMessagesPending = "too many messages pending";

inline constexpr std::string_view kInvalidBindAddress = "invalid bind address";
inline constexpr std::string_view kMultiaddr = "multiaddr";
inline constexpr std::string_view kListen = "libp2p listen";
// The name of an incoming connection's handshake task, for a failure it ends the listener with.
inline constexpr std::string_view kTaskHandshake = "incoming handshake";
inline constexpr std::string_view kAccept = "libp2p accept";
inline constexpr std::string_view kInvalidDialMultiaddr = "invalid dial multiaddr";
inline constexpr std::string_view kDial = "libp2p dial";
inline constexpr std::string_view kStreamOpen = "libp2p stream open";
inline constexpr std::string_view kUnsupportedDialAddress =
    "unsupported address for a direct QUIC dial: {}";
inline constexpr std::string_view kPeerIdMismatch =
    "quic peer id does not match the expected ADR-020 derivation";
inline constexpr std::string_view kInvalidCandidate = "invalid candidate multiaddr";
inline constexpr std::string_view kInvalidCircuit = "invalid circuit multiaddr";
inline constexpr std::string_view kCircuitNeedsRelay =
    "a /p2p-circuit address must follow a /p2p/<relay-peer-id>";
inline constexpr std::string_view kSocketAddrSyntax = "invalid socket address syntax";
inline constexpr std::string_view kInvalidMultiaddr = "invalid multiaddr";
inline constexpr std::string_view kUnknownProtocol = "unknown protocol string: {}";
inline constexpr std::string_view kMissingValue = "missing value for /{}";
// The first slot follows a slash and takes the protocol name; the second takes the reason.
// Swapping the arguments would still format without an error.
inline constexpr std::string_view kInvalidValue = "invalid value for /{}: {}";
inline constexpr std::string_view kPeerIdInvalidSize = "InvalidSize({})";
inline constexpr std::string_view kPeerIdUnsupportedCode = "UnsupportedCode({})";
inline constexpr std::string_view kListenTemplate = "/{}/{}/udp/{}/quic-v1";

// Labels for the path of a dial attempt; this one goes with a candidate that could not be
// classified.
inline constexpr std::string_view kPathUnparsed = "unparsed";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay";

}  // namespace corvane_transport::texts
