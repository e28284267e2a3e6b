#pragma once
// One chat turn on the asking side: the preset gate, the turn's history copy, the roads in their
// fixed order (the remote roads when this node hosts the selected profile, the composed
// in-process road when armed, the local gateway), the write-back, the labels and the cross check.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/chat/chat_history.hpp"
#include "corvane_desktop/chat/chat_reply.hpp"
#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_desktop/chat/chat_texts.hpp"
#include "corvane_desktop/common/preset.hpp"
#include "corvane_desktop/common/texts.hpp"
#include "corvane_gateway/executor.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::chat {

using Messages = std::vector<corvane_gateway::NormalizedMessage>;

class TurnCatalogue;  // chat_remote.hpp

// Why a turn has no reply for the page; the display text is what the page shows.
struct TurnErrorSpec {
  enum class Kind : std::uint8_t {
    Gateway,             // the HTTP layer's text of the exchange with this node's gateway
    GatewayNoErrorBody,  // the gateway's answer, compact and cut
    HostingOff,
    NoProfileSelected,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Gateway, common::texts::kPassed},
      {Kind::GatewayNoErrorBody, texts::kGatewayNoErrorBody},
      {Kind::HostingOff, texts::kHostingOff},
      {Kind::NoProfileSelected, texts::kNoProfileSelected},
  };
};
using TurnError = platform::error::Error<TurnErrorSpec>;

// ---- local gateway road

// What the local road read from the gateway's event stream.
struct LocalStream {
  std::string text;                      // the content pieces, joined
  std::uint64_t completion_tokens = 0;   // the last usage record's count
  std::optional<ChatReplyError> error;   // an error event inside the stream
};

// The gateway's server-sent events as they arrive: complete events (ended by a blank line, LF or
// CR LF) are handled, content pieces go to the delta emitter. feed() answers false once an error
// event ended the stream.
class LocalStreamReader {
 public:
  explicit LocalStreamReader(DeltaEmitter delta) : delta_(std::move(delta)) {}
  bool feed(std::string_view bytes);
  const LocalStream& result() const { return stream_; }
  LocalStream take() { return std::move(stream_); }

 private:
  bool handle_line(std::string_view line);
  DeltaEmitter delta_;
  std::string buffer_;              // the bytes after the last whole line
  std::vector<std::string> event_;  // the lines of the event not yet ended
  LocalStream stream_;
};

// The local road's reply: a finished one goes on to the labels and the cross check, a gateway
// error reply is the turn's answer as it stands.
struct LocalReply {
  boost::json::object reply;
  bool gateway_error = false;
};

struct LocalTurn {
  std::string gateway_addr;
  std::string profile_id;
  Messages messages;
  PendingTurn pending;  // what the turn adds to the stored history
  std::optional<std::uint32_t> max_tokens;
  float temperature = 0;
  DeltaEmitter delta;
};

// The turn sent to this node's own loopback gateway as one streamed request; the turn is added to
// the stored history on either reply, an error leaves the stored history as it was.
boost::asio::awaitable<std::expected<LocalReply, TurnError>> local_gateway_chat(ChatState& state,
                                                                                LocalTurn turn);

// Adds the turn to the stored history and builds the reply of a stream that ended.
boost::asio::awaitable<ChatReply> finish_local_turn(ChatState& state, LocalStream stream,
                                                    std::chrono::steady_clock::time_point start,
                                                    PendingTurn pending);

// Compact JSON of `value`, cut to its first 200 characters.
std::string code_str_of(const boost::json::value& value);

// ---- composed in-process road

// Drafts with the node's own engine runtime and verifies each window in one pass on the hosted
// model's batch-verify engine, greedily; none when it fails before its reply (the reason is
// logged as "spec.engage").
boost::asio::awaitable<std::optional<ChatReply>> try_composed_chat(ChatState& state, std::string profile_id,
                                                                   Messages messages,
                                                                   std::optional<std::uint32_t> max_tokens,
                                                                   DeltaEmitter delta);

// ---- the dispatcher

// The longest a turn waits for its cross check; past it the reply goes out without a verdict.
inline constexpr std::chrono::seconds kCrossCheckBound{30};

// The roads a turn may take, one callable each; an empty one is a road that is not there (the
// turn goes on as if it had answered none), except `local`: empty, the turn goes to this node's
// own gateway. The other-profile road and the cross check of one turn share its catalogue read.
struct ChatRoads {
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      ChatState& state, std::string hub, std::filesystem::path data_dir, std::string gateway_addr,
      std::string profile_id, std::uint64_t now_ms)>
      earn_lease;
  std::function<boost::asio::awaitable<std::optional<boost::json::object>>(
      ChatState& state, std::optional<std::string> lease, std::optional<std::uint32_t> max_tokens,
      std::string hub, std::filesystem::path data_dir, std::string profile_id,
      std::shared_ptr<corvane_gateway::InferenceExecutor> executor, Messages messages, DeltaEmitter delta,
      float temperature, common::preset::ExecutionPreset preset)>
      swarm;
  std::function<boost::asio::awaitable<std::optional<boost::json::object>>(
      ChatState& state, std::optional<std::uint32_t> max_tokens, std::string hub,
      std::filesystem::path data_dir, std::string profile_id, Messages messages, DeltaEmitter delta,
      float temperature, std::shared_ptr<TurnCatalogue> catalogue)>
      swarm_cross;
  std::function<boost::asio::awaitable<std::optional<ChatReply>>(
      ChatState& state, std::string profile_id, Messages messages, std::optional<std::uint32_t> max_tokens,
      DeltaEmitter delta)>
      composed;
  std::function<boost::asio::awaitable<std::expected<LocalReply, TurnError>>(ChatState& state,
                                                                             LocalTurn turn)>
      local;
  std::function<boost::asio::awaitable<void>(
      ChatState& state, std::optional<std::string> hosted_profile, std::string hub,
      std::filesystem::path data_dir, std::string answered_profile, std::string gateway_addr,
      Messages messages, boost::json::object& reply, std::shared_ptr<TurnCatalogue> catalogue)>
      cross_check;
  std::chrono::steady_clock::duration cross_check_bound = kCrossCheckBound;
};

// This node's own roads (lease earning, the composed road, the local gateway); no remote road.
ChatRoads local_chat_roads();

struct ChatRequest {
  std::string message;  // as typed
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// The temperature a turn runs at: absent is 0, then held to [0, 2].
float turn_temperature(std::optional<double> temperature);

// One turn: the reply object for the page (members in name order), or the error it shows.
boost::asio::awaitable<std::expected<boost::json::value, TurnError>> send_chat(
    ChatState& state, const ChatRoads& roads, DeltaEmitter delta, ChatRequest request);

}  // namespace corvane_desktop::chat
