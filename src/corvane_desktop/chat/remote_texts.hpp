/*
 * Supplies compile-time constants in groups that follow the receipts, the stream drain,
 * addressing, the swarm roads and the cross check. Strings with {} are format patterns whose
 * placeholders are filled in order, so their number and order form a contract with the formatting
 * call. Some values are repeated rather than shared: "sched.shadow.realized" and "state.sqlite"
 * also stand in shadow_texts.hpp, and changing one copy alone would split a name that both headers
 * spell the same way.
 */
#pragma once
// The remote chat roads' own words: telemetry events and fields, reason codes, mode labels and
// the cross check's verifier prompt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane_desktop::chat::remote_texts {

// ---- job receipts
inline constexpr std::string_view kReceiptEvent = "chat.receipt";
inline constexpr std::string_view kDigestPrefix = "sha256:";
inline constexpr std::string_view kPhaseDigest = "digest";
inline constexpr std::string_view kPhaseEncode = "encode";
inline constexpr std::string_view kPhasePost = "post";
inline constexpr std::string_view kPhaseLocalRecord = "local_record";
inline constexpr std::string_view kPhaseBacklog = "backlog";
inline constexpr std::string_view kBacklogFull =
    "{} receipts already wait for the hub; this one is recorded here and not posted";
inline constexpr std::string_view kReasonUnknown = "unknown";
inline constexpr std::string_view kStoreFile = "state.sqlite";

// ---- the stream drain
inline constexpr std::string_view kStreamIncomplete = "stream ended without completion";

// ---- addresses and requests
inline constexpr std::string_view kUnspecifiedIpv4 = "0.0.0.0";
// Has no leading slash, unlike the two marks below, so it equals the bare protocol component of a
// multiaddress.
inline constexpr std::string_view kQuicSuffix = "quic-v1";
inline constexpr std::string_view kCircuitMark = "/p2p-circuit";
// The closing slash keeps this mark from matching inside "/p2p-circuit". In
// "/p2p/A/p2p-circuit/p2p/B" it occurs twice, before the relay's id and before the target's, so
// the last occurrence is the one that names the target.
inline constexpr std::string_view kPeerMark = "/p2p/";
inline constexpr std::string_view kChatIdPrefix = "chat-";
inline constexpr std::string_view kCrossIdPrefix = "crosscheck-";
// The same number as kDefaultOutputTokens in shadow.cpp; if only one changes, the shadow ranking
// estimates a different reply size from this default.
inline constexpr std::uint32_t kDefaultMaxTokens = 256;
inline constexpr std::uint32_t kChatDeadlineMs = 120000;
inline constexpr std::uint8_t kLookupLimit = 10;
// Hub lookups one scan of other profiles has under way at once.
inline constexpr std::size_t kLookupsAtOnce = 4;
inline constexpr std::string_view kLeaseIdFile = "lease.id";
// The bar keeps the two parts apart: "ab" with "c" gives "ab|c", while "a" with "bc" gives "a|bc",
// so the pairs do not collide.
inline constexpr std::string_view kPoolKey = "{}|{}";
inline constexpr std::string_view kNone = "none";

// ---- the same-profile road
inline constexpr std::string_view kSwarmEvent = "chat.swarm";
inline constexpr std::string_view kSwarmErrorEvent = "chat.swarm.error";
inline constexpr std::string_view kSwarmFallbackEvent = "chat.swarm.fallback";
inline constexpr std::string_view kSwarmEmptyEvent = "chat.swarm.empty";
inline constexpr std::string_view kSwarmCompletedEvent = "chat.swarm.completed";
inline constexpr std::string_view kShadowRealizedEvent = "sched.shadow.realized";
inline constexpr std::string_view kPhaseTracker = "tracker";
inline constexpr std::string_view kPhaseLookup = "lookup";
inline constexpr std::string_view kPhaseLocalFallback = "local_fallback";
inline constexpr std::string_view kReasonIdentity = "identity";
inline constexpr std::string_view kReasonNoEligiblePeer = "no_eligible_peer";
// The detail follows the colon, so a reader of the logs has to match the prefix and not the whole
// reason.
inline constexpr std::string_view kReasonLocalFallback = "local_fallback:{}";
inline constexpr std::string_view kReasonEmptyReply = "empty_reply";
inline constexpr std::string_view kFamilyFellBack = "elected_fell_back";
// Opens with a separator so that one attempt after another can be appended to the same text.
inline constexpr std::string_view kDialAttempt = "; {} {}: {}";
inline constexpr std::string_view kServedRemote = "remote";
inline constexpr std::string_view kServedLocalFallback = "local_fallback";
inline constexpr std::string_view kServedBySwarm = "swarm";
inline constexpr std::string_view kShadowNoAction = "shadow-no-action";
inline constexpr std::string_view kUnmeasured = "unmeasured";
// The two pieces stand on either side of an ellipsis: "12D3" and "wxyz" would show as a shortened
// id, 12D3…wxyz.
inline constexpr std::string_view kModeRemote = "swarm \u2014 remote peer {}\u2026{}";
// The leading space lets this be appended straight to a mode label.
inline constexpr std::string_view kRelayed = " (relayed)";
inline constexpr std::string_view kModeDialFailed = "local (remote dial failed)";
// Takes the mode label first and the failure second; swapped arguments would still format without
// an error.
inline constexpr std::string_view kModeStreamFailed = "{} (remote failed: {})";
inline constexpr std::string_view kLocal = "local";

// ---- the other-profile road
inline constexpr std::string_view kCrossEvent = "chat.swarm.cross";
inline constexpr std::string_view kModeCross = "swarm \u2014 remote peer {}\u2026{} \u00b7 {}";
inline constexpr std::string_view kCrossFamily = "cross_family_single_peer";
inline constexpr std::size_t kCrossMaxCandidates = 6;
inline constexpr std::string_view kPhaseScan = "scan";
inline constexpr std::string_view kPhaseLease = "lease";
inline constexpr std::string_view kPhaseDial = "dial";
inline constexpr std::string_view kPhaseServe = "serve";

// ---- the cross check
inline constexpr std::string_view kCheckEvent = "chat.crosscheck";
// Smaller than the 256 tokens of a chat reply because the verifier is asked for a single line and
// then to stop.
inline constexpr std::uint32_t kCheckMaxTokens = 96;
inline constexpr std::uint32_t kCheckDeadlineMs = 20000;
inline constexpr std::size_t kQuestionChars = 2000;
inline constexpr std::size_t kAnswerChars = 4000;
// Lower case, while the prompt asks for "VERDICT: CONFIRMED". A comparison with this mark or the
// verdict words below must ignore case, or an obedient reply would match none of them.
inline constexpr std::string_view kVerdictMark = "verdict:";
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kDisagree = "disagree";
// Not one of the two verdicts the prompt offers, so a reply that follows the prompt does not
// contain it as its verdict.
inline constexpr std::string_view kInconclusive = "inconclusive";
inline constexpr std::string_view kEmDash = "\u2014";
inline constexpr std::string_view kModeChecked = "{} \u00b7 cross-checked by {} ({})";
inline constexpr std::string_view kOwnHostedModel = "own hosted model";
inline constexpr std::string_view kOriginRemote = "remote";
inline constexpr std::string_view kOriginLocal = "local";
inline constexpr std::string_view kPhaseStart = "start";
inline constexpr std::string_view kPhaseLocalDial = "local_dial";
inline constexpr std::string_view kPhaseLocalStatus = "local_status";
inline constexpr std::string_view kPhaseLocalBody = "local_body";
inline constexpr std::string_view kUnknownStatus = "<unknown status code>";
// A typed duration in seconds, unlike kCheckDeadlineMs, which is a bare count of milliseconds; the
// two cannot be compared without converting.
inline constexpr std::chrono::seconds kLocalJudgeTimeout{45};
inline constexpr std::string_view kChatCompletionsUrl = "http://{}/v1/chat/completions";
// Reason codes of a check without a verdict.
inline constexpr std::string_view kNoReply = "no_reply";
inline constexpr std::string_view kNoUserTurn = "no_user_turn";
inline constexpr std::string_view kCheckIdentity = "identity";
inline constexpr std::string_view kVerifierHttp = "verifier_http";
inline constexpr std::string_view kVerifierEmpty = "verifier_empty";
inline constexpr std::string_view kTrackerUnavailable = "tracker_unavailable";
inline constexpr std::string_view kNoLease = "no_lease";
inline constexpr std::string_view kNoVerifierPeer = "no_verifier_peer";
inline constexpr std::string_view kNoDialableAddr = "no_dialable_addr";
inline constexpr std::string_view kLeaseRefused = "lease_refused";
inline constexpr std::string_view kDialFailed = "dial_failed";
inline constexpr std::string_view kNoVerifier = "no_verifier";

// The user's message fills the first placeholder and the answer under check the second; swapped,
// the prompt would still format but have the question judged. Braces inside the filled texts are
// harmless, whereas a literal brace added to this pattern must be doubled. The two verdict words
// have to keep matching kVerdictMark, kConfirmed and kDisagree apart from case.
inline constexpr std::string_view kVerifierPrompt =
    "You are the independent verifier in a Corvane. A different model answered a user's message. "
    "Check that answer for factual errors, contradictions with the question, and wrong refusals. "
    "Do not rewrite it and do not answer the question yourself. Reply with EXACTLY one first "
    "line, in English:\nVERDICT: CONFIRMED\nor\nVERDICT: DISAGREE \u2014 one short reason\nThen "
    "stop.\n\nUSER MESSAGE:\n{}\n\nANSWER TO CHECK:\n{}";

// The name of a job receipt's task in "task.failed" lines.
inline constexpr std::string_view kTaskReceipt = "job receipt";

}  // namespace corvane_desktop::chat::remote_texts
