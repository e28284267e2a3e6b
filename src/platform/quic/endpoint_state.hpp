// The state behind Endpoint, Connection and Stream, shared by the files that drive it:
// receive.cpp (socket receive loop, connection-id routing), validation.cpp (address validation
// and the bounds on incoming handshakes), driving.cpp (flush, timers, errors,
// closing), connection.cpp (new connections and the QUIC library's callbacks), tls_session.cpp
// (the GnuTLS glue) and endpoint.cpp (the public API). Only platform/quic includes it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <cstdint>
#include <vector>

#include "platform/quic/endpoint.hpp"

namespace platform::quic {

namespace asio = boost::asio;

// Every connection id this code issues has this length, so short headers can be routed.
inline constexpr std::size_t kCidLength = 18;
inline constexpr std::size_t kMaxDatagramsPerWake = 64;
// Datagrams one recvmmsg call takes at most, each into a slot that holds the largest UDP
// datagram (or a run the kernel coalesced, which is at most as long).
inline constexpr std::size_t kRecvBatch = 16;
inline constexpr std::size_t kRecvSlot = 65536;
inline constexpr std::size_t kSendBatch = 16;
inline constexpr std::size_t kMaxVecs = 16;
// Library calls one flush makes at most (packets written, or stream data added to an open one).
inline constexpr std::size_t kMaxFlushRounds = 4096;
inline constexpr auto kCloseLinger = std::chrono::seconds(2);
inline constexpr std::uint64_t kCreditBatch = 256 * 1024;

// Connection ids key the routing tables; a datagram's id is looked up as a view of its bytes,
// without a copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
  }
};
template <typename T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;


// The endpoint's lock. It is held for microseconds at a time (a datagram read, a flush), by its
// strand and by every thread that reads or writes one of its streams, so a thread finding it
// held often finds it free again soon: it tries a while before it sleeps, as a sleep costs a
// wake-up and two switches, longer than the wait.
class EndpointMutex {
 public:
  EndpointMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  EndpointMutex(const EndpointMutex&) = delete;
  EndpointMutex& operator=(const EndpointMutex&) = delete;
  ~EndpointMutex() { pthread_mutex_destroy(&m_); }
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

class Wake;

// The waits of one execution context not woken yet. Its shutdown drops what they would have
// resumed, and with that the coroutines waiting, as it does for every operation still pending.
class Sleepers : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Sleepers(asio::execution_context& context) : asio::execution_context::service(context) {}
  void add(Wake* w) {
    auto& shard = shard_of(w);
    std::lock_guard lock(shard.mu);
    shard.pending.insert(w);
  }
  void remove(Wake* w) {
    auto& shard = shard_of(w);
    std::lock_guard lock(shard.mu);
    shard.pending.erase(w);
  }

 private:
  // Every wait of the context passes here twice: in shards, so the threads seldom meet.
  struct Shard {
    std::mutex mu;
    std::unordered_set<Wake*> pending;
  };
  Shard& shard_of(const Wake* w) {
    return shards_[(reinterpret_cast<std::uintptr_t>(w) >> 6) % shards_.size()];
  }
  void shutdown() override;
  std::array<Shard, 16> shards_;
};

// One sleeper's wake-up, fired at most once, from any thread. The sleeper resumes as a
// continuation of the handler that fired it: on that worker thread once its handler is over,
// instead of waking another thread for it (a post would), which costs more than the wait
// itself on a loaded machine. Cancelling the wait fires it too.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  ~Wake() {
    if (sleepers_) sleepers_->remove(this);
  }

  void fire() {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      resume = std::move(resume_);
      if (sleepers_) std::exchange(sleepers_, nullptr)->remove(this);
    }
    if (resume) resume();
  }

  awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); },
        asio::use_awaitable);
  }

 private:
  friend class Sleepers;

  template <typename Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    std::unique_lock lock(mu_);
    if (fired_) {
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->fire();
      });
    }
    resume_ = [h = std::move(handler)]() mutable { asio::defer(std::move(h)); };
    sleepers_ = &asio::use_service<Sleepers>(context);
    sleepers_->add(this);
  }

  // Under the sleepers' shutdown: what this wait would have resumed, to be dropped.
  std::move_only_function<void()> abandon() {
    std::lock_guard lock(mu_);
    sleepers_ = nullptr;
    return std::move(resume_);
  }

  std::mutex mu_;
  bool fired_ = false;
  std::move_only_function<void()> resume_;
  Sleepers* sleepers_ = nullptr;
};

inline void Sleepers::shutdown() {
  std::vector<std::shared_ptr<Wake>> left;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    // One whose last owner is letting go of it right now waits in its destructor for this lock.
    for (auto* w : shard.pending)
      if (auto alive = w->weak_from_this().lock()) left.push_back(std::move(alive));
    shard.pending.clear();
  }
  std::vector<std::move_only_function<void()>> dropped;
  for (auto& w : left) dropped.push_back(w->abandon());
  dropped.clear();  // the waiting coroutines go here, outside every lock
}

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// Waiters of one condition; woken all at once. Guarded by the endpoint mutex.
struct WaitList {
  std::vector<std::shared_ptr<Wake>> sleepers;
  void wake() {
    for (auto& w : sleepers) w->fire();
    sleepers.clear();
  }
};

struct EndpointImpl;

// Waits with a deadline, soonest first; each is woken once its deadline passed. One timer per endpoint serves them all: a timer per wait costs two operations on the
// reactor and a cancelled wait run on another thread, though nearly every wait is woken by its
// condition long before its deadline.
using DeadlineWaits = std::multimap<Clock::time_point, std::shared_ptr<Wake>>;

// A wait's place among the deadlines; it leaves them when the wait is over (or its coroutine is
// destroyed).
class DeadlineWatch {
 public:
  DeadlineWatch() = default;
  DeadlineWatch(EndpointImpl* ep, DeadlineWaits::iterator at) : ep_(ep), at_(at) {}
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(DeadlineWatch&& other) noexcept {
    std::swap(ep_, other.ep_);
    std::swap(at_, other.at_);
    return *this;
  }
  ~DeadlineWatch();  // takes the endpoint mutex unless forgotten already
  // With the endpoint mutex held: leaves the deadlines now.
  void forget_locked();

 private:
  EndpointImpl* ep_ = nullptr;
  DeadlineWaits::iterator at_{};
};

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> chunks;
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false;
  bool write_stopped = false;  // the peer asked us to stop sending
  bool blocked = false;        // flow control; cleared on every flush
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  bool recv_fin = false;
  bool reset = false;
  std::uint64_t to_credit = 0;
  bool closed = false;
  bool released = false;
  bool stop_reading = false;  // released: stop the peer's direction once ours is drained
  bool refused = false;       // reset before anyone could take it (too many pending streams)
  WaitList waiters;

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  bool drained() const { return acked >= written && (!fin_requested || fin_sent); }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  std::shared_ptr<EndpointImpl> ep;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::optional<asio::steady_timer> timer;
  std::optional<Clock::time_point> armed_at;
  std::optional<platform::crypto::Ed25519PublicKey> peer_key;
  std::string tls_refusal;
  bool tls_completed = false;
  bool established = false;
  // Incoming only: the peer sent data under the handshake keys, which only a peer that got our
  // reply can.
  bool progressed = false;
  std::optional<QuicError> error;
  bool removed = false;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  std::vector<std::int64_t> to_refuse;
  WaitList waiters;
  std::vector<std::string> cids;
  bool released = false;
  std::vector<std::uint8_t> close_packet;
  Clock::time_point linger_until{};
  std::shared_ptr<EndpointHolder> linger_hold;
  // Set while someone watches the peer: how long it may leave what we sent unacknowledged,
  // since when it has, and the bytes in flight after our last flush.
  std::optional<std::chrono::nanoseconds> silence_limit;
  std::optional<Clock::time_point> silent_since;
  std::uint64_t in_flight_sent = 0;

  ~ConnState();

  void wake_all() {
    waiters.wake();
    for (auto& [id, s] : streams) s->waiters.wake();
    for (auto& s : accept_queue) s->waiters.wake();
  }
  bool drained() const {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& kv) { return kv.second->drained(); });
  }
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  EndpointImpl(asio::any_io_executor ex, Libp2pCertificate c, Settings s)
      : strand(asio::make_strand(ex)),
        socket(strand),
        cert(std::move(c)),
        settings(s),
        deadline_timer(strand) {}
  ~EndpointImpl();

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  Libp2pCertificate cert;
  Settings settings;
  gnutls_certificate_credentials_t cred = nullptr;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  udp::endpoint local_endpoint;
  bool listening = false;

  EndpointMutex mu;
  bool shut = false;
  std::weak_ptr<EndpointHolder> holder;
  CidMap<std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  WaitList incoming_waiters;

  // The deadlines of every wait on this endpoint and their one timer (moved on the strand):
  // what it is set to, and whether a move is already posted.
  DeadlineWaits deadline_waits;
  asio::steady_timer deadline_timer;
  std::optional<Clock::time_point> deadline_timer_at;
  bool deadline_move_posted = false;
  // With `mu` held: `wake` fires once `deadline` passes (never for the time point's max).
  DeadlineWatch watch_deadline(Clock::time_point deadline, std::shared_ptr<Wake> wake);
  // On the strand with `mu` held: wakes the waits whose deadline passed and sets the timer to
  // the next.
  void arm_deadlines();

  // Incoming handshakes not known to have ended, in the order they began (validation.cpp).
  struct PendingHandshake {
    std::weak_ptr<ConnState> conn;
    std::string address;  // address_key of the peer
    bool validated = false;
    Clock::time_point progress_deadline;
  };
  std::deque<PendingHandshake> pending;
  std::optional<asio::steady_timer> progress_timer;
  std::optional<Clock::time_point> progress_timer_at;
  AcceptStats stats;

  // Connections closed by us: their ids answer any late packet with the same close, for a
  // while, so a peer whose copy was lost still learns of it.
  struct ClosedConn {
    std::vector<std::uint8_t> packet;
    Clock::time_point until;
  };
  CidMap<std::shared_ptr<ClosedConn>> closed_cids;

  // Datagrams taken from the socket with one system call per batch (the call costs more than
  // the kernel's work on one datagram). The slots are left uninitialised, so only the pages
  // datagrams fill are ever touched.
  struct RecvBatch {
    RecvBatch() : slots(new std::uint8_t[kRecvBatch * kRecvSlot]) {}
    std::unique_ptr<std::uint8_t[]> slots;
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iov{};
    std::array<sockaddr_storage, kRecvBatch> from{};
    struct alignas(cmsghdr) Control {
      std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> bytes;
    };
    std::array<Control, kRecvBatch> control{};
  };
  RecvBatch rbatch;
  // Sends hand the kernel runs of equal-sized packets to cut (UDP_SEGMENT), where it can; the
  // socket also takes runs of one peer's datagrams coalesced (UDP_GRO). The datagrams on the
  // wire are the same either way.
  bool gso = false;
  std::array<std::uint8_t, 2048> sbuf{};
  // A flush's packets, sent with one system call per batch (a call costs more than the
  // kernel's work on one datagram); all go to one address.
  struct SendBatch {
    std::array<std::array<std::uint8_t, 2048>, kSendBatch> packets{};
    std::array<std::size_t, kSendBatch> lengths{};
    std::size_t count = 0;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  SendBatch batch;

  // --- receive.cpp: the socket and connection-id routing ---
  void start_receive();  // on the strand
  void on_readable(boost::system::error_code ec);
  // One recvmmsg call into `rbatch`: the number of datagrams taken, 0 once none is waiting.
  std::size_t receive_batch();
  // Everything below runs with `mu` held.
  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                   socklen_t from_len, std::vector<std::shared_ptr<ConnState>>& touched);
  void read_into(ConnState& cs, const std::uint8_t* data, std::size_t len, const sockaddr* from,
                 socklen_t from_len);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t to_len);
  void send_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* to,
                     socklen_t to_len);
  // Sends the batched packets, if any.
  void send_batch();
  void send_packets(std::size_t first);
  void register_cid(ConnState& cs, std::string key);
  void forget_cid(ConnState& cs, const std::string& key);

  // --- connection.cpp: new connections ---
  // For an incoming connection whose Initial carried a valid Retry token: the client's first
  // destination id (from the token) and the token, which the library then expects on every
  // Initial of the connection.
  struct RetryValidation {
    ngtcp2_cid original_dcid;
    ngtcp2_vec token;
  };
  std::expected<std::shared_ptr<ConnState>, QuicError> make_conn(
      bool server, const sockaddr* remote, socklen_t remote_len, const ngtcp2_pkt_hd* hd,
      const RetryValidation* validation = nullptr);

  // --- validation.cpp: address validation and the bounds on incoming handshakes (with `mu`
  // held, on the strand) ---
  // A new connection for this Initial, a Retry, or nothing; `hd` is ngtcp2_accept's reading.
  void admit_initial(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len,
                     const sockaddr* from, socklen_t from_len,
                     std::vector<std::shared_ptr<ConnState>>& touched);
  void send_retry(const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len);
  void refuse_token(const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len);
  // Forgets handshakes that ended and gives up those past their progress deadline.
  void sweep_pending(Clock::time_point now);
  void arm_progress_timer();
  AcceptStats current_stats();

  // --- driving.cpp: flush, timers, errors and closing (with `mu` held unless noted) ---
  void flush(ConnState& cs);
  void arm(ConnState& cs);  // on the strand
  // When the connection's timer must fire next (the silence watch updated on the way), and
  // whether the timer is set for no later than that.
  Clock::time_point next_wake(ConnState& cs);
  static bool armed_by(const ConnState& cs, Clock::time_point at);
  void after_activity(ConnState& cs);
  void on_timer(ConnState& cs);  // takes `mu`
  // The watched peer's silence: over once an acknowledgement came (before a flush), begun by
  // what a flush left in flight. True once it passed the limit.
  void note_acknowledgements(ConnState& cs);
  bool silence_passed(ConnState& cs, Clock::time_point now);
  // From any thread, without `mu`.
  void set_liveness(const std::shared_ptr<ConnState>& cs, std::optional<Liveness> liveness);
  // From any thread, with `mu` held: send what is ready now, re-arm the timer on the strand.
  void flush_now(const std::shared_ptr<ConnState>& cs);
  // From any thread: flush and re-arm on the strand.
  void kick(const std::shared_ptr<ConnState>& cs);
  void on_conn_error(ConnState& cs, int rv);
  void send_close(ConnState& cs, const ngtcp2_connection_close_error& ccerr);
  void close_app(ConnState& cs);
  void remove(ConnState& cs);
  void shutdown();  // takes `mu`
  // From any thread, without `mu`.
  void release_conn(std::shared_ptr<ConnState> cs, std::shared_ptr<EndpointHolder> hold);
  void release_stream(std::shared_ptr<ConnState> cs, std::shared_ptr<StreamState> s);
};

struct EndpointHolder {
  explicit EndpointHolder(std::shared_ptr<EndpointImpl> i) : impl(std::move(i)) {}
  EndpointHolder(const EndpointHolder&) = delete;
  std::shared_ptr<EndpointImpl> impl;
  ~EndpointHolder();
};

struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointImpl> e, std::shared_ptr<ConnState> c,
             std::shared_ptr<EndpointHolder> h)
      : ep(std::move(e)), cs(std::move(c)), hold(std::move(h)) {}
  ConnHandle(const ConnHandle&) = delete;
  std::shared_ptr<EndpointImpl> ep;
  std::shared_ptr<ConnState> cs;
  std::shared_ptr<EndpointHolder> hold;
  ~ConnHandle() {
    if (ep && cs) ep->release_conn(std::move(cs), std::move(hold));
  }
};

struct StreamHandle {
  StreamHandle(std::shared_ptr<ConnHandle> c, std::shared_ptr<StreamState> st)
      : conn(std::move(c)), s(std::move(st)) {}
  StreamHandle(const StreamHandle&) = delete;
  std::shared_ptr<ConnHandle> conn;
  std::shared_ptr<StreamState> s;
  ~StreamHandle() {
    if (conn && s) conn->ep->release_stream(conn->cs, std::move(s));
  }
};

inline void DeadlineWatch::forget_locked() {
  if (!ep_) return;
  ep_->deadline_waits.erase(at_);
  ep_ = nullptr;
}

inline DeadlineWatch::~DeadlineWatch() {
  if (!ep_) return;
  std::lock_guard lock(ep_->mu);
  forget_locked();
}

// The one wait loop of every blocking operation: under the endpoint mutex, `attempt()` either
// gives the outcome (std::optional holding a value or an error) or nullopt, and then the caller
// sleeps on `list` until woken or the deadline passes.
template <typename T, typename Attempt>
awaitable<std::expected<T, QuicError>> wait_until(EndpointImpl& ep, WaitList& list,
                                                  Clock::time_point deadline, Attempt attempt) {
  // The last wait's deadline leaves under the lock the next look takes anyway; only a coroutine
  // destroyed while it sleeps takes the lock for it alone.
  DeadlineWatch watch;
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(ep.mu);
      watch.forget_locked();
      std::optional<std::expected<T, QuicError>> outcome = attempt();
      if (outcome) co_return std::move(*outcome);
      if (Clock::now() >= deadline)
        co_return std::unexpected(
            QuicError::make<QuicError::Kind::TimedOut>(texts::kDeadlinePassed));
      wake = std::make_shared<Wake>();
      list.sleepers.push_back(wake);
      watch = ep.watch_deadline(deadline, wake);
    }
    co_await wake->wait();
  }
}

// --- tls_session.cpp: the GnuTLS glue ---
// The credentials every connection of the endpoint presents, checking the peer's certificate.
std::expected<gnutls_certificate_credentials_t, QuicError> make_credentials(
    const Libp2pCertificate& cert);
// Makes the connection's TLS session and hands it to the QUIC library.
std::expected<void, QuicError> setup_tls(EndpointImpl& ep, ConnState& cs);
// Whether the session negotiated the libp2p ALPN.
bool alpn_is_libp2p(gnutls_session_t session);

// --- connection.cpp ---
inline ConnState& state_of(void* user_data) {
  return *static_cast<ConnState*>(user_data);
}

}  // namespace platform::quic
