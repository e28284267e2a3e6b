#pragma once
// Serving peer inference sessions on a hosting node: admission with a weighted fair queue, the
// replay record, the lease check, serving the requests of one admitted session, and the inbox
// and loop that take sessions from the listener and the relay reservation.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_eligibility/lease.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/watch.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node::serving {

using boost::asio::awaitable;
using corvane_transport::libp2p_backend::Libp2pListener;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::message::WireMessage;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// ---- limits

inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::size_t kMaxSessionsPerPeer = 2;
inline constexpr std::size_t kMaxWaiters = 16;
inline constexpr Duration kQueueWait = std::chrono::seconds(10);
inline constexpr std::chrono::seconds kReplayWindow{600};
// Requests younger than the replay window are never forgotten: at this many records in all,
// or at its share for one peer, a new request is refused until old ones expire.
inline constexpr std::size_t kReplayHardLimit = 65536;
inline constexpr std::size_t kReplayPerPeerLimit = 4096;
inline constexpr std::size_t kFinishTagResetAbove = 4096;

inline constexpr Duration kNextFrameWait = std::chrono::seconds(300);
inline constexpr Duration kSendLimit = std::chrono::seconds(30);
inline constexpr Duration kLingerLimit = std::chrono::seconds(1);
inline constexpr std::size_t kPromptByteCap = 32768;
inline constexpr std::uint32_t kMinDeadlineMs = 1000;
inline constexpr std::uint32_t kMaxDeadlineMs = 120000;
inline constexpr std::uint32_t kMaxTokens = 2048;
inline constexpr std::size_t kErrorMessageChars = 200;

inline constexpr std::size_t kInboxCapacity = 16;
inline constexpr Duration kAcceptPass = std::chrono::seconds(1);
// The wait for a session's first request, whatever else it sends meanwhile.
inline constexpr Duration kFirstFrameWait = std::chrono::seconds(10);

// Sessions that hold no slot yet (reading their first frame, or queued), in all, per peer and
// per address; and how long answering one over its share may take.
inline constexpr std::size_t kMaxArrivals = 64;
inline constexpr std::size_t kMaxArrivalsPerPeer = 4;
inline constexpr std::size_t kMaxArrivalsPerAddress = 32;
inline constexpr Duration kRefusalSendLimit = std::chrono::seconds(2);
// A plain serving session reads only messages: free JSON values it never takes are bounded
// tightly, so a peer cannot park memory in them.
inline constexpr corvane_transport::libp2p_backend::PendingBound kServingPending{4, 64 * 1024};

// ---- admission

class Admission;

// A taken slot; dropping it gives the slot back and wakes the next waiter.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&& o) noexcept;
  SessionGuard& operator=(SessionGuard&& o) noexcept;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard();

  const std::string& peer() const { return peer_; }

  struct Shared;

 private:
  friend class Admission;
  SessionGuard(std::shared_ptr<Shared> shared, std::string peer)
      : shared_(std::move(shared)), peer_(std::move(peer)) {}
  void release();

  std::shared_ptr<Shared> shared_;
  std::string peer_;
};

struct Admitted {
  SessionGuard guard;
  // The position of the latest enqueue when the session had to wait.
  std::optional<std::uint32_t> queue_position;
};

// A session's place before it holds a slot; dropping it gives the place back.
class Arrival {
 public:
  Arrival(Arrival&& o) noexcept;
  Arrival& operator=(Arrival&& o) noexcept;
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;
  ~Arrival();

  // Set when the session is over its peer's or its address's share: it is answered with this
  // refusal code and ended.
  std::optional<std::string_view> refusal() const { return refusal_; }

 private:
  friend class Admission;
  Arrival(std::shared_ptr<SessionGuard::Shared> shared, std::string peer,
          std::optional<std::string> address, std::optional<std::string_view> refusal)
      : shared_(std::move(shared)),
        peer_(std::move(peer)),
        address_(std::move(address)),
        refusal_(refusal) {}
  void release();

  std::shared_ptr<SessionGuard::Shared> shared_;
  std::string peer_;
  std::optional<std::string> address_;
  std::optional<std::string_view> refusal_;
};

// What the replay record says of a request.
enum class Replay : std::uint8_t {
  Fresh,     // not served within the window
  Replayed,  // served within the window
  Full,      // fresh, but the record has no room for it
};

// The admission state of one serving loop; copies share it.
class Admission {
 public:
  // The monotonic clock the replay record and the wait deadlines read; tests give their own.
  using Now = std::function<Clock::time_point()>;

  static Admission create(std::size_t max_sessions, std::size_t max_sessions_per_peer,
                          Now now = {});

  // Immediate admission; never queues. The refusal is one of the fixed codes.
  std::expected<SessionGuard, std::string_view> admit_session(std::string peer) const;
  // Admission through the weighted fair queue, waiting at most `wait_limit`.
  awaitable<std::expected<Admitted, std::string_view>> admit_session_fair(
      std::string peer, std::uint8_t weight, Duration wait_limit) const;
  // Whether (peer, request id) was served within the replay window; records it when fresh and
  // there is room. A full record refuses rather than forget a young entry.
  Replay check_request_fresh(std::string_view peer, std::string_view request_id) const;
  // The same answer, recording nothing.
  Replay replay_state(std::string_view peer, std::string_view request_id) const;

  // A place for a session that holds no slot yet, from `peer` at `address` (none for a relayed
  // session); none when every place is taken, and the session is then dropped.
  std::optional<Arrival> arrive(std::string peer, std::optional<std::string> address) const;

  // Views for tests and benches.
  std::size_t waiting() const;
  std::size_t active() const;
  std::size_t replay_records() const;
  std::size_t arrivals() const;
  // The finish tags of the queued waiters, front first.
  std::vector<double> queued_tags() const;

 private:
  explicit Admission(std::shared_ptr<SessionGuard::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<SessionGuard::Shared> shared_;
};

// ---- lease policy

// Why a lease does not admit a request; the detail is the lower text each kind names.
struct LeaseCheckErrorSpec {
  enum class Kind : std::uint8_t {
    NoLease,
    BadLease,      // the lease error
    ClockText,     // the formatter's text
    Invalid,       // the lease error
    OtherProfile,  // the lease's profile id
    NoConsume,
    NotBound,
    HubKeyHex,  // the decoder's text
    HubKey,     // the key error's text
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NoLease, serving_texts::kNoLease},
      {Kind::BadLease, serving_texts::kBadLease},
      {Kind::ClockText, serving_texts::kClock},
      {Kind::Invalid, serving_texts::kLeaseInvalid},
      {Kind::OtherProfile, serving_texts::kLeaseOtherProfile},
      {Kind::NoConsume, serving_texts::kLeaseNoConsume},
      {Kind::NotBound, serving_texts::kLeaseNotBound},
      {Kind::HubKeyHex, serving_texts::kHubKeyHex},
      {Kind::HubKey, serving_texts::kHubKey},
  };
  static constexpr Kind detail_kinds[] = {Kind::BadLease,     Kind::ClockText, Kind::Invalid,
                                          Kind::OtherProfile, Kind::HubKeyHex, Kind::HubKey};
};
using LeaseCheckError = platform::error::Error<LeaseCheckErrorSpec>;

class LeasePolicy {
 public:
  // Over the hub key this build trusts; stops the program if that key does not parse.
  static LeasePolicy production();
  // 64 hex digits (either case) of a point of the curve; nothing more, nothing less.
  static std::expected<LeasePolicy, LeaseCheckError> from_hex(std::string_view text);

  // Checks a presented lease for the served profile and the session's peer id: the one its
  // handshake proved, or over a circuit the one its relay named. The lease is returned on
  // success.
  std::expected<corvane_eligibility::lease::EligibilityLease, LeaseCheckError> check(
      std::string_view lease, std::string_view profile_id, std::string_view peer) const;
  // The same at `now`, RFC 3339 text.
  std::expected<corvane_eligibility::lease::EligibilityLease, LeaseCheckError> check(
      std::string_view lease, std::string_view profile_id, std::string_view peer,
      std::string_view now) const;

  const platform::crypto::Ed25519VerifyingKey& hub_key() const { return hub_key_; }

 private:
  // Digests of the last lease texts whose signature verified. A requester presents one lease
  // for every request until it nears its end, and its signature check (about 0.3 ms here) was
  // most of what serving added to a request's first token; the terms are checked every time.
  class VerifiedLeases {
   public:
    bool holds(const platform::crypto::Sha256Hash& digest) const;
    void add(const platform::crypto::Sha256Hash& digest);

   private:
    static constexpr std::size_t kKept = 256;
    mutable std::mutex mutex_;
    std::vector<platform::crypto::Sha256Hash> kept_;  // oldest replaced first once full
    std::size_t next_ = 0;
  };

  explicit LeasePolicy(platform::crypto::Ed25519VerifyingKey key)
      : hub_key_(std::move(key)), verified_(std::make_shared<VerifiedLeases>()) {}
  platform::crypto::Ed25519VerifyingKey hub_key_;
  std::shared_ptr<VerifiedLeases> verified_;  // shared by copies: they trust the same key
};

// ---- serving one session

// "InferenceRequest", "ReceiptAck", ...
std::string_view wire_kind(const WireMessage& message);
// "no_peer", "executor_retryable", or a fatal failure's own text.
std::string executor_error_code(const corvane_gateway::ExecutorError& error);

// One `stream_error` with an empty request id, the message cut to 200 characters and no retry
// hint, sent within `limit`; a failed send is ignored.
awaitable<void> send_error(Libp2pSession& session, std::string_view code, std::string_view message,
                           Duration limit = kSendLimit);
// Waits at most 1 s for one more frame or the session's end and discards it.
awaitable<void> linger(Libp2pSession& session);

// Serves the requests of an admitted session one after another until a refusal, a failure or
// the session's end; returns why serving ended. `seed` is a first frame the caller already read.
// Until a request was served the session waits at most the first-frame bound for one; after
// that it may stay idle for the next-frame wait, counted from its last request's end. Frames
// that are not requests never extend either wait.
awaitable<std::string> serve_one_seeded(
    Libp2pSession session, corvane_identity::installation::InstallationIdentity identity,
    std::shared_ptr<corvane_gateway::InferenceExecutor> executor, std::string profile_id,
    const LeasePolicy& policy, const Admission& admission,
    const corvane_telemetry::Telemetry& telemetry, std::optional<WireMessage> seed);

// ---- the inbox

// The slot of the node's current relay reservation; copies share it.
class RelaySlot {
 public:
  using Reservation = corvane_transport::relay_client::RelayReservation;
  using Held = platform::async::Mutex<std::optional<Reservation>>;

  static RelaySlot empty();

  // Puts a reservation in (or none), dropping the one held before.
  awaitable<void> put(std::optional<Reservation> reservation) const;
  // "{relay}/p2p-circuit/p2p/{local peer}" while a live reservation is in the slot.
  awaitable<std::optional<std::string>> circuit_addr() const;

  const std::shared_ptr<Held>& held() const { return held_; }
  // Changes with every put, once the new reservation (or none) is in.
  platform::async::WatchReceiver<std::uint64_t> changes() const;

 private:
  RelaySlot(std::shared_ptr<Held> h, std::shared_ptr<platform::async::WatchSender<std::uint64_t>> c)
      : held_(std::move(h)), changes_(std::move(c)) {}
  std::shared_ptr<Held> held_;
  std::shared_ptr<platform::async::WatchSender<std::uint64_t>> changes_;
};

// Sessions from the listener and the relay reservation, in one bounded queue. The two accept
// tasks end when the inbox goes away, and the listener (with its UDP port) goes with them.
class ServingInbox {
 public:
  static ServingInbox create(Libp2pListener listener, RelaySlot slot);
  // Defined where the state is complete, so that callers outside can move an inbox.
  ServingInbox(ServingInbox&&) noexcept;
  ServingInbox& operator=(ServingInbox&&) noexcept;
  ~ServingInbox();

  // The next session; "transport operation timed out" after `timeout`, "session closed" once
  // both accept tasks have ended.
  awaitable<std::expected<Libp2pSession, corvane_transport::error::TransportError>> recv(
      Duration timeout);

  // Where a failed accept task is reported from now on (the serving loop's telemetry).
  void report_failures(platform::async::TaskSet::FailureLog log);
  // Ends the accept tasks and waits for them: the listener's port is free once it returns.
  awaitable<void> shutdown();

  struct FailureSink {
    std::mutex mutex;
    platform::async::TaskSet::FailureLog log;
    void report(std::string_view task, const platform::async::JoinError& error);
  };
  struct State;

 private:
  explicit ServingInbox(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// What every session task of one serving loop shares.
struct ServingContext {
  std::string profile_id;
  corvane_identity::installation::InstallationIdentity identity;
  std::shared_ptr<corvane_gateway::InferenceExecutor> executor;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  LeasePolicy policy;
};

using StopSignal = platform::async::WatchReceiver<bool>;

// The serving loop: one task per session taken from the inbox, until the stop signal turns true
// or its sender goes away. Stopping ends every session task it started and drops the inbox.
awaitable<void> serve_inbox(ServingInbox inbox, ServingContext context, StopSignal stop);
// Builds the inbox over the listener and the relay slot and serves it.
awaitable<void> serve_sessions_relayed(ServingContext context, Libp2pListener listener,
                                       RelaySlot slot, StopSignal stop);

}  // namespace corvane_node::serving
