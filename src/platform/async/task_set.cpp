#include "platform/async/task_set.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/runtime.hpp"

namespace platform::async {

namespace detail {

struct TaskSetState {
  explicit TaskSetState(TaskSet::FailureLog l) : log(std::move(l)) {}

  struct Member {
    std::string name;
    TaskCorePtr core;
  };

  const TaskSet::FailureLog log;
  mutable std::mutex m;
  std::condition_variable ended_cv;  // a member ended (for the blocking drop)
  WaitQueue ended_waiters;           // the same for join_all
  std::unordered_map<std::uint64_t, Member> members;
  std::uint64_t next_id = 0;
  bool closed = false;

  // Whether a member is left that the caller can wait for: not one on the calling strand, and
  // not one whose run time has stopped (it ends when its frame is destroyed with the run time).
  // A member that has ended is still waited for: its end is being recorded on another thread
  // (the failure report, then the erase), which wakes the waiters when it is done.
  bool awaits_someone() const {
    for (const auto& [id, member] : members) {
      if (task_awaitable_here(*member.core)) return true;
    }
    return false;
  }

  std::vector<TaskCorePtr> cores() const {
    std::vector<TaskCorePtr> out;
    out.reserve(members.size());
    for (const auto& [id, member] : members) out.push_back(member.core);
    return out;
  }
};

namespace {

// A member ended: its failure is reported before it leaves the set, so whoever waits for the
// set sees the report made.
void member_ended(const std::shared_ptr<TaskSetState>& state, std::uint64_t id) {
  std::string name;
  TaskCorePtr core;
  {
    std::lock_guard lk(state->m);
    auto it = state->members.find(id);
    if (it == state->members.end()) return;
    name = it->second.name;
    core = it->second.core;
  }
  if (state->log) {
    if (auto error = task_error(*core); error && error->kind() != JoinError::Kind::Cancelled)
      state->log(name, *error);
  }
  DeferWakeups defer;
  {
    std::lock_guard lk(state->m);
    state->members.erase(id);
    state->ended_waiters.wake_all();
  }
  state->ended_cv.notify_all();
}

void abort_each(const std::vector<TaskCorePtr>& cores) {
  for (const auto& core : cores) task_abort(core);
}

}  // namespace

}  // namespace detail

TaskSet::TaskSet() : TaskSet(FailureLog{}) {}

TaskSet::TaskSet(FailureLog log) : state_(std::make_shared<detail::TaskSetState>(std::move(log))) {}

TaskSet::TaskSet(TaskSet&& other) noexcept : state_(std::move(other.state_)) {}

TaskSet& TaskSet::operator=(TaskSet&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskSet::~TaskSet() {
  drop();
}

void TaskSet::drop() {
  if (!state_) return;
  const auto state = std::move(state_);
  std::vector<detail::TaskCorePtr> cores;
  {
    std::lock_guard lk(state->m);
    state->closed = true;
    cores = state->cores();
  }
  detail::abort_each(cores);
  if (Runtime::on_worker_thread()) return;
  std::unique_lock lk(state->m);
  state->ended_cv.wait(lk, [&] { return !state->awaits_someone(); });
}

void TaskSet::adopt_core(std::string_view name, detail::TaskCorePtr core) {
  if (!state_) {
    // A moved-from set owns nothing any more: what it is handed does not run on unowned.
    detail::task_abort(core);
    return;
  }
  std::uint64_t id = 0;
  bool closed = false;
  {
    std::lock_guard lk(state_->m);
    id = state_->next_id++;
    state_->members.emplace(id, detail::TaskSetState::Member{std::string(name), core});
    closed = state_->closed;
  }
  if (closed) detail::task_abort(core);
  detail::task_on_done(core, [state = state_, id] { detail::member_ended(state, id); });
}

std::size_t TaskSet::size() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->m);
  return state_->members.size();
}

void TaskSet::abort_all() const {
  if (!state_) return;
  std::vector<detail::TaskCorePtr> cores;
  {
    std::lock_guard lk(state_->m);
    cores = state_->cores();
  }
  detail::abort_each(cores);
}

namespace {
awaitable<void> wait_for_members(std::shared_ptr<detail::TaskSetState> state) {
  if (!state) co_return;
  for (;;) {
    std::unique_lock lk(state->m);
    if (!state->awaits_someone()) co_return;
    co_await detail::park(state->ended_waiters, lk);
  }
}
}  // namespace

awaitable<void> TaskSet::join_all() const {
  return wait_for_members(state_);
}

awaitable<void> TaskSet::shutdown() {
  if (!state_) return wait_for_members(nullptr);
  std::vector<detail::TaskCorePtr> cores;
  {
    std::lock_guard lk(state_->m);
    state_->closed = true;
    cores = state_->cores();
  }
  detail::abort_each(cores);
  return wait_for_members(state_);
}

}  // namespace platform::async
