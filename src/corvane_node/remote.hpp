// The requesting side of a remote inference: one executor per hosting peer, holding at most
// one idle session to it, dialing direct addresses before relay circuits, and turning the
// peer's frames into executor events while it countersigns the receipt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "corvane_node/measure.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/message.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_set.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_node::remote {

using corvane_transport::libp2p_backend::DialAttempt;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::libp2p_backend::Libp2pTransport;
using corvane_transport::error::TransportError;

struct RemotePeer {
  std::string addr;     // primary multiaddress
  std::string peer_id;  // base58
};

// The path of the winning dial: the direct address, or the relay a circuit went through.
struct DialPath {
  enum class Kind : std::uint8_t { Direct, Relayed };
  Kind kind = Kind::Direct;
  std::string address;
  friend bool operator==(const DialPath&, const DialPath&) = default;
};

using SessionSlot = platform::async::Mutex<std::optional<Libp2pSession>>;
using SessionSlotPtr = std::shared_ptr<SessionSlot>;

// The countersigned receipts of an executor's answers until their callers take them. Answers
// on one executor may finish together, so every receipt waits here rather than in one place
// the next answer overwrites; past `kept`, the oldest goes (only a caller that never takes its
// receipts leaves that many).
struct ReceiptStash {
  static constexpr std::size_t kept = 256;
  std::mutex mutex;  // receipt stash lock
  std::deque<corvane_transport::message::JobReceipt> receipts;

  void keep(corvane_transport::message::JobReceipt receipt);
  std::vector<corvane_transport::message::JobReceipt> take_all();
};

// How long a response stream may run on the requesting side, from the request's budget: a
// server that keeps sending frames without progress, or trickles tokens past any honest run,
// cannot hold the caller.
struct StreamLimits {
  // Without a token, a usage report or the end.
  std::chrono::nanoseconds no_progress = std::chrono::seconds(30);
  // The whole stream: the longest queue wait, the run's deadline as the server clamps it, and
  // some slack for the way.
  std::chrono::nanoseconds wall = std::chrono::seconds(150);
  // Token frames and completion tokens beyond the token budget as the server clamps it.
  std::uint32_t max_tokens = 2048;

  static StreamLimits for_request(std::uint32_t max_tokens, std::uint32_t deadline_ms);
};

struct StreamContext {
  std::optional<std::uint64_t> advertised_queue_ms;
  std::string peer_id;
  std::string profile_id;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<ReceiptStash> stash;
  std::shared_ptr<measure::PeerMetrics> metrics;
  platform::crypto::Ed25519SigningKey key;
  // The peer's key, read from its id once per executor: a receipt that comes over a circuit has
  // its server signature checked with it. None when the id names no key.
  std::optional<platform::crypto::Ed25519VerifyingKey> peer_key = std::nullopt;
  StreamLimits limits{};
  // The executor's probes: a stream ended with metrics measures its session there before it
  // goes back to the pool. None: the session goes back at once.
  std::shared_ptr<platform::async::TaskSet> probes = nullptr;
};

struct Timeline {
  std::optional<corvane_transport::observe::CompletionUsage> usage;
  std::optional<std::chrono::steady_clock::time_point> first_token;
  std::optional<std::chrono::steady_clock::time_point> last_token;
  double gap_sum_ms = 0;
  double gap_max_ms = 0;
  std::uint32_t token_deltas = 0;

  void on_token(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

// What one frame means to the consumer: an event, the peer's refusal, or nothing.
struct Ignore {};
using FrameResult =
    std::variant<corvane_gateway::ExecutorEvent, corvane_transport::message::StreamError, Ignore>;
FrameResult frame_to_event(const corvane_transport::message::WireMessage& message);

// The observation of one finished request; recorded only when the context has metrics.
corvane_transport::observe::CompletionObservation build_observation(
    const StreamContext& context, const Timeline& timeline,
    corvane_transport::observe::CompletionOutcome outcome,
    std::chrono::steady_clock::time_point now);

bool is_circuit_addr(std::string_view address);

struct DialPhaseResult {
  std::optional<std::pair<Libp2pSession, DialPath>> session;
  std::vector<DialAttempt> attempts;
  std::optional<TransportError> last_error;
};

boost::asio::awaitable<DialPhaseResult> dial_phase(std::chrono::nanoseconds budget,
                                                   Libp2pTransport& transport,
                                                   const platform::crypto::Ed25519SigningKey& key,
                                                   const std::vector<std::string>& candidates,
                                                   std::string_view expected);

// The response stream after the request was sent.
corvane_gateway::EventStreamPtr stream_events(Libp2pSession session, SessionSlotPtr slot,
                                              StreamContext context);

class RemoteExecutor final : public corvane_gateway::InferenceExecutor {
 public:
  RemoteExecutor(RemotePeer peer, platform::crypto::Ed25519SigningKey key);

  // Both before the first execute.
  void set_metrics(std::shared_ptr<measure::PeerMetrics> metrics) { metrics_ = std::move(metrics); }
  void set_ticket_cache(std::shared_ptr<relay_ticket_cache::RelayTicketCache> cache) {
    ticket_cache_ = std::move(cache);
  }

  void set_candidate_addrs(std::vector<std::string> addrs);
  void set_advertised_queue_ms(std::optional<std::uint64_t> ms);
  std::optional<DialPath> pooled_dial_path() const;
  std::vector<DialAttempt> last_dial_attempts() const;
  // The countersigned receipts of finished answers not taken yet, oldest first; an answer's
  // receipt is here once its stream has given its done event.
  std::vector<corvane_transport::message::JobReceipt> take_receipts();

  boost::asio::awaitable<std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>>
  execute(corvane_gateway::NormalizedRequest request) override;

 private:
  // Direct addresses, then circuits; records the report and, on success, the path. Shortly
  // after a dial that failed everywhere it fails at once instead, so that every request to a
  // dead peer does not wait out the dial budgets again.
  boost::asio::awaitable<std::expected<Libp2pSession, corvane_gateway::ExecutorError>> dial();

  RemotePeer peer_;
  SessionSlotPtr slot_;
  mutable std::mutex backoff_mutex_;  // dial backoff lock
  // After a dial of every candidate failed, no dial before this instant.
  std::optional<std::chrono::steady_clock::time_point> no_dial_before_;
  std::shared_ptr<ReceiptStash> stash_;
  platform::crypto::Ed25519SigningKey key_;
  std::optional<platform::crypto::Ed25519VerifyingKey> peer_key_;
  std::shared_ptr<measure::PeerMetrics> metrics_;
  mutable std::mutex queue_mutex_;  // advertised queue lock
  std::optional<std::uint64_t> advertised_queue_ms_;
  mutable std::mutex candidates_mutex_;  // candidate addr lock
  std::vector<std::string> candidates_;
  mutable std::mutex path_mutex_;  // dial path lock
  std::optional<DialPath> dial_path_;
  mutable std::mutex report_mutex_;  // dial report lock
  std::vector<DialAttempt> dial_report_;
  std::shared_ptr<relay_ticket_cache::RelayTicketCache> ticket_cache_;
  // Shared with the streams, which may outlive the executor a little.
  std::shared_ptr<platform::async::TaskSet> probes_;
};

}  // namespace corvane_node::remote
