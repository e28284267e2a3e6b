/*
 * Opens one family session with another host of this node's profile, runs one pairing round on it
 * and returns a single JSON object that tells how far it got. family_probe drives the steps in
 * order: read the state, find a target, open the session, pair, store what was learned. The steps
 * before the pairing return either their value or a finished result object, so a failure there
 * ends the probe with that object. The pairing tries the window on this node's own engine before
 * it asks the peer, so that a local fault is not reported as a mismatch with the peer. Once the
 * session is open the result says "opened": true, whatever the pairing verdict.
 */
#include "corvane_desktop/chat/family_probe.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_desktop/chat/family_chat.hpp"
#include "corvane_desktop/chat/family_chat_texts.hpp"
#include "corvane_desktop/chat/remote_select.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/hosting/family_pin.hpp"
#include "corvane_desktop/hosting/family_texts.hpp"
#include "corvane_desktop/presence/lease_earning.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vd = corvane_node::verifydrafts;
namespace neg = corvane_session::negotiation;
namespace t = texts::family_chat;
using boost::asio::awaitable;
using corvane_telemetry::Level;

namespace {

constexpr std::uint32_t kProbeDeadlineMs = 2500;
// Upper bound of the drafted window: a peer that allows 32 tokens still gets at most 8, and one
// that allows 4 gets at most 4.
constexpr std::uint32_t kProbeWindowCap = 8;
constexpr std::uint8_t kLookupLimit = 10;
constexpr std::size_t kShortestAddress = 7;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The span borrows the pairs. Several callers pass a temporary, which lives until the end of the
// calling expression.
void log_pairs(const corvane_telemetry::Telemetry& telemetry, Level level, std::string_view event,
               const Pairs& fields) {
  telemetry.log(level, event, std::span<const std::pair<std::string, std::string>>(fields));
}

// The peer id goes along so that a "/p2p/<id>" tail can be held against the listed host: a tail
// that names another host makes the address unusable.
bool direct_probe_address(std::string_view a, std::string_view peer_id) {
  return a.size() >= kShortestAddress && is_direct_addr(a, peer_id);
}

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // number, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A missing number is null in the JSON result and an empty string in the log line, which keeps it
// apart from a real 0.
json::value number_or_null(const std::optional<std::uint32_t>& n) {
  return n ? json::value(*n) : json::value(nullptr);
}
std::string decimal_or_empty(const std::optional<std::uint32_t>& n) {
  return n ? std::to_string(*n) : std::string();
}

std::string_view probe_open_word(const vd::ClientOpenError& e) {
  using K = vd::ClientOpenError::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // later. Transport leaves the switch and takes the return below it.
  switch (e.kind()) {
    case K::OfferRejected: return t::kPeerRejected;
    case K::CannotBatchVerify: return t::kVerifierIneligible;
    case K::InvalidAccept: return t::kInvalidAccept;
    case K::ProtocolViolation: return t::kProtocol;
    case K::Misconfigured: return t::kMisconfigured;
    case K::Transport: break;
  }
  return t::kOpenRefused;
}

// The pinned prompt's ids: the pin file's, or, with no file, the family prompt on this node's
// engine. None when they cannot be formed; the file is never written here.
awaitable<std::optional<std::vector<std::uint32_t>>> probe_pin_ids(const fs::path& data_dir,
                                                                   corvane_node::RuntimePtr runtime) {
  namespace ft = hosting::texts::family;
  const auto path = data_dir / ft::kPinFile;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Only a path known not to exist counts as absent. A status that could not be read has another
  // type and goes through the branch for an existing file, so an unreadable pin is not quietly
  // replaced by the prompt's ids.
  const bool absent = status.type() == fs::file_type::not_found;
  if (!absent) {
    std::ifstream in(path, std::ios::binary);
    // On POSIX systems a directory can be opened for reading and fail only at the first read,
    // hence the separate check.
    if (!in || fs::is_directory(status)) co_return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) co_return std::nullopt;
    auto ids = hosting::family_pin_plan(text);
    // A file that gives no ids ends here instead of falling back to the tokenizer; the round then
    // reports "pin_unpinned".
    if (!ids || ids->empty()) co_return std::nullopt;
    co_return ids;
  }
  // Reached only when there is no pin file. An empty token list counts as a failure here too,
  // since there would be nothing to draft from.
  auto ids = co_await corvane_node::runtime_tokenize(
      std::move(runtime), fmt::format("{}{}{}", ft::kSystemOpen, ft::kPrompt, ft::kSystemClose));
  if (!ids || ids->empty()) co_return std::nullopt;
  co_return std::move(*ids);
}

// std::map iterates in key order and json::object keeps the order of insertion, so the result's
// keys come out alphabetically. The values are moved; the keys of a map are const and are copied.
json::object sorted(std::map<std::string, json::value> members) {
  json::object out;
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

}  // namespace

// The three early exits match the three error kinds: a null source, an engine that could not be
// had, a verification that failed. The engine's errors become text here, so callers handle one
// error type. The count is returned as the engine gave it and may exceed the window; the caller
// compares and clamps it.
awaitable<std::expected<std::uint32_t, SelfcheckError>> family_selfcheck_window(
    std::vector<std::uint32_t> window, std::shared_ptr<const vd::FamilyEngineSource> source) {
  using Kind = SelfcheckError::Kind;
  if (!source) co_return std::unexpected(SelfcheckError::make<Kind::NoLocalEngine>());
  auto engine = co_await source->engine_for_root(std::nullopt);
  if (!engine)
    co_return std::unexpected(SelfcheckError::make<Kind::EngineLoad>(engine.error().to_string()));
  const vd::GenerationParams sampling{std::nullopt, 1.0F, 1.0F, 40};
  auto checked = co_await (*engine)->verify_window(std::move(window), sampling);
  if (!checked)
    co_return std::unexpected(
        SelfcheckError::make<Kind::EngineVerify>(checked.error().to_string()));
  co_return checked->accepted;
}

// Goes down a ladder of checks and leaves unset whatever a check did not reach. The log line and
// the returned fields are built from the same variables, so they agree. With a window of 8 and an
// own engine that accepts 5, the verdict is "local_selfcheck" with window 8, accepted 5 and
// divergence 5, and `round` is not called.
awaitable<FamilyPairingFields> family_probe_round_with(
    std::optional<std::vector<std::uint32_t>> window, std::string session_id,
    std::shared_ptr<const vd::FamilyEngineSource> source, FamilyRound round,
    const corvane_telemetry::Telemetry& telemetry, bool pin_unpinned) {
  std::string verdict;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> accepted;
  std::optional<std::uint32_t> divergence;
  std::optional<std::string> detail;

  // Tested before the window, so a missing pin wins even when a window was passed in. The length
  // stays unset here and is reported as null.
  if (pin_unpinned) {
    verdict = t::kPinUnpinned;
  } else if (!window || window->empty()) {
    verdict = t::kDraftUnavailable;
  } else {
    // The size is taken now because the window is moved into the round further down.
    const auto n = static_cast<std::uint32_t>(window->size());
    length = n;
    // The own engine gets a copy, since the same tokens must still go to the peer.
    auto own = co_await family_selfcheck_window(*window, source);
    if (!own) {
      verdict = t::kSelfcheckUnavailable;
      detail = own.error().to_string();
    } else if (*own != n) {
      verdict = t::kLocalSelfcheck;
      // Clamped to the window: an engine that claims 9 of 8 still fails the self-check and is
      // reported as 8. Counting from 0, the first token not accepted has the accepted count as its
      // index, so divergence takes the same number.
      accepted = std::min(*own, n);
      divergence = accepted;
    } else {
      auto outcome = co_await round(std::move(*window));
      if (!outcome) {
        // A failed round shares its verdict with a peer that diverged. The detail word and the
        // null counts tell the two apart.
        verdict = t::kPinMismatch;
        detail = std::string(family_round_failure_word(outcome.error()));
      } else {
        accepted = static_cast<std::uint32_t>(outcome->accepted_prefix_len);
        divergence = outcome->divergence_point;
        // Confirmed needs the full count and no divergence point: 8 of 8 with divergence 8 is
        // still a mismatch, and so is 3 of 8.
        verdict = *accepted == n && !divergence && n != 0 ? t::kPairingConfirmed : t::kPinMismatch;
      }
    }
  }

  log_pairs(telemetry, Level::Info, t::kEventPairing,
            Pairs{{"session", session_id},
                  {"pairing", verdict},
                  {"window", decimal_or_empty(length)},
                  {"accepted", decimal_or_empty(accepted)},
                  {"divergence", decimal_or_empty(divergence)},
                  {"detail", detail.value_or(std::string())}});
  // A vector keeps these fields in this order, which the tests compare after serializing;
  // family_probe sorts them into its own result later.
  FamilyPairingFields fields{{"pairing", json::value(verdict)},
                             {"pairing_window", number_or_null(length)},
                             {"pairing_accepted", number_or_null(accepted)},
                             {"pairing_divergence", number_or_null(divergence)}};
  // Without a detail the field is left out and not set to null, so readers must allow for its
  // absence.
  if (detail) fields.emplace_back("pairing_detail", json::value(*detail));
  co_return fields;
}

awaitable<FamilyPairingFields> family_probe_round(std::optional<std::vector<std::uint32_t>> window,
                                                  std::string session_id,
                                                  std::shared_ptr<const vd::FamilyEngineSource> source,
                                                  FamilySession& session,
                                                  const corvane_telemetry::Telemetry& telemetry,
                                                  bool pin_unpinned) {
  // The lambda holds the session by reference, so the caller must keep the session alive until
  // this coroutine has finished.
  FamilyRound round = [&session](std::vector<std::uint32_t> w) { return session.round(std::move(w)); };
  co_return co_await family_probe_round_with(std::move(window), std::move(session_id), std::move(source),
                                             std::move(round), telemetry, pin_unpinned);
}

// Takes the first match and does not rank the peers. A host whose addresses all fail is passed
// over for the next one. The id and address are copied into the result, so it does not depend on
// the list afterwards.
std::optional<ProbePeer> first_probe_peer(std::span<const corvane_tracker_api::PeerEntry> peers,
                                          std::string_view own_peer_id) {
  for (const auto& p : peers) {
    if (p.peer_id == own_peer_id || p.free_slots == 0) continue;
    for (const auto& a : p.addresses)
      if (direct_probe_address(a, p.peer_id)) return ProbePeer{p.peer_id, a};
  }
  return std::nullopt;
}

// For stops before a peer is chosen; open_probe_session builds its own objects because it can also
// name the peer.
json::object probe_not_opened(std::string_view reason) {
  return json::object{{"opened", false}, {"probed", false}, {"reason", reason}};
}

namespace {

// What the probe reads of the state, once.
struct ProbeInputs {
  // Copies taken at the start, so the later steps work on one set of values even if the state
  // changes while the probe is suspended.
  std::string gateway;
  corvane_node::RuntimePtr runtime;
  std::optional<std::string> backend;
  std::string profile;
  std::string tracker;
  fs::path data_dir;
  // May be null: the self-check turns that into its "no local family engine" error, and the probe
  // still opens a session.
  std::shared_ptr<const vd::FamilyEngineSource> source;
};

// The inputs, or the result of a probe that cannot start.
awaitable<std::expected<ProbeInputs, json::object>> probe_inputs(ChatState& state) {
  auto facts = co_await state.facts();
  // The node is tested before anything is read through it. With neither node nor profile, the
  // answer is "hosting_off".
  if (!facts.node) co_return std::unexpected(probe_not_opened(t::kHostingOff));
  if (!facts.profile_id) co_return std::unexpected(probe_not_opened(t::kNoProfile));
  // The values follow the order of the struct's fields. Profile and tracker are both strings, so
  // swapping them would still compile.
  co_return ProbeInputs{facts.node->gateway_addr, facts.node->runtime, facts.node->engine_backend,
                        *facts.profile_id,       facts.tracker,        facts.data_dir,
                        facts.family_engine};
}

// The peer to probe, the lease to present to it and this node's identity.
struct ProbeTarget {
  ProbePeer peer;
  std::string lease;
  corvane_identity::installation::InstallationIdentity identity;
};

// A lease, the hub's hosts of the profile and this node's identity, then the first other host
// that can be dialled; or the result of a probe that found none.
awaitable<std::expected<ProbeTarget, json::object>> probe_target(ChatState& state, const ProbeInputs& in) {
  const auto telemetry = state.telemetry();
  // The context points into the state, which must therefore outlive the await below.
  const presence::LeaseContext leases{telemetry, &state.identity(), &state.leases()};
  // The lease comes first, so a node without one stops before it looks up peers.
  auto lease = co_await presence::earn_lease(leases, in.tracker, in.data_dir, in.gateway, in.profile, wall_ms());
  if (!lease) {
    log_pairs(*telemetry, Level::Warn, t::kEventProbe, Pairs{{"reason", std::string(t::kNoPresentableLease)}});
    co_return std::unexpected(probe_not_opened(t::kNoPresentableLease));
  }
  auto client = co_await tracker_client(in.tracker, in.data_dir, telemetry, state.identity());
  if (!client) {
    // The error's text goes to the log alone; the caller gets just the reason word.
    log_pairs(*telemetry, Level::Warn, t::kEventProbe,
              Pairs{{"reason", std::string(t::kLogTrackerClient)}, {"error", client.error().to_string()}});
    co_return std::unexpected(probe_not_opened(t::kTrackerUnavailable));
  }
  auto peers = co_await (*client)->lookup(in.profile, kLookupLimit);
  if (!peers) {
    log_pairs(*telemetry, Level::Warn, t::kEventProbe,
              Pairs{{"reason", std::string(t::kLogLookup)}, {"error", peers.error().to_string()}});
    co_return std::unexpected(probe_not_opened(t::kLookupFailed));
  }
  auto identity = state.identity().get(in.data_dir, *telemetry);
  if (!identity) co_return std::unexpected(probe_not_opened(t::kIdentityUnavailable));
  // The lookup can list this node too. Its own id, derived from its public key, lets
  // first_probe_peer skip it.
  const auto own = corvane_identity::installation::peer_id_for(identity->public_key());
  auto chosen = first_probe_peer(*peers, own);
  if (!chosen) {
    const Pairs fields{{"reason", std::string(t::kNoEligiblePeer)}};
    // Logged at info where the failures above use warn: a profile with no other free host is an
    // ordinary outcome.
    log_event(*telemetry, "info", t::kEventProbe, fields);
    co_return std::unexpected(probe_not_opened(t::kNoEligiblePeer));
  }
  co_return ProbeTarget{std::move(*chosen), std::move(*lease), std::move(*identity)};
}

// A family session with the chosen peer, or the result of a probe whose session did not open.
awaitable<std::expected<FamilySession, json::object>> open_probe_session(const ChatState& state,
                                                                         const ProbeInputs& in,
                                                                         const ProbeTarget& target) {
  const auto& peer = target.peer.peer_id;
  // A peer has been chosen by now, so these results name it and say "probed": true, even when the
  // key cannot be read and nothing was dialled.
  auto probed = [&](std::string_view reason) {
    return json::object{{"opened", false}, {"peer_id", peer}, {"probed", true}, {"reason", reason}};
  };
  // The key is read from the peer id itself. An id that is only a hash of a key carries none and
  // ends the probe here, before the dial.
  auto key = vd::verifying_key_from_peer_id(peer);
  if (!key) co_return std::unexpected(probed(t::kPeerIdNotEd25519));
  vd::VerifyDraftsClientConfig config(in.profile, *key);
  config.lease = target.lease;
  config.deadline_ms = kProbeDeadlineMs;
  // An empty optional is not equal to the word, so a node without a backend name asks for cpu, as
  // does a node with any name other than "vulkan".
  config.verifier_backend = in.backend == t::kVulkan ? neg::Backend::vulkan : neg::Backend::cpu;
  config.preset = neg::Preset::verified;

  const auto telemetry = state.telemetry();
  auto wire = co_await vd::dial_quic(target.identity, target.peer.address, key->bytes(), kFamilyDialLimit);
  if (!wire) {
    const Pairs fields{{"reason", std::string(t::kLogDial)}, {"peer", peer}, {"error", wire.error().to_string()}};
    log_event(*telemetry, "warn", t::kEventProbe, fields);
    co_return std::unexpected(probed(t::kDialFailed));
  }
  // The config is moved into the session, so its fields must be set before this call.
  auto session = co_await FamilySession::negotiate(std::move(*wire), std::move(config), target.identity, telemetry);
  if (!session) {
    const std::string word(probe_open_word(session.error()));
    const auto text = session.error().to_string();
    log_pairs(*telemetry, Level::Warn, t::kEventProbe, Pairs{{"peer", peer}, {"reason", word}, {"error", text}});
    // Of the results for an unopened session, this one alone carries "detail". Its keys are
    // written in alphabetical order, matching the sorted result of a full probe.
    co_return std::unexpected(json::object{
        {"detail", text}, {"opened", false}, {"peer_id", peer}, {"probed", true}, {"reason", word}});
  }
  co_return std::move(*session);
}

// The pairing round on an opened session: a window drafted from the pinned prompt.
awaitable<FamilyPairingFields> probe_pairing(const ChatState& state, const ProbeInputs& in,
                                             FamilySession& session) {
  const auto window_max = session.accept().engine.batch_window_max;
  auto pin = co_await probe_pin_ids(in.data_dir, in.runtime);
  std::optional<std::vector<std::uint32_t>> window;
  if (pin) {
    const auto n = std::min(window_max, kProbeWindowCap);
    // Moving the ids out leaves `pin` engaged, so pin.has_value() below still tells whether there
    // was a pin.
    auto drafted = co_await corvane_node::runtime_propose_window(in.runtime, in.profile, std::move(*pin), n);
    // A failed draft leaves the window unset, which the round reports as "draft_unavailable".
    if (drafted) window = std::move(*drafted);
  }
  const auto telemetry = state.telemetry();
  std::string session_id = session.session_id();
  co_return co_await family_probe_round(std::move(window), std::move(session_id), in.source, session,
                                        *telemetry, !pin.has_value());
}

}  // namespace

awaitable<json::value> family_probe(ChatState& state) {
  auto inputs = co_await probe_inputs(state);
  if (!inputs) co_return std::move(inputs.error());
  auto target = co_await probe_target(state, *inputs);
  if (!target) co_return std::move(target.error());
  auto session = co_await open_probe_session(state, *inputs, *target);
  if (!session) co_return std::move(session.error());

  const auto& peer = target->peer.peer_id;
  const std::string session_id = session->session_id();
  // The peer's own statement about its engine, taken from its accept; the pairing round does not
  // change it.
  const auto disclosure = session->accept().engine;
  const std::string peer_backend(neg::wire_word(disclosure.backend));
  auto pairing = co_await probe_pairing(state, *inputs, *session);

  // Named values: GCC 12 mishandles temporaries built inside a co_await expression.
  FamilyPeerCap cap{peer_backend, wall_ms(), disclosure.batch_window_max, disclosure.batch_verify};
  // Kept whatever the pairing verdict was, since the disclosure came with the accept and not from
  // the round.
  co_await state.keep_peer_cap(peer, std::move(cap));
  log_pairs(*state.telemetry(), Level::Info, t::kEventProbe,
            Pairs{{"peer", peer}, {"session", session_id}, {"opened", std::string(t::kTrue)}});

  std::map<std::string, json::value> result{{"backend", json::value(peer_backend)},
                                            {"batch_verify", json::value(disclosure.batch_verify)},
                                            {"batch_window_max", json::value(disclosure.batch_window_max)},
                                            {"opened", json::value(true)},
                                            {"peer_id", json::value(peer)},
                                            {"probed", json::value(true)},
                                            {"session_id", json::value(session_id)}};
  // The pairing's keys all start with "pairing", so none replaces a key set above.
  for (auto& [k, v] : pairing) result.insert_or_assign(k, std::move(v));
  // at() finds the key because the round puts "pairing" into its fields on every path. The pointer
  // leads into `result`, so the word is copied out before the map is moved.
  const auto* verdict = result.at("pairing").if_string();
  std::string verdict_word = verdict ? std::string(*verdict) : std::string();
  co_await state.keep_probe_verdict(std::move(verdict_word));
  co_return sorted(std::move(result));
}

}  // namespace corvane_desktop::chat
