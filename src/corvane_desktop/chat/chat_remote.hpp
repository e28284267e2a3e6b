#pragma once
// The remote roads of one chat turn on the asking side: the same-profile road (a peer hosting
// this node's profile, with the family-verified attempt first and this node's own executor as
// the one fall-back), the other-profile road (a live peer of another catalogue profile on a
// lease for that profile) and the cross check of a finished reply by a second model family.
// Each road answers with a reply record (members sorted) or none; none of them fails the turn.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/chat/remote_drain.hpp"
#include "corvane_desktop/common/preset.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_node/catalog.hpp"

namespace corvane_tracker_api {
class TrackerClient;
}

namespace corvane_desktop::chat {

class ChatState;

// The hub's catalogue as one turn read it: the other-profile road, the remote judge and the name
// of the node's own judge all take the one read.
class TurnCatalogue {
 public:
  // The catalogue's active profiles, read from `hub` on the first call only; none when that read
  // failed. Kept as long as the catalogue is.
  boost::asio::awaitable<const std::vector<corvane_node::catalog::ProfileListing>*> active(
      const corvane_tracker_api::TrackerClient& hub);

 private:
  bool read_ = false;
  std::optional<std::vector<corvane_node::catalog::ProfileListing>> profiles_;
};

// The same-profile road. `lease` becomes every request's capability token; `executor` is the
// node's own hosted executor, used only by the fall-back.
boost::asio::awaitable<std::optional<boost::json::object>> try_swarm_chat(
    ChatState& state, std::optional<std::string> lease, std::optional<std::uint32_t> max_tokens,
    std::string hub, std::filesystem::path data_dir, std::string profile,
    std::shared_ptr<corvane_gateway::InferenceExecutor> executor,
    std::vector<corvane_gateway::NormalizedMessage> messages, DeltaEmitter delta, float temperature,
    common::preset::ExecutionPreset preset);

// The other-profile road: the first live peer of another active profile that answers, tried
// over at most six profiles in catalogue order. The reply names the profile under
// "served_profile". Without `catalogue` the road reads the catalogue itself.
boost::asio::awaitable<std::optional<boost::json::object>> try_swarm_chat_cross(
    ChatState& state, std::optional<std::uint32_t> max_tokens, std::string hub,
    std::filesystem::path data_dir, std::string profile,
    std::vector<corvane_gateway::NormalizedMessage> messages, DeltaEmitter delta, float temperature,
    std::shared_ptr<TurnCatalogue> catalogue = nullptr);

// Has `reply` judged by a model of another profile than `answered_profile` (a remote peer,
// else the node's own hosted model through its loopback gateway `gateway_addr` when that is
// another profile) and writes the "cross_check" label into it; a verdict is also appended to
// its "mode". The answer itself is never changed. Without `catalogue` the check reads the
// catalogue itself.
boost::asio::awaitable<void> try_cross_check(
    ChatState& state, std::optional<std::string> hosted_profile, std::string hub,
    std::filesystem::path data_dir, std::string answered_profile, std::string gateway_addr,
    std::vector<corvane_gateway::NormalizedMessage> messages, boost::json::object& reply,
    std::shared_ptr<TurnCatalogue> catalogue = nullptr);

}  // namespace corvane_desktop::chat
