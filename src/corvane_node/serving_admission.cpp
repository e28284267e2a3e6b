// Admission of peer sessions: the slot counts, the weighted fair queue and the replay record.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "corvane_node/serving.hpp"
#include "corvane_node/serving_texts.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_node::serving {

namespace texts = serving_texts;

struct Waiter {
  std::shared_ptr<platform::async::Notify> notify;
  double finish = 0.0;
};

struct SessionGuard::Shared {
  std::size_t max_sessions = 0;
  std::size_t max_sessions_per_peer = 0;
  Admission::Now now;

  // The admission lock: short decisions only, never held across a wait.
  mutable std::mutex mu;
  std::deque<Waiter> waiters;
  std::map<std::string, std::uint64_t, std::less<>> per_peer;
  std::map<std::pair<std::string, std::string>, Clock::time_point> served;
  std::deque<std::pair<Clock::time_point, std::pair<std::string, std::string>>> served_order;
  std::map<std::string, std::size_t, std::less<>> served_per_peer;
  std::map<std::string, double, std::less<>> last_finish;
  std::uint64_t active = 0;
  double virtual_time = 0.0;
  // Sessions that hold no slot yet.
  std::size_t arrivals = 0;
  std::map<std::string, std::size_t, std::less<>> arrivals_by_peer;
  std::map<std::string, std::size_t, std::less<>> arrivals_by_address;

  Clock::time_point clock() const { return now ? now() : Clock::now(); }

  std::uint64_t count_of(std::string_view peer) const {
    auto it = per_peer.find(peer);
    return it == per_peer.end() ? 0 : it->second;
  }

  void take_slot(const std::string& peer) {
    ++active;
    ++per_peer[peer];
  }

  bool remove_waiter(const std::shared_ptr<platform::async::Notify>& n) {
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [&](const Waiter& w) { return w.notify == n; });
    if (it == waiters.end()) return false;
    waiters.erase(it);
    return true;
  }

  bool queued(const std::shared_ptr<platform::async::Notify>& n) const {
    return std::any_of(waiters.begin(), waiters.end(),
                       [&](const Waiter& w) { return w.notify == n; });
  }

  // Takes out the waiter with the smallest finish tag (the front-most on a tie), when a slot is
  // free; the caller signals it after unlocking.
  std::shared_ptr<platform::async::Notify> pick_locked() {
    if (active >= max_sessions || waiters.empty()) return nullptr;
    auto best = waiters.begin();
    for (auto it = waiters.begin(); it != waiters.end(); ++it)
      if (it->finish < best->finish) best = it;
    auto picked = std::move(best->notify);
    virtual_time = std::max(virtual_time, best->finish);
    waiters.erase(best);
    if (last_finish.size() > kFinishTagResetAbove) last_finish.clear();
    return picked;
  }

  // Position and waiter of a new queue entry; records the peer's last finish tag.
  std::pair<std::uint32_t, Waiter> enqueue_locked(const std::string& peer, std::uint8_t weight) {
    const auto position = static_cast<std::uint32_t>(waiters.size());
    auto it = last_finish.find(peer);
    const double last = it == last_finish.end() ? 0.0 : it->second;
    const double finish =
        std::max(virtual_time, last) + 1.0 / static_cast<double>(std::max<std::uint8_t>(1, weight));
    last_finish[peer] = finish;
    return {position, Waiter{std::make_shared<platform::async::Notify>(), finish}};
  }
};

SessionGuard::SessionGuard(SessionGuard&& o) noexcept
    : shared_(std::move(o.shared_)), peer_(std::move(o.peer_)) {}

SessionGuard& SessionGuard::operator=(SessionGuard&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

SessionGuard::~SessionGuard() { release(); }

void SessionGuard::release() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  std::shared_ptr<platform::async::Notify> wake;
  {
    std::lock_guard lock(shared->mu);
    if (shared->active > 0) --shared->active;
    if (auto it = shared->per_peer.find(peer_); it != shared->per_peer.end()) {
      if (it->second <= 1) {
        shared->per_peer.erase(it);
      } else {
        --it->second;
      }
    }
    wake = shared->pick_locked();
  }
  if (wake) wake->notify_one();
}

Admission Admission::create(std::size_t max_sessions, std::size_t max_sessions_per_peer, Now now) {
  auto s = std::make_shared<SessionGuard::Shared>();
  s->max_sessions = max_sessions;
  s->max_sessions_per_peer = max_sessions_per_peer;
  s->now = std::move(now);
  return Admission(std::move(s));
}

std::expected<SessionGuard, std::string_view> Admission::admit_session(std::string peer) const {
  std::lock_guard lock(shared_->mu);
  if (!shared_->waiters.empty() || shared_->active >= shared_->max_sessions)
    return std::unexpected(texts::kSessionLimit);
  if (shared_->count_of(peer) >= shared_->max_sessions_per_peer)
    return std::unexpected(texts::kPerPeerSessionLimit);
  shared_->take_slot(peer);
  return SessionGuard(shared_, std::move(peer));
}

namespace {

// Whatever way a fair admission ends, its waiter leaves the queue; a waiter that a release
// had already taken out and that is not admitted hands the free slot on to the next one.
struct WaitEnd {
  std::shared_ptr<SessionGuard::Shared> shared;
  std::shared_ptr<platform::async::Notify> mine;
  bool admitted = false;

  ~WaitEnd() {
    if (!mine || admitted) return;
    std::shared_ptr<platform::async::Notify> next;
    {
      std::lock_guard lock(shared->mu);
      if (!shared->remove_waiter(mine)) next = shared->pick_locked();
    }
    if (next) next->notify_one();
  }
};

}  // namespace

awaitable<std::expected<Admitted, std::string_view>> Admission::admit_session_fair(
    std::string peer, std::uint8_t weight, Duration wait_limit) const {
  const auto deadline = Clock::now() + wait_limit;
  WaitEnd end{shared_, nullptr};
  std::optional<std::uint32_t> position;
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      auto& s = *shared_;
      if (s.count_of(peer) >= s.max_sessions_per_peer)
        co_return std::unexpected(texts::kPerPeerSessionLimit);
      if (!end.mine || !s.queued(end.mine)) {
        // A new arrival takes a free slot only when nobody is queued; a waiter that a release
        // took out takes any free slot.
        const bool woken = end.mine != nullptr;
        if (s.active < s.max_sessions && (woken || s.waiters.empty())) {
          s.take_slot(peer);
          end.admitted = true;
          co_return Admitted{SessionGuard(shared_, std::move(peer)), position};
        }
        // Otherwise it queues, or queues again with a new tag.
        if (s.waiters.size() >= kMaxWaiters) co_return std::unexpected(texts::kSessionLimit);
        auto [pos, waiter] = s.enqueue_locked(peer, weight);
        position = pos;
        end.mine = waiter.notify;
        s.waiters.push_back(std::move(waiter));
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(texts::kQueueDeadline);
    auto notify = end.mine;
    (void)co_await platform::async::with_timeout(deadline - now, notify->notified());
  }
}

namespace {

// The replay record's answer for (peer, request id), with the expired records gone first.
// Records leave in the order they were made, and only once expired: a young record is never
// dropped to make room, so the record fails closed when it is full.
Replay replay_locked(SessionGuard::Shared& s, std::string_view peer, std::string_view request_id,
                     bool record) {
  const auto now = s.clock();
  const auto expired = [&](Clock::time_point at) {
    return now >= at && std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kReplayWindow;
  };
  while (!s.served_order.empty() && expired(s.served_order.front().first)) {
    const auto& [at, key] = s.served_order.front();
    // A queue entry whose record was renewed since only leaves the queue.
    if (auto it = s.served.find(key); it != s.served.end() && it->second == at) {
      s.served.erase(it);
      if (auto n = s.served_per_peer.find(key.first); n != s.served_per_peer.end() && --n->second == 0)
        s.served_per_peer.erase(n);
    }
    s.served_order.pop_front();
  }

  auto key = std::make_pair(std::string(peer), std::string(request_id));
  auto it = s.served.find(key);
  if (it != s.served.end() && (now < it->second || !expired(it->second))) return Replay::Replayed;
  const auto per_peer = s.served_per_peer.find(peer);
  const std::size_t of_peer = per_peer == s.served_per_peer.end() ? 0 : per_peer->second;
  if (it == s.served.end() && (s.served.size() >= kReplayHardLimit || of_peer >= kReplayPerPeerLimit))
    return Replay::Full;
  if (!record) return Replay::Fresh;
  if (it == s.served.end()) ++s.served_per_peer[std::string(peer)];
  s.served_order.emplace_back(now, key);
  s.served.insert_or_assign(std::move(key), now);
  return Replay::Fresh;
}

}  // namespace

Replay Admission::check_request_fresh(std::string_view peer, std::string_view request_id) const {
  std::lock_guard lock(shared_->mu);
  return replay_locked(*shared_, peer, request_id, true);
}

Replay Admission::replay_state(std::string_view peer, std::string_view request_id) const {
  std::lock_guard lock(shared_->mu);
  return replay_locked(*shared_, peer, request_id, false);
}

Arrival::Arrival(Arrival&& o) noexcept
    : shared_(std::move(o.shared_)),
      peer_(std::move(o.peer_)),
      address_(std::move(o.address_)),
      refusal_(o.refusal_) {}

Arrival& Arrival::operator=(Arrival&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    peer_ = std::move(o.peer_);
    address_ = std::move(o.address_);
    refusal_ = o.refusal_;
  }
  return *this;
}

Arrival::~Arrival() { release(); }

void Arrival::release() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  std::lock_guard lock(shared->mu);
  if (shared->arrivals > 0) --shared->arrivals;
  // A refused arrival took only its place in all.
  if (refusal_) return;
  const auto drop = [](auto& counts, const std::string& key) {
    if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
  };
  drop(shared->arrivals_by_peer, peer_);
  if (address_) drop(shared->arrivals_by_address, *address_);
}

std::optional<Arrival> Admission::arrive(std::string peer, std::optional<std::string> address) const {
  std::lock_guard lock(shared_->mu);
  auto& s = *shared_;
  if (s.arrivals >= kMaxArrivals) return std::nullopt;
  ++s.arrivals;
  const auto count = [](const auto& counts, std::string_view key) -> std::size_t {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  };
  // One peer's share, and one address's: many keys from one host count as that host.
  if (count(s.arrivals_by_peer, peer) >= kMaxArrivalsPerPeer ||
      (address && count(s.arrivals_by_address, *address) >= kMaxArrivalsPerAddress))
    return Arrival(shared_, std::move(peer), std::move(address), texts::kPerPeerSessionLimit);
  ++s.arrivals_by_peer[peer];
  if (address) ++s.arrivals_by_address[*address];
  return Arrival(shared_, std::move(peer), std::move(address), std::nullopt);
}

std::size_t Admission::arrivals() const {
  std::lock_guard lock(shared_->mu);
  return shared_->arrivals;
}

std::size_t Admission::waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiters.size();
}

std::size_t Admission::active() const {
  std::lock_guard lock(shared_->mu);
  return shared_->active;
}

std::size_t Admission::replay_records() const {
  std::lock_guard lock(shared_->mu);
  return shared_->served.size();
}

std::vector<double> Admission::queued_tags() const {
  std::lock_guard lock(shared_->mu);
  std::vector<double> out;
  for (const auto& w : shared_->waiters) out.push_back(w.finish);
  return out;
}

}  // namespace corvane_node::serving
