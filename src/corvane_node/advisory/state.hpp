#pragma once
// The assistant's turn logic. `step` decides everything (caps, the conversation, what leaves the
// machine, whether an answer is accepted) as a pure function of state and input; AssistantPlane
// owns one state and one transport and drives a turn: it supplies the clock and the random
// conversation seed, carries out the send under the request time-out and writes the telemetry.
// The model only advises: its answer is shown as text and its hints are recorded, nothing else.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_node/advisory/config.hpp"
#include "corvane_node/advisory/context.hpp"
#include "corvane_node/advisory/hints.hpp"
#include "corvane_node/advisory/transport.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node::advisory {

// Why a turn got no model answer; the index is what travels, the word what is shown.
enum class AdvisoryGap : std::uint8_t {
  Disabled,
  NotHosting,
  NoConfig,
  CapReached,
  EmptyAfterRedaction,
  Timeout,
  HttpError,
  ResponseOversized,
  Schema,
  Late,
  RateLimited,
  RequestOversized,
};
std::string_view gap_word(AdvisoryGap gap);
// The word of gap index `index` (0..11).
std::string_view gap_word(std::size_t index);

struct HistoryTurn {
  std::string user;       // the message as sent, after scrubbing
  std::string assistant;  // the accepted reply text
  friend bool operator==(const HistoryTurn&, const HistoryTurn&) = default;
};

// The request in flight.
struct AwaitingReply {
  std::string conversation_id;
  std::string user_text;  // the scrubbed message
  std::uint64_t sent_at_ms = 0;
  std::uint32_t turn = 0;
  friend bool operator==(const AwaitingReply&, const AwaitingReply&) = default;
};
// Idle, or one request awaiting its answer.
using AssistantPhase = std::optional<AwaitingReply>;

inline constexpr std::uint64_t kMaxResponseBytes = 65536;
inline constexpr std::size_t kTimedOutKept = 16;

struct AssistantState {
  std::vector<HistoryTurn> history;  // oldest first, at most history_turns_sent
  std::vector<std::pair<std::string, std::uint32_t>> timed_out;  // oldest first, at most 16
  AssistantPhase phase;
  std::optional<std::string> conversation_id;
  std::uint64_t last_send_ms = 0;
  std::uint32_t turns_completed = 0;
  std::uint64_t idle_reset_ms = 0;
  std::uint64_t history_turns_sent = 0;
  std::uint64_t max_request_bytes = 0;
  std::uint64_t request_timeout_ms = 0;
  std::uint64_t max_response_bytes = kMaxResponseBytes;
  std::uint32_t max_calls_per_day = 0;
  std::uint32_t max_calls_per_hour = 0;
  std::uint32_t max_turns_per_conversation = 0;
  std::uint32_t max_completion_tokens = 0;
  bool enabled = true;
  std::uint64_t day_index = 0;
  std::uint64_t hour_index = 0;
  std::uint32_t calls_today = 0;
  std::uint32_t calls_this_hour = 0;
  bool transport_ready = false;
  bool cloud = false;  // the hosted profile is a cloud provider's API, not this machine

  // A fresh state for `config` at wall-clock `now_ms` (no transport yet).
  static AssistantState from_config(const AdvisoryConfig& config, std::uint64_t now_ms);

  friend bool operator==(const AssistantState&, const AssistantState&) = default;
};

struct UserTurn {
  std::string text;  // the user's message, unchanged
  std::vector<ContextField> context;
  std::string id_seed;  // a new conversation id is its first 16 characters
  std::uint64_t now_ms = 0;
};
struct TransportResult {
  SendResult result;
  std::string conversation_id;
  std::uint32_t turn = 0;
};
// An answer came for a request already given up.
struct LateReply {
  std::string conversation_id;
  std::uint32_t turn = 0;
};
using AssistantInput = std::variant<UserTurn, TransportResult, LateReply>;

struct AssistantEffect {
  struct Gap {
    std::optional<std::string> conversation_id;
    AdvisoryGap reason;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  struct Send {
    std::string body;
    std::uint64_t timeout_ms = 0;
    std::uint64_t max_response_bytes = 0;
    std::string system_prompt;
    std::uint32_t max_completion_tokens = 0;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Reply {
    std::string conversation_id;
    std::string reply;
    std::vector<RecordedSuggestion> hints;
    std::uint64_t hints_discarded = 0;
    std::uint32_t turn = 0;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct ContextDropped {
    std::size_t count = 0;
    friend bool operator==(const ContextDropped&, const ContextDropped&) = default;
  };
  std::variant<Gap, Send, Reply, ContextDropped> value;
  friend bool operator==(const AssistantEffect&, const AssistantEffect&) = default;
};

// The common end of a turn in a gap: remembers a timed-out request, emits the gap, goes idle.
void record_gap(AssistantState& state, std::vector<AssistantEffect>& effects, AdvisoryGap reason,
                std::optional<std::string> conversation_id);

// Pure: the next state and the effects, in the order they were produced.
std::pair<AssistantState, std::vector<AssistantEffect>> step(AssistantState state,
                                                             AssistantInput input);

// "assistant.turn.gap" at warning level: the gap word and the conversation id ("none" without).
void emit_gap(const corvane_telemetry::Telemetry& telemetry, AdvisoryGap reason,
              const std::optional<std::string>& conversation_id);

struct TurnOutcome {
  using Reply = AssistantEffect::Reply;
  struct Gap {
    AdvisoryGap reason;
    std::optional<std::string> conversation_id;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  std::variant<Reply, Gap> value;
};

// The hosted model's loopback gateway the assistant talks to.
struct GatewayTarget {
  std::string model;
  boost::asio::ip::tcp::endpoint address;
  bool cloud = false;  // the gateway's executor is a cloud provider's API
};

// The system message of every request: the built-in prompt, whose one sentence on where the
// model runs says a cloud provider's API for a plane on a cloud profile.
std::string system_prompt(bool cloud);

class AssistantPlane {
 public:
  // A plane from advisory.json under `data_dir`; a substitute transport, when given, is used
  // whether or not a gateway is. No plane: "no_config", "disabled" or "not_hosting".
  static std::expected<std::shared_ptr<AssistantPlane>, AdvisoryGap> spawn(
      const std::filesystem::path& data_dir, std::optional<GatewayTarget> gateway,
      std::shared_ptr<const AdvisoryTransport> substitute = nullptr);

  AssistantPlane(std::shared_ptr<const AdvisoryTransport> transport, AssistantState state)
      : transport_(std::move(transport)), state_(std::move(state)) {}

  // Forgets the conversation and its history; counts and any pending request stay.
  void reset();
  // One turn; none when neither step produced a gap or a reply. Waits only on the transport.
  boost::asio::awaitable<std::optional<TurnOutcome>> run_turn(
      const corvane_telemetry::Telemetry& telemetry, std::string message,
      std::vector<ContextField> context);

  AssistantState snapshot() const;
  const AdvisoryTransport& transport() const { return *transport_; }

 private:
  std::vector<AssistantEffect> apply(AssistantInput input);

  std::shared_ptr<const AdvisoryTransport> transport_;
  mutable std::mutex lock_;  // held only while one step runs
  AssistantState state_;
};

}  // namespace corvane_node::advisory
