#pragma once
// Fixed texts of the requesting side of a remote inference.

#include <string_view>

namespace corvane_node::remote_texts {

inline constexpr std::string_view kCircuitMarker = "/p2p-circuit";
inline constexpr std::string_view kCircuitTargetMarker = "/p2p-circuit/p2p/";
inline constexpr std::string_view kPathUnparsed = "unparsed";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kImpostorContext = "circuit relay address";
inline constexpr std::string_view kImpostor =
    "circuit address names destination {}, not the expected {} — skipped (possible impostor "
    "address)";
inline constexpr std::string_view kAllFailedContext = "dial candidates";
inline constexpr std::string_view kAllFailed = "every candidate failed";
inline constexpr std::string_view kBadPeerId = "bad_peer_id: {}";
inline constexpr std::string_view kTransport = "transport: {}";

// ---- standard-error lines
inline constexpr std::string_view kDialAttemptFailed =
    "corvane-node: remote dial attempt failed ({} {}): {}\n";
inline constexpr std::string_view kDialFailed = "corvane-node: remote dial failed ({} {}): {}\n";
inline constexpr std::string_view kSendFailed = "corvane-node: remote send failed: {}\n";
inline constexpr std::string_view kReadFailed = "corvane-node: remote stream read failed: {}\n";
inline constexpr std::string_view kPeerRefused = "corvane-node: remote peer refused: {} {}\n";
// The name of the task that measures a pooled session and returns it to the pool.
inline constexpr std::string_view kTaskProbe = "pool probe";
inline constexpr std::string_view kCountersignRefused =
    "corvane-node: receipt countersign refused: {}\n";
inline constexpr std::string_view kReceiptDropped =
    "corvane-node: receipt of {} dropped: {} receipts were waiting untaken\n";
inline constexpr std::string_view kAckFailed = "corvane-node: receipt ack best-effort failed: {}\n";
inline constexpr std::string_view kStreamLimit = "corvane-node: remote stream ended: {}\n";
inline constexpr std::string_view kDialHeldBack =
    "corvane-node: remote dial held back: the last dial of {} failed everywhere\n";

// ---- failure stages and outcome codes
inline constexpr std::string_view kStageDial = "dial";
inline constexpr std::string_view kStageSend = "send";
inline constexpr std::string_view kStageStreamRead = "stream_read";
inline constexpr std::string_view kStageRttProbe = "rtt_probe";
inline constexpr std::string_view kCodeTransport = "transport";
inline constexpr std::string_view kCodeConnectionClosed = "connection_closed";
// A completed frame whose finish reason says the run failed, or names no reason we know.
inline constexpr std::string_view kCodeRemoteFailed = "executor_error";
// The stream outlived the request's own deadline, or sent more tokens than it asked for.
inline constexpr std::string_view kCodeStreamDeadline = "stream_deadline";
inline constexpr std::string_view kCodeOverBudget = "stream_over_budget";

}  // namespace corvane_node::remote_texts
