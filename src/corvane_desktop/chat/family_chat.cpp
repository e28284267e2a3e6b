/*
 * Answers one chat turn by drafting tokens on this node and committing what other hosts of the
 * profile verified. The prompt is tokenized once, and the same ids go into the sessions, the
 * self-check engine and the prefix of each draft. In a round a window must pass the local
 * self-check, then the production peer, then the deep verifiers, before any of it is committed.
 * Local checks come before any dial, and text is emitted only once no refusal is left to happen. A
 * turn that declines logs its reason and yields no reply, while a stop after some commits still
 * gives the shorter answer.
 */
#include "corvane_desktop/chat/family_chat.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "corvane_desktop/chat/chat_reply.hpp"
#include "corvane_desktop/chat/family_chat_texts.hpp"
#include "corvane_desktop/chat/family_probe.hpp"
#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_session/session.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_desktop::chat {

namespace json = boost::json;
namespace vd = corvane_node::verifydrafts;
namespace neg = corvane_session::negotiation;
namespace t = texts::family_chat;
using boost::asio::awaitable;
using corvane_telemetry::Level;

namespace {

// In bytes of the carrier's JSON text, 256 * 1024; a carrier of exactly this size still passes.
constexpr std::size_t kCarrierLimit = 262144;
// Tokens for a turn that names no limit. An explicit limit of 0 is kept: no round runs and the
// turn is refused for having committed nothing.
constexpr std::uint32_t kDefaultBudget = 256;
// Upper bound on a draft window, however large a window the production peer accepts.
constexpr std::uint32_t kWindowCap = 8;
constexpr std::size_t kModePeerChars = 12;

// Only a rejected offer carries a cause of its own, whose wire word is passed on. Without that
// cause it reads the same as a transport failure. The switch has no default, so a kind added later
// ends in the general refusal until it gets its own case.
std::string open_reason(const vd::ClientOpenError& e) {
  using K = vd::ClientOpenError::Kind;
  switch (e.kind()) {
    case K::OfferRejected: {
      const auto* reason = e.cause<neg::SessionRejectReason>();
      return reason ? std::string(neg::wire_word(*reason)) : std::string(t::kOpenRefused);
    }
    case K::CannotBatchVerify: return std::string(t::kVerifierIneligible);
    case K::InvalidAccept: return std::string(t::kInvalidAccept);
    case K::ProtocolViolation: return std::string(t::kProtocol);
    case K::Misconfigured: return std::string(t::kMisconfigured);
    case K::Transport: break;
  }
  return std::string(t::kOpenRefused);
}

// The length of the pin carrier these tokens would travel in, with stand-ins of the real
// lengths for what is only known once a session is negotiated.
std::size_t carrier_length(const std::string& profile, std::span<const std::uint32_t> tokens,
                           const corvane_identity::installation::InstallationIdentity& identity) {
  // The frame is really serialised, because its size depends on the token values and the profile
  // text and not just on the token count. The probe is only measured and then dropped, so its
  // signature need not verify.
  neg::WirePinCarrier probe;
  probe.session_id = std::string(t::kCarrierSession);
  probe.protocol_version = std::string(corvane_session::PROTOCOL_VERSION);
  probe.seq = 1;
  probe.round = 0;
  probe.profile_id = profile;
  probe.generation_params_hash = std::string(64, '0');
  probe.prompt_tokens.assign(tokens.begin(), tokens.end());
  probe.pin_commitment = std::string(64, '0');
  probe.nonce = std::string(16, '0');
  probe.deadline_ms = 120000;
  // The sender is the real one, since this node's public key is already known before any session.
  probe.sender = corvane_identity::installation::installation_id_for(identity.public_key());
  probe.signature = std::string(88, '0');
  return probe.to_json_text().size();
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The field list is built at run time because the detail field is left out altogether when there
// is none, rather than logged empty.
void log_refusal(const corvane_telemetry::Telemetry& telemetry, const std::string& peer,
                 std::string_view reason, const std::optional<std::string>& detail) {
  Fields f{{"phase", std::string(t::kPhaseChat)},
           {"peer", peer},
           {"engaged", "false"},
           {"reason", std::string(reason)}};
  if (detail) f.emplace_back("detail", *detail);
  telemetry.log(Level::Info, t::kEventEngage, std::span<const std::pair<std::string, std::string>>(f));
}

// Both members must match: equal tokens with a divergence point on one side only still count as
// different verdicts.
bool same_verdict(const vd::RoundOutcome& a, const vd::RoundOutcome& b) {
  return a.accepted_tokens == b.accepted_tokens && a.divergence_point == b.divergence_point;
}

}  // namespace

// Turns a failed round into the word used as stop reason or log detail. Every kind but the general
// failure maps directly; that one is split further by its detail text.
std::string_view family_round_failure_word(const vd::RoundError& error) {
  using K = vd::RoundError::Kind;
  switch (error.kind()) {
    case K::Rejected: return t::kRoundRejected;
    case K::Cancelled: return t::kRoundCancelled;
    case K::Violation: return t::kRoundViolation;
    case K::PoisoningViolation: return t::kRoundTornDown;
    case K::Ignored: return t::kRoundDropped;
    case K::TimedOut: return t::kRoundTimedOut;
    case K::WindowOutOfRange: return t::kRoundWindowTooLarge;
    case K::Refused: return t::kRoundSessionTornDown;
    case K::Failed: break;
  }
  // A reply that came but could not be read, else the wire or the signing failed.
  const auto& step = error.detail();
  // These texts must match the round error's detail exactly. If the wording there changes, an
  // unreadable reply is reported as an I/O failure instead.
  if (step == "reject schema" || step == "cancel schema" || step == "unexpected reply frame")
    return t::kRoundUnparsable;
  return t::kRoundIo;
}

awaitable<std::expected<FamilySession, FamilyOpenFailure>> open_family_session(
    std::string profile_id, std::string dial_addr, std::string peer_id,
    const corvane_identity::installation::InstallationIdentity& identity,
    std::vector<std::uint32_t> prompt_tokens, std::optional<std::string> lease,
    std::optional<std::string> backend) {
  // The expected key comes from the peer id itself, so an id that yields none ends here, before
  // any dial, with the id as the detail.
  auto key = vd::verifying_key_from_peer_id(peer_id);
  if (!key) co_return std::unexpected(FamilyOpenFailure{std::string(t::kPeerIdNotEd25519), peer_id});

  vd::VerifyDraftsClientConfig config(std::move(profile_id), *key);
  config.lease = std::move(lease);
  config.prompt_tokens = std::move(prompt_tokens);
  config.deadline_ms = 20000;
  // An absent backend compares unequal to any text and so ends up as cpu.
  config.verifier_backend = backend == t::kVulkan ? neg::Backend::vulkan : neg::Backend::cpu;
  config.preset = neg::Preset::verified;

  // The dial gets the same key the config holds, so the transport and the negotiation expect one
  // and the same peer.
  auto dialed = co_await vd::dial_quic(identity, dial_addr, key->bytes(), kFamilyDialLimit);
  if (!dialed)
    co_return std::unexpected(FamilyOpenFailure{std::string(t::kDialFailed), dialed.error().to_string()});

  // Whatever the client logs while opening goes nowhere.
  auto discarded = corvane_telemetry::Telemetry::memory().first;
  auto opened =
      co_await FamilySession::negotiate(std::move(*dialed), std::move(config), identity, discarded);
  if (!opened) co_return std::unexpected(FamilyOpenFailure{open_reason(opened.error()), opened.error().to_string()});
  co_return std::move(*opened);
}

namespace {

// Why a family-verified turn declined: the refusal's reason word and its detail.
struct Declined {
  // Ends up as the reason field of the refusal line, so it is a fixed word or a wire word; free
  // text belongs in the detail.
  std::string reason;
  std::optional<std::string> detail;
};

// What the production peer and the deep verifiers of one turn verify over.
struct Cohort {
  // Its verdict is the reference: the tokens it accepts are the ones committed, and the deep
  // verifiers only confirm them.
  FamilySession main;
  // May be empty, in which case the turn rests on the main session alone.
  std::vector<std::pair<std::string, FamilySession>> deep;  // by peer id, in the cohort's order
};

// The drafting rounds' outcome: the tokens committed, how many rounds did it, and why they
// stopped early if they did.
struct Drafted {
  // Never longer than the turn's budget.
  std::vector<std::uint32_t> committed;
  // Counts the rounds that reached the commit; a round that was stopped on the way is not
  // included.
  std::uint32_t rounds = 0;
  // Can be set beside committed tokens; the caller looks at it only when nothing was committed.
  std::optional<std::string> stop_reason;
};

// The prompt's token ids on this node's engine, when they fit the pin carrier.
awaitable<std::expected<std::vector<std::uint32_t>, Declined>> family_prompt(
    const corvane_node::RuntimePtr& runtime, const std::string& profile,
    const std::vector<corvane_gateway::NormalizedMessage>& messages,
    const corvane_identity::installation::InstallationIdentity& identity) {
  auto tokenized =
      co_await corvane_node::runtime_tokenize(runtime, corvane_node::executor::render_chatml(messages));
  // The failures in this function share one reason word; the detail tells them apart.
  if (!tokenized) {
    co_return std::unexpected(Declined{std::string(t::kBlockedContentContract),
                                       fmt::format(t::kTokenize, tokenized.error().to_string())});
  }
  if (tokenized->empty())
    co_return std::unexpected(Declined{std::string(t::kBlockedContentContract), std::string(t::kUnrenderable)});
  // Checked before the first dial, since each session of the turn is opened with this same prompt.
  if (carrier_length(profile, *tokenized, identity) > kCarrierLimit)
    co_return std::unexpected(Declined{std::string(t::kBlockedContentContract), std::string(t::kCarrierTooLarge)});
  co_return std::move(*tokenized);
}

// The session with the production peer, then one with each deep verifier that opens (one that
// does not is logged and left out).
awaitable<std::expected<Cohort, Declined>> open_cohort(
    const corvane_telemetry::Telemetry& telemetry, const std::string& profile, const std::string& peer_addr,
    const std::string& peer_id, const corvane_identity::installation::InstallationIdentity& identity,
    const std::vector<FamilyCohortPeer>& cohort, const std::vector<std::uint32_t>& prompt,
    const std::optional<std::string>& lease, const std::optional<std::string>& backend) {
  // This session is required: if it does not open, the turn declines and no deep verifier is
  // dialed.
  auto main = co_await open_family_session(profile, peer_addr, peer_id, identity, prompt, lease, backend);
  if (!main) co_return std::unexpected(Declined{main.error().reason, main.error().detail});
  Cohort out{std::move(*main), {}};
  // Opened one after another, so slow or unreachable verifiers add their waiting times together
  // before drafting starts.
  for (const auto& verifier : cohort) {
    auto opened = co_await open_family_session(profile, verifier.dial_addr, verifier.peer_id, identity, prompt,
                                               lease, backend);
    if (!opened) {
      log_refusal(telemetry, verifier.peer_id, opened.error().reason, opened.error().detail);
      continue;
    }
    out.deep.emplace_back(verifier.peer_id, std::move(*opened));
  }
  co_return std::move(out);
}

// Whether every deep verifier agrees with the production peer's verdict on `draft`; the reason
// to stop when one does not or cannot.
awaitable<std::optional<std::string>> deep_disagreement(const corvane_telemetry::Telemetry& telemetry,
                                                        Cohort& cohort, const std::vector<std::uint32_t>& draft,
                                                        const vd::RoundOutcome& outcome) {
  // Asks the verifiers in turn and returns at the first that fails or differs; those after it
  // never see this draft. The caller then ends the drafting, so the sessions need not be brought
  // back in step.
  for (auto& [deep_peer, session] : cohort.deep) {
    auto confirmed = co_await session.round(draft);
    if (!confirmed) {
      // The round's own failure word is kept as the log detail, while the turn stops with the
      // broader reason.
      log_refusal(telemetry, deep_peer, t::kDeepUnavailable,
                  std::string(family_round_failure_word(confirmed.error())));
      co_return std::string(t::kDeepUnavailable);
    }
    if (!same_verdict(outcome, *confirmed)) {
      log_refusal(telemetry, deep_peer, t::kDeepDisagreement, std::nullopt);
      co_return std::string(t::kDeepDisagreement);
    }
  }
  co_return std::nullopt;
}

// The rounds: draft a window here, self-check it on the family engine, have the production peer
// and every deep verifier verify it, and commit what they accepted, until the budget is spent.
awaitable<Drafted> draft_rounds(const corvane_telemetry::Telemetry& telemetry, const corvane_node::RuntimePtr& runtime,
                                vd::BatchVerifyEngine& engine, Cohort& cohort, const std::string& profile,
                                const std::string& peer_id, const std::vector<std::uint32_t>& prompt,
                                std::uint32_t budget) {
  Drafted out;
  // Held to 1 through 8: a peer that accepts 0 gives 1, one that accepts 4 gives 4, and one that
  // accepts 32 gives 8. The lower bound keeps the loop from asking for windows of no tokens.
  const std::uint32_t cap = std::min(std::max(cohort.main.accept().engine.batch_window_max, 1U), kWindowCap);
  const vd::GenerationParams sampling{std::nullopt, 1.0F, 1.0F, 40};
  auto& committed = out.committed;
  while (committed.size() < budget) {
    const auto remaining = static_cast<std::uint32_t>(budget - committed.size());
    // With a budget of 20 and 18 tokens committed, 2 remain, so a cap of 8 still gives a window of
    // 2.
    const std::uint32_t window = std::min(remaining, cap);
    // Rebuilt each round from what was committed, not from what was drafted, so the next draft
    // continues after the verifier's verdict.
    std::vector<std::uint32_t> prefix = prompt;
    prefix.insert(prefix.end(), committed.begin(), committed.end());
    auto drafted = co_await corvane_node::runtime_propose_window(runtime, profile, std::move(prefix), window);
    if (!drafted) {
      out.stop_reason = std::string(t::kDraftUnavailable);
      const auto error = drafted.error().to_string();
      telemetry.log(Level::Warn, t::kEventDraftFailed, {{"phase", t::kPhaseDraft}, {"error", std::string_view(error)}});
      break;
    }
    std::vector<std::uint32_t> draft = std::move(*drafted);
    // Holds the draft to the budget even if the runtime returns more tokens than were asked for.
    if (draft.size() > remaining) draft.resize(remaining);
    // Nothing more to draft is a normal end, so no stop reason is set; tokens committed earlier
    // become the answer.
    if (draft.empty()) break;

    auto checked = co_await engine.verify_window(draft, sampling);
    if (!checked) {
      out.stop_reason = std::string(t::kSelfcheckUnavailable);
      const auto error = checked.error().to_string();
      telemetry.log(Level::Warn, t::kEventSelfcheckFailed, {{"phase", t::kPhaseVerify}, {"error", std::string_view(error)}});
      break;
    }
    // The whole window must pass here before a peer sees it. If 5 of 8 tokens are accepted,
    // drafting stops and not even those 5 are committed.
    if (checked->accepted != draft.size()) {
      out.stop_reason = std::string(t::kLocalSelfcheck);
      telemetry.log(Level::Info, t::kEventEngage,
                    std::span<const std::pair<std::string, std::string>>(
                        Fields{{"phase", std::string(t::kPhaseChat)},
                               {"peer", peer_id},
                               {"engaged", "false"},
                               {"reason", std::string(t::kLocalSelfcheck)},
                               {"window", std::to_string(draft.size())},
                               {"accepted", std::to_string(checked->accepted)}}));
      break;
    }

    // Runs before the deep verifiers because their verdicts are compared with this outcome.
    auto outcome = co_await cohort.main.round(draft);
    if (!outcome) {
      out.stop_reason = std::string(family_round_failure_word(outcome.error()));
      break;
    }
    // Must stay ahead of the commit below, so that a disputed window leaves no tokens in the
    // answer.
    if (auto disagreed = co_await deep_disagreement(telemetry, cohort, draft, *outcome)) {
      out.stop_reason = std::move(disagreed);
      break;
    }

    // The verifier's next token rides along with the accepted ones; it must not carry the answer
    // past the turn's budget.
    const auto& accepted = outcome->accepted_tokens;
    // With 2 tokens remaining and 3 accepted, the first 2 are committed and the loop ends with the
    // budget spent exactly.
    committed.insert(committed.end(), accepted.begin(),
                     accepted.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(accepted.size(), remaining)));
    ++out.rounds;
    // A short draft that was accepted without divergence means the drafting ran out: 5 tokens for
    // a window of 8 end the turn. Had it diverged, the committed tokens would differ from the
    // draft, so another round is worth running.
    if (!outcome->divergence_point && draft.size() < window) break;
  }
  co_return out;
}

// The reply of a turn whose answer was committed: the lines it leaves and the record.
json::object family_reply(const corvane_telemetry::Telemetry& telemetry, const std::string& peer_id,
                          std::string content, const Drafted& drafted, std::uint32_t cohort_size,
                          std::int64_t elapsed) {
  // Named strings, because the log fields only view their text and both lines below use them.
  const auto tokens = std::to_string(drafted.committed.size());
  const auto elapsed_text = std::to_string(elapsed);
  const auto rounds_text = std::to_string(drafted.rounds);
  const auto cohort_text = std::to_string(cohort_size);
  telemetry.log(Level::Info, t::kEventEngage,
                {{"phase", t::kPhaseChat},
                 {"peer", peer_id},
                 {"engaged", t::kTrue},
                 {"reason", t::kElected},
                 {"cohort", cohort_text},
                 {"rounds", rounds_text},
                 {"tokens", tokens},
                 {"elapsed_ms", elapsed_text}});
  telemetry.log(Level::Info, t::kEventCompleted,
                {{"peer", peer_id},
                 {"rounds", rounds_text},
                 {"completion_tokens", tokens},
                 {"elapsed_ms", elapsed_text}});

  // Cut by characters, not bytes, so the shown id never ends in the middle of a UTF-8 sequence.
  const std::string_view shown(peer_id.data(), platform::codec::utf8::prefix_bytes(peer_id, kModePeerChars));
  ChatReply reply;
  reply.content = std::move(content);
  reply.mode = fmt::format(t::kMode, shown);
  reply.completion_tokens = drafted.committed.size();
  // The cast relies on the caller having held the elapsed time to 0 or more.
  reply.elapsed_ms = static_cast<std::uint64_t>(elapsed);
  reply.tokens_per_second = tokens_per_second(reply.completion_tokens, reply.elapsed_ms);
  reply.family_engage = EngageLabel{true, std::string(t::kElected), json::object{{"cohort", cohort_size}}};
  return reply.to_json().as_object();
}

}  // namespace

awaitable<std::optional<json::object>> try_family_verified_chat(
    std::optional<std::uint32_t> max_tokens, ChatState& state, std::string profile,
    std::vector<corvane_gateway::NormalizedMessage> messages, std::string peer_addr,
    std::string peer_id, const corvane_identity::installation::InstallationIdentity& identity,
    std::vector<FamilyCohortPeer> cohort, DeltaEmitter emit, std::optional<std::string> lease) {
  // The handle is held for the whole turn, since the reference and the lambda below depend on it
  // across every suspension.
  const auto telemetry_handle = state.telemetry();
  const auto& telemetry = *telemetry_handle;
  // Logs the refusal and gives back the empty reply, so each declining exit is a single statement
  // and none goes unlogged.
  auto refuse = [&](std::string_view reason, std::optional<std::string> detail = std::nullopt) {
    log_refusal(telemetry, peer_id, reason, detail);
    return std::optional<json::object>();
  };

  corvane_node::RuntimePtr runtime;
  std::shared_ptr<const vd::FamilyEngineSource> source;
  std::optional<std::string> backend;
  {
    // The block copies out the few facts needed and then drops the rest; the turn goes on with its
    // own handles to the runtime and the engine source.
    auto facts = co_await state.facts();
    if (facts.node) {
      runtime = facts.node->runtime;
      backend = facts.node->engine_backend;
    }
    source = std::move(facts.family_engine);
  }
  // Also covers a node that is not running, as the runtime then stays null.
  if (!runtime || !source) co_return refuse(t::kElectedNoLocalEngine);

  auto prompt = co_await family_prompt(runtime, profile, messages, identity);
  if (!prompt) co_return refuse(prompt.error().reason, prompt.error().detail);
  auto sessions = co_await open_cohort(telemetry, profile, peer_addr, peer_id, identity, cohort, *prompt, lease, backend);
  if (!sessions) co_return refuse(sessions.error().reason, sessions.error().detail);
  // Rooted at the same prompt ids the sessions were opened with, so the self-check and the peers
  // judge a draft against the same context.
  auto engine = co_await source->engine_for_root(*prompt);
  if (!engine)
    co_return refuse(t::kSelfcheckUnavailable,
                     fmt::format(t::kEngineLoad, engine.error().to_string()));

  // Taken after the sessions and the engine are ready, so the reported time and speed leave out
  // dialing and loading.
  const auto started = std::chrono::steady_clock::now();
  const std::uint32_t budget = max_tokens.value_or(kDefaultBudget);
  const auto drafted = co_await draft_rounds(telemetry, runtime, **engine, *sessions, profile, peer_id, *prompt, budget);
  // A stop reason alone does not refuse the turn: if the third round fails after 18 committed
  // tokens, those 18 are still the answer.
  if (drafted.committed.empty()) co_return refuse(drafted.stop_reason.value_or(std::string(t::kNoCommittedTokens)));
  auto text = co_await corvane_node::runtime_detokenize(runtime, drafted.committed);
  if (!text) co_return refuse(t::kDetokenizeFailed, text.error().to_string());
  std::string content(corvane_telemetry::white_space::trim(*text));
  // Tokens that decode to nothing but white space also count as no answer.
  if (content.empty()) co_return refuse(t::kEmptyReply);

  // The answer goes out in one piece, after the last possible refusal, so the page never shows
  // text from a turn that then declines.
  if (emit) emit(content);
  const auto elapsed = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
             .count());
  // The added 1 is the production peer: two deep verifiers that opened give 3, and those that
  // failed to open are not counted.
  const auto cohort_size = static_cast<std::uint32_t>(sessions->deep.size() + 1);
  co_await state.keep_family_cohort(cohort_size);
  co_return family_reply(telemetry, peer_id, std::move(content), drafted, cohort_size, elapsed);
}

}  // namespace corvane_desktop::chat
