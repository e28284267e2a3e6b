/*
 * Chooses which listed peer serves a chat turn and at which address, and holds the text work
 * around a turn. own_part() settles whose address a string is; the dialable and direct tests build
 * on it, eligibility and address choice build on those, and pick_swarm_peer() combines them in a
 * walk along the hub list. Request building, id and duration helpers, and the verifier prompt with
 * its verdict parser stand apart from that chain. Nothing here keeps state between calls.
 */
#include "corvane_desktop/chat/remote_select.hpp"

#include <fmt/core.h>

#include "corvane_desktop/chat/remote_texts.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;

namespace texts = remote_texts;
namespace ws = corvane_telemetry::white_space;
using corvane_tracker_api::PeerEntry;

namespace {

// `addr` without its closing "/p2p/<id>" when the id is `peer_id`, as it is without one; none
// when the closing id names another peer.
std::optional<std::string_view> own_part(std::string_view addr, std::string_view peer_id) {
  // The last mark decides, since a relay path carries the relay's id earlier on. In
  // ".../p2p/R/p2p-circuit" the text after the last mark is "R/p2p-circuit"; its slash shows that
  // the id is not the closing component, so the address comes back whole.
  const auto at = addr.rfind(texts::kPeerMark);
  if (at == std::string_view::npos) return addr;
  const auto id = addr.substr(at + texts::kPeerMark.size());
  if (id.find('/') != std::string_view::npos) return addr;  // not the last component
  if (id != peer_id) return std::nullopt;
  return addr.substr(0, at);
}

}  // namespace

bool is_dialable_addr(std::string_view addr, std::string_view peer_id) {
  const auto part = own_part(addr, peer_id);
  if (!part || addr.find(texts::kUnspecifiedIpv4) != std::string_view::npos) return false;
  // The suffix is tested on the part without the closing id, which would otherwise hide it:
  // ".../quic-v1/p2p/X" counts for peer X as ending in "quic-v1".
  return part->ends_with(texts::kQuicSuffix) ||
         part->find(texts::kCircuitMark) != std::string_view::npos;
}

bool is_direct_addr(std::string_view addr, std::string_view peer_id) {
  const auto part = own_part(addr, peer_id);
  return part && part->ends_with(texts::kQuicSuffix) &&
         addr.find(texts::kUnspecifiedIpv4) == std::string_view::npos;
}

// pick_swarm_peer() relies on the last condition: it dereferences the address lookups of an
// eligible entry without checking them.
bool is_eligible_peer(const PeerEntry& entry, std::string_view local_peer_id) {
  return entry.peer_id != local_peer_id && entry.free_slots != 0 &&
         first_dialable(entry).has_value();
}

std::optional<std::string> first_dialable(const PeerEntry& entry) {
  for (const auto& a : entry.addresses)
    if (is_dialable_addr(a, entry.peer_id)) return a;
  return std::nullopt;
}

// Every direct address is also dialable, so this has a value exactly when first_dialable() has
// one.
std::optional<std::string> preferred_dial_addr(const PeerEntry& entry) {
  for (const auto& a : entry.addresses)
    if (is_direct_addr(a, entry.peer_id)) return a;
  return first_dialable(entry);
}

std::optional<SwarmPick> pick_swarm_peer(const std::vector<PeerEntry>& peers,
                                         std::string_view local_peer_id,
                                         preset::ExecutionPreset preset) {
  std::size_t at = 0;
  while (at < peers.size() && !is_eligible_peer(peers[at], local_peer_id)) ++at;
  if (at == peers.size()) return std::nullopt;
  const auto& chosen = peers[at];
  SwarmPick pick;
  pick.production = at;
  pick.first_dialable = *first_dialable(chosen);
  pick.preferred_dial_addr = *preferred_dial_addr(chosen);
  // Addresses the hub repeats are kept as often as they are listed.
  for (const auto& a : chosen.addresses)
    if (is_dialable_addr(a, chosen.peer_id)) pick.candidate_addrs.push_back(a);
  using preset::ExecutionPreset;
  const bool deep = preset == ExecutionPreset::deep || preset == ExecutionPreset::verified ||
                    preset == ExecutionPreset::maximum;
  constexpr std::size_t kCohort = 3;
  // A peer the hub lists twice verifies once, and the production peer never checks itself.
  const auto taken = [&](std::string_view id) {
    if (id == chosen.peer_id) return true;
    for (const auto& c : pick.cohort)
      if (c.peer_id == id) return true;
    return false;
  };
  // Starts after the production entry, as all earlier ones have already failed the eligibility
  // test. `deep` in the condition leaves the cohort empty for the other presets, and a short list
  // may yield fewer than three.
  for (std::size_t i = at + 1; deep && i < peers.size() && pick.cohort.size() < kCohort; ++i)
    if (is_eligible_peer(peers[i], local_peer_id) && !taken(peers[i].peer_id))
      pick.cohort.push_back({*preferred_dial_addr(peers[i]), peers[i].peer_id});
  return pick;
}

std::string random_request_id(std::string_view prefix) {
  const auto bytes = platform::codec::random_array<16>();
  return fmt::format("{}{}", prefix, platform::codec::hex_encode(bytes));
}

corvane_gateway::NormalizedRequest swarm_chat_request(
    std::string model, const std::vector<corvane_gateway::NormalizedMessage>& messages,
    std::optional<std::string> capability_token, float temperature,
    std::optional<std::uint32_t> max_tokens) {
  corvane_gateway::NormalizedRequest r;
  r.request_id = random_request_id(texts::kChatIdPrefix);
  r.model = std::move(model);
  r.messages = messages;
  r.temperature = temperature;
  r.top_p = 1.0F;
  r.top_k = 40;
  // Only an absent value takes the default; an explicit 0 is passed on as 0.
  r.max_tokens = max_tokens.value_or(texts::kDefaultMaxTokens);
  r.deadline_ms = texts::kChatDeadlineMs;
  r.seed = std::nullopt;
  r.stream = true;
  r.capability_token = std::move(capability_token);
  return r;
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  // Checked before the cast, which would turn a negative count into a huge unsigned one. The
  // conversion below truncates: 2999 microseconds give 2.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string short_peer(std::string_view peer_id) {
  // prefix_bytes() turns the limit of 12 characters into a byte count, so a multi-byte character
  // is not split.
  return std::string(peer_id.substr(0, platform::codec::utf8::prefix_bytes(peer_id, 12)));
}

namespace {

// Changes only A to Z, byte for byte, so multi-byte characters such as the em dash survive and can
// still be matched afterwards.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Drops a leading run of "-", ":" and em dashes.
std::string_view drop_dashes(std::string_view s) {
  // Stops at the first other character, a space included, so a dash that follows a space stays.
  for (;;) {
    if (s.starts_with('-') || s.starts_with(':')) {
      s.remove_prefix(1);
    } else if (s.starts_with(texts::kEmDash)) {
      s.remove_prefix(texts::kEmDash.size());
    } else {
      return s;
    }
  }
}

}  // namespace

CrossVerdict parse_cross_check_verdict(std::string_view text) {
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = ws::trim(line);
    if (!trimmed.empty()) {
      // Matching runs on the lowered copy, so a reason given after "disagree" is returned in lower
      // case too.
      const auto lower = ascii_lower(trimmed);
      if (lower.starts_with(texts::kVerdictMark)) {
        const std::string rest(
            ws::trim(std::string_view(lower).substr(texts::kVerdictMark.size())));
        // Whatever follows the word is dropped: "confirmed, looks right" gives no reason.
        if (rest.starts_with(texts::kConfirmed))
          return {std::string(texts::kConfirmed), std::nullopt};
        if (rest.starts_with(texts::kDisagree)) {
          auto after = ws::trim(
              std::string_view(rest).substr(rest.find(texts::kDisagree) + texts::kDisagree.size()));
          after = ws::trim(drop_dashes(after));
          return {std::string(texts::kDisagree),
                  after.empty() ? std::nullopt : std::optional<std::string>(std::string(after))};
        }
        // A verdict line with any other word also ends the search; its reason is the whole trimmed
        // line in its original case.
        return {std::string(texts::kInconclusive), std::string(trimmed)};
      }
    }
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and read the
    // last line forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // No verdict line at all, told apart from an unreadable one by the missing reason.
  return {std::string(texts::kInconclusive), std::nullopt};
}

std::string cross_check_prompt(std::string_view question, std::string_view answer) {
  namespace utf8 = platform::codec::utf8;
  // Both texts go in as arguments, so braces inside them are not read as format fields.
  return fmt::format(texts::kVerifierPrompt,
                     question.substr(0, utf8::prefix_bytes(question, texts::kQuestionChars)),
                     answer.substr(0, utf8::prefix_bytes(answer, texts::kAnswerChars)));
}

}  // namespace corvane_desktop::chat
