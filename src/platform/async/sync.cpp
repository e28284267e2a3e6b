/*
 * Builds four primitives on one pattern: a core with a std::mutex, the state and a WaitQueue. A
 * caller that can enter at once does so; otherwise it parks, and the releasing side updates the
 * state for it before it resumes, so a woken coroutine owns what it asked for and checks nothing
 * again. Each wait passes a callback that deals with a wake-up it never took, and holds the core
 * by shared_ptr, so the core outlives the object that started the wait.
 */
#include "platform/async/sync.hpp"

#include <mutex>

#include "platform/async/detail/waiter.hpp"

namespace platform::async {

namespace detail {

// --- Mutex ---------------------------------------------------------------------------------

struct LockCore {
  std::mutex m;
  bool locked = false;  // stays true while the lock passes from holder to waiter
  WaitQueue waiters;
};

std::shared_ptr<LockCore> make_lock_core() {
  return std::make_shared<LockCore>();
}

bool lock_try(LockCore& core) {
  std::lock_guard lk(core.m);
  if (core.locked) return false;
  core.locked = true;
  return true;
}

void lock_release(LockCore& core) {
  DeferWakeups defer;
  std::lock_guard lk(core.m);
  // With a live waiter the lock changes hands without becoming free, so lock_try cannot slip in
  // between.
  if (!core.waiters.wake_one()) core.locked = false;
}

awaitable<void> lock_acquire(std::shared_ptr<LockCore> core) {
  std::unique_lock lk(core->m);
  if (!core->locked) {
    core->locked = true;
    co_return;
  }
  // A woken waiter already owns the lock, so one that leaves must release it as a holder would.
  WaitTicket::OnLost pass_on = [core](int) { lock_release(*core); };
  co_await park(core->waiters, lk, 0, std::move(pass_on));
}

// --- RwLock --------------------------------------------------------------------------------

struct RwCore {
  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  WaitQueue waiters;  // arg: 1 for a writer, 0 for a reader

  bool can_enter(bool w) const { return w ? (!writer && readers == 0) : !writer; }
  void enter(bool w) {
    if (w) {
      writer = true;
    } else {
      ++readers;
    }
  }
  // Hands the lock to queued waiters in order: a writer alone, or a run of readers.
  void grant() {
    // With reader, reader, writer, reader queued on a free lock, both first readers enter, the
    // writer stops the loop at readers == 2 and the last reader stays behind it.
    while (auto* e = waiters.front_live()) {
      bool w = e->arg != 0;
      if (!can_enter(w)) return;
      WaiterPtr waiter = e->waiter;
      waiters.pop_front();
      // wake() fails for a waiter cancelled since front_live(); it must not be counted as a
      // holder, and the loop tries the next.
      if (wake(*waiter)) {
        enter(w);
        if (w) return;
      }
    }
  }
};

std::shared_ptr<RwCore> make_rw_core() {
  return std::make_shared<RwCore>();
}

bool rw_try(RwCore& core, bool writer) {
  std::lock_guard lk(core.m);
  // A newcomer is refused while anyone waits, even a reader among readers; otherwise a stream of
  // readers could keep a queued writer out.
  if (!core.can_enter(writer) || core.waiters.has_live()) return false;
  core.enter(writer);
  return true;
}

void rw_release(RwCore& core, bool writer) {
  DeferWakeups defer;
  std::lock_guard lk(core.m);
  if (writer) {
    core.writer = false;
  } else {
    --core.readers;
  }
  core.grant();
}

awaitable<void> rw_acquire(std::shared_ptr<RwCore> core, bool writer) {
  std::unique_lock lk(core->m);
  if (core->can_enter(writer) && !core->waiters.has_live()) {
    core->enter(writer);
    co_return;
  }
  WaitTicket::OnLost pass_on = [core, writer](int) { rw_release(*core, writer); };
  co_await park(core->waiters, lk, writer ? 1 : 0, std::move(pass_on));
}

// --- Semaphore -----------------------------------------------------------------------------

struct SemCore {
  std::mutex m;
  std::size_t permits;
  WaitQueue waiters;  // arg: permits asked for

  explicit SemCore(std::size_t n) : permits(n) {}

  void grant() {
    while (auto* e = waiters.front_live()) {
      // Strictly in order: with 3 permits and requests for 2, 4 and 1 queued, the 2 leaves one
      // permit, the 4 stops the loop and the 1 waits although it would fit.
      if (e->arg > permits) return;
      std::size_t n = e->arg;
      WaiterPtr waiter = e->waiter;
      waiters.pop_front();
      if (wake(*waiter)) permits -= n;
    }
  }
  void release(std::size_t n) {
    DeferWakeups defer;
    std::lock_guard lk(m);
    permits += n;
    grant();
  }
};

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemCore>(permits)) {}
Semaphore::~Semaphore() = default;

awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  auto core = core_;
  std::unique_lock lk(core->m);
  if (core->permits >= n && !core->waiters.has_live()) {
    core->permits -= n;
    co_return SemaphorePermit(core, n);
  }
  detail::WaitTicket::OnLost pass_on = [core, n](int) { core->release(n); };
  co_await detail::park(core->waiters, lk, n, std::move(pass_on));
  // grant() has already subtracted the permits; this object only takes charge of returning them.
  co_return SemaphorePermit(core, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(core_->m);
  if (core_->permits < n || core_->waiters.has_live()) return std::nullopt;
  core_->permits -= n;
  return SemaphorePermit(core_, n);
}

void Semaphore::add_permits(std::size_t n) {
  core_->release(n);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(core_->m);
  return core_->permits;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    if (core_ && count_) core_->release(count_);
    core_ = std::move(o.core_);
    // The zero count keeps the moved-from permit's destructor from giving the permits back a
    // second time.
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (core_ && count_) core_->release(count_);
}

// --- Notify --------------------------------------------------------------------------------

namespace {
constexpr int kNotifyOne = 0;
constexpr int kNotifyAll = 1;
}  // namespace

struct Notify::Core {
  std::mutex m;
  bool stored = false;
  detail::WaitQueue waiters;

  void notify_one() {
    detail::DeferWakeups defer;
    std::lock_guard lk(m);
    // A flag, not a count: two calls with nobody waiting let just one later notified() through.
    if (!waiters.wake_one(kNotifyOne)) stored = true;
  }
};

Notify::Notify() : core_(std::make_shared<Core>()) {}
Notify::~Notify() = default;

awaitable<void> Notify::notified() {
  auto core = core_;
  std::unique_lock lk(core->m);
  if (core->stored) {
    core->stored = false;
    co_return;
  }
  // A notify_one handed to a waiter that gives up goes to the next one (or is stored).
  detail::WaitTicket::OnLost pass_on = [core](int tag) {
    // A lost notify_waiters wake-up is dropped, since that call woke every live waiter in the
    // queue itself.
    if (tag == kNotifyOne) core->notify_one();
  };
  co_await detail::park(core->waiters, lk, 0, std::move(pass_on));
}

void Notify::notify_one() {
  core_->notify_one();
}

void Notify::notify_waiters() {
  detail::DeferWakeups defer;
  std::lock_guard lk(core_->m);
  // Leaves `stored` alone, so a notified() that starts later does not see this call.
  core_->waiters.wake_all(kNotifyAll);
}

}  // namespace platform::async
