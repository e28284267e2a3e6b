#pragma once
// The choices of the remote chat roads that need no network: which hub addresses can be
// dialed, which hub peer serves a turn and which few join it, the request record of one
// attempt, the reply's figures, and how a judge's verdict text reads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/common/preset.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_tracker_api/records.hpp"

namespace corvane_desktop::chat {

// An address of the peer `peer_id` as the hub lists it. A closing "/p2p/<id>" (the form the
// transport dials) is read as part of it when the id is `peer_id`; one naming another peer makes
// the address neither dialable nor direct.
// Dialable: no "0.0.0.0", and ends with "quic-v1" or holds "/p2p-circuit".
bool is_dialable_addr(std::string_view addr, std::string_view peer_id);
// Direct: no "0.0.0.0", and ends with "quic-v1".
bool is_direct_addr(std::string_view addr, std::string_view peer_id);

// Not this node, a free slot and at least one dialable address.
bool is_eligible_peer(const corvane_tracker_api::PeerEntry& entry, std::string_view local_peer_id);
// The first dialable address, in the entry's order.
std::optional<std::string> first_dialable(const corvane_tracker_api::PeerEntry& entry);
// The first direct address, else the first dialable one.
std::optional<std::string> preferred_dial_addr(const corvane_tracker_api::PeerEntry& entry);

struct CohortPeer {
  std::string dial_addr;
  std::string peer_id;
  friend bool operator==(const CohortPeer&, const CohortPeer&) = default;
};

// The production peer of a same-profile turn and what is dialed of it.
struct SwarmPick {
  std::size_t production = 0;  // index into the hub list
  std::string first_dialable;
  std::string preferred_dial_addr;
  std::vector<std::string> candidate_addrs;  // every dialable address, hub order
  std::vector<CohortPeer> cohort;            // at most 3, only for deep and above
};

// The first eligible entry in hub order, or none; the deeper presets add the next three
// eligible entries after it, each peer once and never the production peer again.
std::optional<SwarmPick> pick_swarm_peer(const std::vector<corvane_tracker_api::PeerEntry>& peers,
                                         std::string_view local_peer_id,
                                         common::preset::ExecutionPreset preset);

// `prefix` and 32 lower-case hex digits of 16 random bytes.
std::string random_request_id(std::string_view prefix);

// One attempt of a chat turn on `model`: "chat-" id, top_p 1, top_k 40, max_tokens as given or
// 256, a 120 s deadline, streamed, no seed.
corvane_gateway::NormalizedRequest swarm_chat_request(
    std::string model, const std::vector<corvane_gateway::NormalizedMessage>& messages,
    std::optional<std::string> capability_token, float temperature,
    std::optional<std::uint32_t> max_tokens);

// Whole milliseconds of `d`, 0 when it is negative.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);
// The first 12 characters of a peer id (all of a shorter one).
std::string short_peer(std::string_view peer_id);

struct CrossVerdict {
  std::string word;  // "confirmed", "disagree" or "inconclusive"
  std::optional<std::string> reason;
  friend bool operator==(const CrossVerdict&, const CrossVerdict&) = default;
};
// The first line starting "verdict:" in any letter case decides.
CrossVerdict parse_cross_check_verdict(std::string_view text);

// The verifier prompt over the question (cut to 2000 characters) and the answer (to 4000).
std::string cross_check_prompt(std::string_view question, std::string_view answer);

}  // namespace corvane_desktop::chat
