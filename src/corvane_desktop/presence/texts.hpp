/*
 * Shared wording for the hub presence code, held as constants so that a phase label, event name,
 * reason code or message is spelled in one place. Each is an inline constexpr view of a string
 * literal, so including this header in many sources needs no allocation and no start-up order.
 * Texts containing {} are format patterns whose single argument the user of the constant supplies;
 * the rest are used as they stand. The using-directive also makes the common texts reachable
 * through this namespace, where a constant declared here hides a common one of the same name.
 */
#pragma once
// Hub presence's texts: enrollment, registration and heartbeats, and lease earning.

#include <string_view>

#include "corvane_desktop/common/texts.hpp"

namespace corvane_desktop::presence::texts {

using namespace corvane_desktop::common::texts;

// ---- hub presence: enrollment, registration, heartbeats
inline constexpr std::string_view kPhaseEnrolling = "enrolling";
inline constexpr std::string_view kPhasePending = "pending";
inline constexpr std::string_view kPhaseEnrolled = "enrolled";
inline constexpr std::string_view kPhaseError = "error";
// The 30 s is plain text, here and in the next message, so a changed retry interval has to be
// changed in both.
inline constexpr std::string_view kDeviceEnrollFailed =
    "device enrollment failed: {} (retrying every 30 s)";
inline constexpr std::string_view kApprovalCheckFailed =
    "approval check failed: {} (retrying every 30 s)";
// Same value as kPhasePending but a separate constant: editing one leaves the other as it was.
inline constexpr std::string_view kPendingCode = "pending";
inline constexpr std::string_view kEventEnrollPending = "enroll.pending";
inline constexpr std::string_view kEventEnrollApproved = "enroll.approved";
inline constexpr std::string_view kEventEnrollError = "enroll.error";
inline constexpr std::string_view kEventRosterError = "roster.error";
inline constexpr std::string_view kEventHeartbeatError = "heartbeat.error";
// Carries its own newline, unlike the other patterns here.
inline constexpr std::string_view kRosterStderr = "corvane-desktop: roster: {}\n";
// Well-formed as a multiaddress, but the unspecified host and port 0 give a peer nothing to dial.
inline constexpr std::string_view kNoAddress = "/ip4/0.0.0.0/tcp/0";
inline constexpr std::string_view kRuntimeName = "llama.cpp";
inline constexpr std::string_view kMemberUserCode = "userCode";
inline constexpr std::string_view kMemberVerifyUrl = "verifyUrl";
inline constexpr std::string_view kMemberExpiresAt = "expiresAt";
inline constexpr std::string_view kMemberDeviceCode = "deviceCode";
inline constexpr std::string_view kMemberToken = "token";
inline constexpr std::string_view kMemberLeaseId = "leaseId";

// ---- lease earning
inline constexpr std::string_view kEventLeaseEarn = "lease.earn";
inline constexpr std::string_view kEventLeaseEarned = "lease.earned";
inline constexpr std::string_view kReasonNoLeaseId = "no_lease_id";
inline constexpr std::string_view kReasonTrackerClient = "tracker_client";
inline constexpr std::string_view kReasonChallengeEngine = "challenge_engine";
inline constexpr std::string_view kReasonChallengeRefused = "challenge_refused";
inline constexpr std::string_view kReasonLeaseDenied = "lease_denied";
inline constexpr std::string_view kLeaseIdMissing = "lease.id missing \u2014 register first";
inline constexpr std::string_view kLeaseIdEmpty = "lease.id empty";
inline constexpr std::string_view kGatewayTransport = "local gateway: {}";
inline constexpr std::string_view kGatewayBody = "local gateway body: {}";
inline constexpr std::string_view kGatewayError = "local gateway error: {}";
inline constexpr std::string_view kNoChoices = "no_choices";
inline constexpr std::string_view kNoChallengeId = "no challengeId in response";
inline constexpr std::string_view kProbeUrl = "http://{}/v1/chat/completions";
inline constexpr std::string_view kProbePrompt = "Say ok.";
inline constexpr std::string_view kMemberChallengeId = "challengeId";
inline constexpr std::string_view kMemberCapacityClass = "capacityClass";

}  // namespace corvane_desktop::presence::texts
