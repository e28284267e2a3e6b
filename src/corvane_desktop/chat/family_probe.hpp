#pragma once
// The family probe: one real family session with the first host of this node's profile that the
// hub lists, one pairing round on it, and what the peer's engine disclosed.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_desktop/chat/family_chat.hpp"
#include "corvane_desktop/chat/family_chat_texts.hpp"
#include "corvane_tracker_api/records.hpp"
#include "platform/error/error.hpp"

namespace corvane_node::verifydrafts {
class FamilyEngineSource;
}
namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::chat {

// The word of a round that did not commit.
std::string_view family_round_failure_word(const corvane_node::verifydrafts::RoundError& error);

// ("pairing", verdict), ("pairing_window", n or null), ("pairing_accepted", a or null),
// ("pairing_divergence", d or null) and, only with a detail, ("pairing_detail", text).
using FamilyPairingFields = std::vector<std::pair<std::string, boost::json::value>>;

// Why the self-check had no count: no family engine here, or the engine's own text.
struct SelfcheckErrorSpec {
  enum class Kind : std::uint8_t { NoLocalEngine, EngineLoad, EngineVerify };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NoLocalEngine, texts::family_chat::kNoLocalEngine},
      {Kind::EngineLoad, texts::family_chat::kEngineLoad},
      {Kind::EngineVerify, texts::family_chat::kEngineVerify},
  };
};
using SelfcheckError = platform::error::Error<SelfcheckErrorSpec>;

// The accepted count of `window` on this node's own family engine, or why it could not be had.
boost::asio::awaitable<std::expected<std::uint32_t, SelfcheckError>> family_selfcheck_window(
    std::vector<std::uint32_t> window,
    std::shared_ptr<const corvane_node::verifydrafts::FamilyEngineSource> source);

// Runs the one verify round of a pairing check.
using FamilyRound = std::function<boost::asio::awaitable<
    std::expected<corvane_node::verifydrafts::RoundOutcome, corvane_node::verifydrafts::RoundError>>(
    std::vector<std::uint32_t> window)>;

// One pairing round on an opened probe session: the self-check first, then the peer. Never
// fails; logs "family.probe.pairing".
boost::asio::awaitable<FamilyPairingFields> family_probe_round(
    std::optional<std::vector<std::uint32_t>> window, std::string session_id,
    std::shared_ptr<const corvane_node::verifydrafts::FamilyEngineSource> source,
    FamilySession& session, const corvane_telemetry::Telemetry& telemetry, bool pin_unpinned);

// The same with the round given.
boost::asio::awaitable<FamilyPairingFields> family_probe_round_with(
    std::optional<std::vector<std::uint32_t>> window, std::string session_id,
    std::shared_ptr<const corvane_node::verifydrafts::FamilyEngineSource> source, FamilyRound round,
    const corvane_telemetry::Telemetry& telemetry, bool pin_unpinned);

// The peer a probe dials: the first entry, in the hub's order, that is not this node, has a free
// slot and a direct QUIC address; with the first such address.
struct ProbePeer {
  std::string peer_id;
  std::string address;
  friend bool operator==(const ProbePeer&, const ProbePeer&) = default;
};
std::optional<ProbePeer> first_probe_peer(std::span<const corvane_tracker_api::PeerEntry> peers,
                                          std::string_view own_peer_id);

// {"opened": false, "probed": false, "reason": reason}
boost::json::object probe_not_opened(std::string_view reason);

// The family_probe command body: always one result object.
boost::asio::awaitable<boost::json::value> family_probe(ChatState& state);

}  // namespace corvane_desktop::chat
