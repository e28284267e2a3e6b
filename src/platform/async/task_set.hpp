// A set of background tasks with one owner: it aborts and joins them when dropped or shut down,
// forgets each task as it ends and reports every task that failed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

namespace detail {
struct TaskSetState;
}

// Long-lived owners (a running node, the desktop state, a serving loop) keep their background
// work here instead of dropping the handles:
//
//   TaskSet tasks([log](std::string_view task, const JoinError& e) { log(task, e.to_string()); });
//   tasks.spawn("presence", presence(inputs));
//   ...
//   co_await tasks.shutdown();  // or let the set go
//
// - A task that ends is removed at once, so the set holds only what still runs.
// - A task that ends with an exception is reported to the failure log with its name, on the
//   thread that ended it; cancelled tasks (aborted, or their run time shut down) are not. The
//   log must own what it uses: it may run after the set is gone.
// - Dropping the set aborts every task. Off the run time's workers (the main thread, a test) it
//   then blocks until they have ended; a worker is never blocked: there the aborted tasks end
//   at their next wait on their own. So a task must own the state it touches (capture values
//   and shared pointers, never its owner's `this`), and a coroutine that must know its tasks
//   are over awaits shutdown() instead.
// - A task never waits for itself: shutdown() and the drop skip tasks running on the calling
//   strand, so a set may be dropped or shut down from inside one of its own tasks.
// - shutdown() closes the set: a task added afterwards is aborted at once.
class TaskSet {
 public:
  using FailureLog = std::function<void(std::string_view task, const JoinError& error)>;

  // A set whose failures go nowhere; only for tasks that cannot fail but by cancellation.
  TaskSet();
  explicit TaskSet(FailureLog log);
  TaskSet(TaskSet&& other) noexcept;
  TaskSet& operator=(TaskSet&& other) noexcept;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Takes over a spawned task. `name` says which task failed in the failure log.
  template <typename T>
  void adopt(std::string_view name, JoinHandle<T> task) {
    if (task.core_) adopt_core(name, std::move(task.core_));
  }
  // Spawns `task` (an awaitable, or a callable returning one) on the shared run time and adopts
  // it.
  template <typename Task>
  void spawn(std::string_view name, Task task) {
    adopt(name, ::platform::async::spawn(std::move(task)));
  }

  // Tasks that have not ended yet.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Aborts the tasks there are now; the set stays open.
  void abort_all() const;
  // Waits until every task has ended, those added meanwhile too. Skips tasks on the calling
  // strand.
  awaitable<void> join_all() const;
  // Closes the set, aborts every task and waits until they have ended.
  awaitable<void> shutdown();

 private:
  void adopt_core(std::string_view name, detail::TaskCorePtr core);
  void drop();

  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace platform::async
