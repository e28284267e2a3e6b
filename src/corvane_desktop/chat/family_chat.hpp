#pragma once
// Family sessions on the asking side: a verify-drafts session to one host of this node's own
// profile, opened with the fixed family offer, and the chat road that drafts an answer here and
// has every window verified by that host (and, for the deeper presets, by a few more).

#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/chat/chat_history.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/verifydrafts/client.hpp"
#include "corvane_node/verifydrafts/wire.hpp"

namespace corvane_desktop::chat {

// How long a family session's QUIC dial may take, for the verified road and the probe alike.
inline constexpr auto kFamilyDialLimit = std::chrono::seconds(10);

class ChatState;

// A proposer-side family session over a dialed QUIC wire; dropping it closes the session.
using FamilySession =
    corvane_node::verifydrafts::VerifyDraftsClient<corvane_node::verifydrafts::QuicVerifyWire>;

// Why a family session did not open: a snake_case word and a text for people.
struct FamilyOpenFailure {
  std::string reason;
  std::string detail;
  friend bool operator==(const FamilyOpenFailure&, const FamilyOpenFailure&) = default;
};

// Dials `dial_addr`, expects the key `peer_id` names and negotiates the family offer. The pin
// carrier holds `prompt_tokens`; the lease carrier is sent only with a lease. Only the exact
// backend text "vulkan" offers the vulkan backend. Logs nothing.
boost::asio::awaitable<std::expected<FamilySession, FamilyOpenFailure>> open_family_session(
    std::string profile_id, std::string dial_addr, std::string peer_id,
    const corvane_identity::installation::InstallationIdentity& identity,
    std::vector<std::uint32_t> prompt_tokens, std::optional<std::string> lease,
    std::optional<std::string> backend);

// A deep verifier of a family-verified turn.
struct FamilyCohortPeer {
  std::string dial_addr;
  std::string peer_id;
};

// The family-verified road of one chat turn against the production peer (`peer_addr`,
// `peer_id`) and the deep verifiers of `cohort`, in order. A reply record (members sorted)
// once the whole answer went to `emit`, or none after one "family.engage" line saying why.
// The caller marks the reply as served by the swarm.
boost::asio::awaitable<std::optional<boost::json::object>> try_family_verified_chat(
    std::optional<std::uint32_t> max_tokens, ChatState& state, std::string profile,
    std::vector<corvane_gateway::NormalizedMessage> messages, std::string peer_addr,
    std::string peer_id, const corvane_identity::installation::InstallationIdentity& identity,
    std::vector<FamilyCohortPeer> cohort, DeltaEmitter emit,
    std::optional<std::string> lease);

}  // namespace corvane_desktop::chat
