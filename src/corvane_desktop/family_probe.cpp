/*
 * Checks whether another host of the same profile can be reached and whether its engine agrees
 * with this node's own. family_probe earns a lease, asks the tracker for peers, picks one, dials
 * it and negotiates a session; a failure in any of these steps ends the probe with a reason in the
 * returned JSON. Once a session is open, a short window is drafted from the pinned prompt, checked
 * on the local engine, then put to the peer, and the outcome becomes a pairing verdict. The peer's
 * disclosed engine and the verdict are kept in the desktop state, whose lock is taken for short
 * blocks and not held across the network steps.
 */
#include "corvane_desktop/family_probe.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/family_chat.hpp"
#include "corvane_desktop/family_chat_texts.hpp"
#include "corvane_desktop/hosting/family_pin.hpp"
#include "corvane_desktop/hosting/family_texts.hpp"
#include "corvane_desktop/lease_slots.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"

namespace corvane_desktop::app {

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
constexpr std::uint32_t kProbeWindowCap = 8;
constexpr std::uint8_t kLookupLimit = 10;
constexpr std::size_t kShortestAddress = 7;

using Pairs = std::vector<std::pair<std::string, std::string>>;

void log_pairs(const corvane_telemetry::Telemetry& telemetry, Level level, std::string_view event,
               const Pairs& fields) {
  telemetry.log(level, event, std::span<const std::pair<std::string, std::string>>(fields));
}

bool direct_probe_address(std::string_view a) {
  return a.size() >= kShortestAddress && a.ends_with("quic-v1") && a.find("0.0.0.0") == std::string_view::npos;
}

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The member stays in the reply as JSON null when there is no number, so a caller can tell "not
// measured" from a measured 0.
json::value number_or_null(const std::optional<std::uint32_t>& n) {
  return n ? json::value(*n) : json::value(nullptr);
}
// Log fields are plain strings, so a missing number is written as an empty one; 0 is still written
// as "0".
std::string decimal_or_empty(const std::optional<std::uint32_t>& n) {
  return n ? std::to_string(*n) : std::string();
}

std::string_view probe_open_word(const vd::ClientOpenError& e) {
  using K = vd::ClientOpenError::Kind;
  switch (e.kind()) {
    case K::OfferRejected: return t::kPeerRejected;
    case K::CannotBatchVerify: return t::kVerifierIneligible;
    case K::InvalidAccept: return t::kInvalidAccept;
    case K::ProtocolViolation: return t::kProtocol;
    case K::Misconfigured: return t::kMisconfigured;
    // Transport failures leave the switch for the shared return below, which also catches a kind
    // not named here.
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
  // Only a file known not to exist leads to the prompt fallback. If the status call fails for
  // another reason, such as a denied permission, the file counts as present and the read below
  // decides.
  const bool absent = status.type() == fs::file_type::not_found;
  if (!absent) {
    std::ifstream in(path, std::ios::binary);
    // On some platforms a directory opens as a stream without error, so it is ruled out by its
    // status. A pin that is there but unreadable or empty yields no ids instead of falling back to
    // the prompt, which might differ from what was pinned.
    if (!in || fs::is_directory(status)) co_return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) co_return std::nullopt;
    auto ids = hosting::family_pin_plan(text);
    if (!ids || ids->empty()) co_return std::nullopt;
    co_return ids;
  }
  auto ids = co_await corvane_node::runtime_tokenize(
      std::move(runtime), fmt::format("{}{}{}", ft::kSystemOpen, ft::kPrompt, ft::kSystemClose));
  if (!ids || ids->empty()) co_return std::nullopt;
  co_return std::move(*ids);
}

// A Boost.JSON object keeps insertion order and std::map iterates by key, so filling one from the
// other makes the serialized members come out sorted.
json::object sorted(std::map<std::string, json::value> members) {
  json::object out;
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

}  // namespace

// Runs the window through this node's own engine and returns how many tokens it accepted, leaving
// the comparison with the window length to the caller. A missing source, a failed load and a
// failed verification each come back as error text.
awaitable<std::expected<std::uint32_t, std::string>> family_selfcheck_window(
    std::vector<std::uint32_t> window, std::shared_ptr<const vd::FamilyEngineSource> source) {
  if (!source) co_return std::unexpected(std::string(t::kNoLocalEngine));
  auto engine = co_await source->engine_for_root(std::nullopt);
  if (!engine) co_return std::unexpected(fmt::format(fmt::runtime(t::kEngineLoad), engine.error().to_string()));
  const vd::GenerationParams sampling{std::nullopt, 1.0F, 1.0F, 40};
  auto checked = co_await (*engine)->verify_window(std::move(window), sampling);
  if (!checked)
    co_return std::unexpected(fmt::format(fmt::runtime(t::kEngineVerify), checked.error().to_string()));
  co_return checked->accepted;
}

// Settles the verdict in a fixed order: no pin, no draft, local check not possible, local check
// failed, and only then the peer's round. The peer's part comes in as a function, so this logic
// doesn't depend on a live session.
awaitable<FamilyPairingFields> family_probe_round_with(
    std::optional<std::vector<std::uint32_t>> window, std::string session_id,
    std::shared_ptr<const vd::FamilyEngineSource> source, FamilyRound round,
    const corvane_telemetry::Telemetry& telemetry, bool pin_unpinned) {
  std::string verdict;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> accepted;
  std::optional<std::uint32_t> divergence;
  std::optional<std::string> detail;

  if (pin_unpinned) {
    verdict = t::kPinUnpinned;
  } else if (!window || window->empty()) {
    verdict = t::kDraftUnavailable;
  } else {
    const auto n = static_cast<std::uint32_t>(window->size());
    length = n;
    // The local engine goes first because a draft it would not accept in full says nothing about
    // the peer. The window is copied here since the round below still needs it.
    auto own = co_await family_selfcheck_window(*window, source);
    if (!own) {
      verdict = t::kSelfcheckUnavailable;
      detail = std::move(own.error());
    } else if (*own != n) {
      verdict = t::kLocalSelfcheck;
      // With a window of 8 and 5 tokens accepted, both numbers become 5: the accepted count is
      // also the zero-based index of the first refused token. The peer is not asked in this case.
      accepted = std::min(*own, n);
      divergence = accepted;
    } else {
      auto outcome = co_await round(std::move(*window));
      if (!outcome) {
        // A round that failed shares its verdict with a round whose tokens were refused. What sets
        // it apart is the detail text and an accepted count left null.
        verdict = t::kPinMismatch;
        detail = std::string(family_round_failure_word(outcome.error()));
      } else {
        accepted = static_cast<std::uint32_t>(outcome->accepted_prefix_len);
        divergence = outcome->divergence_point;
        // Confirmation needs the whole window: 8 of 8 with no divergence point confirms, 7 of 8
        // does not, nor does a full count that comes with a divergence point.
        verdict = *accepted == n && !divergence && n != 0 ? t::kPairingConfirmed : t::kPinMismatch;
      }
    }
  }

  // Every branch above ends here, so each call writes one pairing line whatever the verdict.
  log_pairs(telemetry, Level::Info, t::kEventPairing,
            Pairs{{"session", session_id},
                  {"pairing", verdict},
                  {"window", decimal_or_empty(length)},
                  {"accepted", decimal_or_empty(accepted)},
                  {"divergence", decimal_or_empty(divergence)},
                  {"detail", detail.value_or(std::string())}});
  FamilyPairingFields fields{{"pairing", json::value(verdict)},
                             {"pairing_window", number_or_null(length)},
                             {"pairing_accepted", number_or_null(accepted)},
                             {"pairing_divergence", number_or_null(divergence)}};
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

// Takes peers in the order the tracker listed them, passing over this node's own entry and hosts
// with no free slot. A peer without a usable address is skipped as well, and the search goes on
// with the next one.
std::optional<ProbePeer> first_probe_peer(std::span<const corvane_tracker_api::PeerEntry> peers,
                                          std::string_view own_peer_id) {
  for (const auto& p : peers) {
    if (p.peer_id == own_peer_id || p.free_slots == 0) continue;
    for (const auto& a : p.addresses)
      if (direct_probe_address(a)) return ProbePeer{p.peer_id, a};
  }
  return std::nullopt;
}

// The reply for a probe that ends before a peer is chosen: probed is false and there is no
// peer_id. Members are listed alphabetically by hand, matching the sorted success reply.
json::object probe_not_opened(std::string_view reason) {
  return json::object{{"opened", false}, {"probed", false}, {"reason", reason}};
}

awaitable<json::value> family_probe(DesktopState& state) {
  const auto& telemetry = *state.telemetry;
  std::string gateway;
  corvane_node::RuntimePtr runtime;
  std::optional<std::string> backend;
  std::string profile;
  std::string tracker;
  fs::path data_dir;
  std::shared_ptr<const vd::FamilyEngineSource> source;
  {
    // Everything needed later is copied out under this lock. The steps below wait on the network,
    // and holding the lock through them would stall every other user of the state; the node
    // reference must not be used past this block.
    auto inner = co_await state.inner.lock();
    if (!inner->running_node) co_return probe_not_opened(t::kHostingOff);
    if (!inner->profile_id) co_return probe_not_opened(t::kNoProfile);
    const auto& node = inner->running_node->node;
    gateway = node.gateway_addr.to_string();
    runtime = node.runtime;
    backend = node.engine_backend;
    profile = *inner->profile_id;
    tracker = inner->tracker;
    data_dir = inner->data_dir;
    source = inner->family_engine;
  }

  // The lease comes before the lookup because a host ends a session that is offered without one,
  // so looking for a peer would be wasted work.
  auto lease = co_await earn_lease(state, tracker, data_dir, gateway, profile, wall_ms());
  if (!lease) {
    log_pairs(telemetry, Level::Warn, t::kEventProbe, Pairs{{"reason", std::string(t::kNoPresentableLease)}});
    co_return probe_not_opened(t::kNoPresentableLease);
  }
  auto client = co_await tracker_client(tracker, data_dir, state.telemetry, *state.identity);
  if (!client) {
    log_pairs(telemetry, Level::Warn, t::kEventProbe,
              Pairs{{"reason", std::string(t::kLogTrackerClient)}, {"error", client.error().to_string()}});
    co_return probe_not_opened(t::kTrackerUnavailable);
  }
  auto peers = co_await (*client)->lookup(profile, kLookupLimit);
  if (!peers) {
    log_pairs(telemetry, Level::Warn, t::kEventProbe,
              Pairs{{"reason", std::string(t::kLogLookup)}, {"error", peers.error().to_string()}});
    co_return probe_not_opened(t::kLookupFailed);
  }
  auto identity = state.identity->get(data_dir, telemetry);
  if (!identity) co_return probe_not_opened(t::kIdentityUnavailable);
  const auto own = corvane_identity::installation::peer_id_for(identity->public_key());

  const auto chosen = first_probe_peer(*peers, own);
  if (!chosen) {
    const Pairs fields{{"reason", std::string(t::kNoEligiblePeer)}};
    log_event(telemetry, "info", t::kEventProbe, fields);
    co_return probe_not_opened(t::kNoEligiblePeer);
  }
  const std::string& peer = chosen->peer_id;
  // From here on a peer has been chosen, so replies name it and set probed to true, even when its
  // id turns out to be unusable and no dial is made.
  auto probed = [&](std::string_view reason) {
    return json::object{{"opened", false}, {"peer_id", peer}, {"probed", true}, {"reason", reason}};
  };

  // The key is derived from the listed peer id and handed to the dial, so a different installation
  // answering at that address cannot pass for the chosen peer.
  auto key = vd::verifying_key_from_peer_id(peer);
  if (!key) co_return probed(t::kPeerIdNotEd25519);
  vd::VerifyDraftsClientConfig config(profile, *key);
  config.lease = *lease;
  config.deadline_ms = kProbeDeadlineMs;
  // Anything other than Vulkan, including no recorded backend, is offered as cpu.
  config.verifier_backend = backend == t::kVulkan ? neg::Backend::vulkan : neg::Backend::cpu;
  config.preset = neg::Preset::verified;

  auto wire = co_await vd::dial_quic(*identity, chosen->address, key->bytes(), kFamilyDialLimit);
  if (!wire) {
    // The log and the reply use different words for the same failure: "dial" in the log line,
    // "dial_failed" in the JSON.
    const Pairs fields{{"reason", std::string(t::kLogDial)}, {"peer", peer}, {"error", wire.error().to_string()}};
    log_event(telemetry, "warn", t::kEventProbe, fields);
    co_return probed(t::kDialFailed);
  }
  auto session = co_await FamilySession::negotiate(std::move(*wire), std::move(config), *identity, state.telemetry);
  if (!session) {
    const std::string word(probe_open_word(session.error()));
    const auto text = session.error().to_string();
    log_pairs(telemetry, Level::Warn, t::kEventProbe, Pairs{{"peer", peer}, {"reason", word}, {"error", text}});
    co_return json::object{
        {"detail", text}, {"opened", false}, {"peer_id", peer}, {"probed", true}, {"reason", word}};
  }

  const std::string session_id = session->session_id();
  const auto disclosure = session->accept().engine;
  const std::string peer_backend(neg::wire_word(disclosure.backend));

  auto pin = co_await probe_pin_ids(data_dir, runtime);
  std::optional<std::vector<std::uint32_t>> window;
  if (pin) {
    // The draft must fit what the peer says it can verify at once: a peer that takes 4 gets 4
    // tokens, one that takes 32 gets 8.
    const auto n = std::min(disclosure.batch_window_max, kProbeWindowCap);
    auto drafted = co_await corvane_node::runtime_propose_window(runtime, profile, std::move(*pin), n);
    // A failed draft leaves the window unset, which the round reports as an unavailable draft and
    // not as a missing pin.
    if (drafted) window = std::move(*drafted);
  }
  // Moving the ids out of pin above emptied the vector but left the optional engaged, so has_value
  // still tells whether a pin was found.
  auto pairing = co_await family_probe_round(std::move(window), session_id, source, *session, telemetry,
                                             !pin.has_value());

  const auto observed = wall_ms();
  {
    auto inner = co_await state.inner.lock();
    // The peer's entry is replaced whatever the pairing verdict, since the disclosure is known as
    // soon as the session opens. Probes that return earlier leave the previous entry and verdict
    // as they were.
    inner->family_peer_caps.insert_or_assign(
        peer, std::make_shared<FamilyPeerCap>(
                  FamilyPeerCap{peer_backend, observed, disclosure.batch_window_max, disclosure.batch_verify}));
  }
  log_pairs(telemetry, Level::Info, t::kEventProbe,
            Pairs{{"peer", peer}, {"session", session_id}, {"opened", std::string(t::kTrue)}});

  std::map<std::string, json::value> result{{"backend", json::value(peer_backend)},
                                            {"batch_verify", json::value(disclosure.batch_verify)},
                                            {"batch_window_max", json::value(disclosure.batch_window_max)},
                                            {"opened", json::value(true)},
                                            {"peer_id", json::value(peer)},
                                            {"probed", json::value(true)},
                                            {"session_id", json::value(session_id)}};
  for (auto& [k, v] : pairing) result.insert_or_assign(k, std::move(v));
  // This points into result, so the verdict has to be copied into the state before result is moved
  // out in the return. The lookup relies on the round supplying "pairing" on every path, as at
  // throws when a key is missing.
  const auto* verdict = result.at("pairing").if_string();
  {
    auto inner = co_await state.inner.lock();
    inner->family_probe_verdict = verdict ? std::string(*verdict) : std::string();
  }
  co_return sorted(std::move(result));
}

}  // namespace corvane_desktop::app
