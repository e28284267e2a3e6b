/*
 * Gives names to the words and message templates that the family session code puts into results,
 * errors and log lines. The probe copies the reason words into its JSON object, while the
 * self-check error table in family_probe.hpp takes its templates from here. The tests compare many
 * of these values as literals, so a changed value alters what readers of results and logs see.
 */
#pragma once
// Texts of the asking side of family sessions: the opener's refusal words, the probe's result
// words, the family-verified road's words and the events of both.

#include <string_view>

namespace corvane_desktop::chat::texts::family_chat {

// ---- opening a session
inline constexpr std::string_view kPeerIdNotEd25519 = "peer_id_not_ed25519";
inline constexpr std::string_view kDialFailed = "dial_failed";
inline constexpr std::string_view kVerifierIneligible = "verifier_ineligible";
inline constexpr std::string_view kInvalidAccept = "invalid_accept";
inline constexpr std::string_view kProtocol = "protocol";
inline constexpr std::string_view kMisconfigured = "misconfigured";
// The probe's fallback word: probe_open_word returns it for a transport error while the session is
// negotiated.
inline constexpr std::string_view kOpenRefused = "open_refused";
inline constexpr std::string_view kPeerRejected = "peer_rejected";
// Not a reason: the probe compares it with the node's engine backend to pick the verifier backend.
inline constexpr std::string_view kVulkan = "vulkan";

// A round that did not commit, by the client's kinds.
inline constexpr std::string_view kRoundRejected = "rejected";
inline constexpr std::string_view kRoundCancelled = "cancelled";
inline constexpr std::string_view kRoundViolation = "violation";
// The word for a violation that poisons the session; a plain one gives "violation", and a refused
// round gives "session_torn_down".
inline constexpr std::string_view kRoundTornDown = "torn_down";
inline constexpr std::string_view kRoundDropped = "dropped";
inline constexpr std::string_view kRoundTimedOut = "timed_out";
inline constexpr std::string_view kRoundWindowTooLarge = "window_too_large";
inline constexpr std::string_view kRoundSessionTornDown = "session_torn_down";
// Failed rounds split by their text: "reject schema" gives this word, "recv result" gives "io".
inline constexpr std::string_view kRoundUnparsable = "unparsable_result";
inline constexpr std::string_view kRoundIo = "io";

// ---- the pairing round
inline constexpr std::string_view kPinUnpinned = "pin_unpinned";
inline constexpr std::string_view kDraftUnavailable = "draft_unavailable";
inline constexpr std::string_view kSelfcheckUnavailable = "selfcheck_unavailable";
inline constexpr std::string_view kLocalSelfcheck = "local_selfcheck";
inline constexpr std::string_view kPinMismatch = "pin_mismatch";
inline constexpr std::string_view kPairingConfirmed = "pairing_confirmed";
inline constexpr std::string_view kNoLocalEngine = "no local family engine (family tier off or degraded)";
// The braces take the engine's own error text.
inline constexpr std::string_view kEngineLoad = "engine load: {}";
inline constexpr std::string_view kEngineVerify = "engine verify: {}";

// ---- the probe command
inline constexpr std::string_view kHostingOff = "hosting_off";
inline constexpr std::string_view kNoProfile = "no_profile";
inline constexpr std::string_view kNoPresentableLease = "no_presentable_lease";
inline constexpr std::string_view kTrackerUnavailable = "tracker_unavailable";
inline constexpr std::string_view kLookupFailed = "lookup_failed";
inline constexpr std::string_view kIdentityUnavailable = "identity_unavailable";
inline constexpr std::string_view kNoEligiblePeer = "no_eligible_peer";
// Log words that differ from the returned ones: a failed lookup is logged as "lookup" but returned
// as "lookup_failed".
inline constexpr std::string_view kLogTrackerClient = "tracker_client";
inline constexpr std::string_view kLogLookup = "lookup";
inline constexpr std::string_view kLogDial = "dial";
// Log fields are strings, so "opened" is logged as this word, while the JSON result holds a
// boolean.
inline constexpr std::string_view kTrue = "true";

// ---- the family-verified road
inline constexpr std::string_view kElectedNoLocalEngine = "elected_no_local_engine";
inline constexpr std::string_view kBlockedContentContract = "blocked_content_contract";
inline constexpr std::string_view kTokenize = "tokenize: {}";
inline constexpr std::string_view kUnrenderable = "unrenderable_conversation";
inline constexpr std::string_view kCarrierTooLarge = "carrier_exceeds_frame_limit";
inline constexpr std::string_view kDeepUnavailable = "deep_verifier_unavailable";
inline constexpr std::string_view kDeepDisagreement = "deep_disagreement_recompute";
inline constexpr std::string_view kNoCommittedTokens = "no_committed_tokens";
inline constexpr std::string_view kDetokenizeFailed = "detokenize_failed";
inline constexpr std::string_view kEmptyReply = "empty_reply";
inline constexpr std::string_view kElected = "elected";
inline constexpr std::string_view kPhaseChat = "chat";
inline constexpr std::string_view kPhaseDraft = "draft";
inline constexpr std::string_view kPhaseVerify = "verify";
inline constexpr std::string_view kMode = "family-verified \u2014 peer {}\u2026 (slower by design)";
// The measuring carrier's stand-ins, each as long as the real value.
inline constexpr std::string_view kCarrierSession = "vd-0000000000000000";

// ---- events
inline constexpr std::string_view kEventProbe = "family.probe";
inline constexpr std::string_view kEventPairing = "family.probe.pairing";
inline constexpr std::string_view kEventEngage = "family.engage";
inline constexpr std::string_view kEventDraftFailed = "chat.family_verified.draft_failed";
inline constexpr std::string_view kEventSelfcheckFailed = "chat.family_verified.selfcheck_failed";
inline constexpr std::string_view kEventCompleted = "chat.family_verified.completed";

}  // namespace corvane_desktop::chat::texts::family_chat
