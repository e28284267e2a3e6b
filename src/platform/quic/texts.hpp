// The fixed texts of platform_quic: error details and certificate refusals.
#pragma once

#include <string_view>

namespace platform::quic::texts {

// An error's display: its detail, one of the texts below.
inline constexpr std::string_view kDetail = "{}";
// Texts without braces are complete messages. Those with braces are fmt format strings, and being
// constexpr they let fmt check the placeholders against the arguments at compile time.
inline constexpr std::string_view kDeadlinePassed = "deadline passed";
inline constexpr std::string_view kEndpointClosed = "endpoint closed";
inline constexpr std::string_view kConnectionClosed = "connection closed";
inline constexpr std::string_view kClosedLocally = "connection closed locally";
// The code prints in hexadecimal with its prefix, so 256 reads "(code 0x100)".
inline constexpr std::string_view kClosedByPeer = "connection closed by peer (code {:#x})";
// Alert numbers print in decimal, unlike the close code above: alert 42 reads "(alert 42)".
inline constexpr std::string_view kPeerRefusedTls = "peer refused the TLS handshake (alert {})";
inline constexpr std::string_view kTlsFailed = "TLS handshake failed (alert {})";
// Takes the reason as its argument: with kNotX509 it reads "peer certificate refused: certificate
// is not valid X.509".
inline constexpr std::string_view kCertificateRefused = "peer certificate refused: {}";
inline constexpr std::string_view kIdleTimeout = "connection idle time-out";
inline constexpr std::string_view kPeerSilent = "peer stopped acknowledging";
// sweep_pending also gives this text to a handshake dropped early for lack of progress, so it does
// not prove that the full handshake time ran out.
inline constexpr std::string_view kHandshakeTimeout = "QUIC handshake time-out";
inline constexpr std::string_view kDropped = "connection dropped";
inline constexpr std::string_view kStreamReset = "stream reset by peer";
inline constexpr std::string_view kStreamStopped = "stream stopped by peer";
inline constexpr std::string_view kStreamFinished = "stream already finished";
// The step comes first, then what went wrong in it. setup_error passes kTlsSetup and the GnuTLS
// message, which gives "TLS setup: " followed by that message.
inline constexpr std::string_view kTlsStep = "{}: {}";
inline constexpr std::string_view kTlsSetup = "TLS setup";

// Why a peer's certificate was refused.
inline constexpr std::string_view kOneCertificate = "the peer must present exactly one certificate";
// Concerns ALPN rather than the certificate itself, though it is grouped with the certificate
// refusals.
inline constexpr std::string_view kNoLibp2pProtocol = "the libp2p protocol was not negotiated";
inline constexpr std::string_view kNotX509 = "certificate is not valid X.509";
inline constexpr std::string_view kOutsideValidity = "certificate is outside its validity period";
inline constexpr std::string_view kUnsupportedKey = "certificate public key is not supported";
inline constexpr std::string_view kBadSelfSignature = "certificate self-signature is invalid";
inline constexpr std::string_view kWeakHash =
    "certificate is self-signed with a hash weaker than 256 bits";
inline constexpr std::string_view kExtensionsUnreadable = "certificate extensions cannot be read";
// A repeated extension has its own text, apart from a missing one (kNoExtension) and an unreadable
// one (kExtensionMalformed), so the three cases stay distinct in an error.
inline constexpr std::string_view kExtensionTwice =
    "certificate carries the libp2p extension twice";
// Needs one argument that identifies the extension; the other refusals in this group are complete
// as written.
inline constexpr std::string_view kUnknownCritical =
    "certificate has an unknown critical extension {}";
inline constexpr std::string_view kNoExtension = "certificate lacks the libp2p extension";
inline constexpr std::string_view kExtensionMalformed = "libp2p extension is malformed";
inline constexpr std::string_view kNotEd25519 = "libp2p extension does not hold an Ed25519 key";
inline constexpr std::string_view kExtensionSignature = "libp2p extension signature is invalid";

// Steps of making our own certificate, named in its errors.
inline constexpr std::string_view kStepExport = "certificate export";
inline constexpr std::string_view kStepExtension = "certificate extension";
inline constexpr std::string_view kStepFields = "certificate fields";
inline constexpr std::string_view kStepKey = "certificate key";
inline constexpr std::string_view kStepPublicKey = "certificate public key";
inline constexpr std::string_view kStepSignature = "certificate signature";
// Names the certificate as a whole, where the steps above name one part or action.
inline constexpr std::string_view kStepCertificate = "certificate";

}  // namespace platform::quic::texts
