#include "platform/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/texts.hpp"

namespace platform::async::detail {

namespace asio = boost::asio;

struct TaskCore {
  explicit TaskCore(asio::any_io_executor s) : strand(std::move(s)) {}

  mutable std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  bool abort_requested = false;
  bool destroyed = false;  // the frame went away unfinished (its run time shut down)
  std::exception_ptr error;
  WaitQueue joiners;
  asio::any_io_executor strand;  // dropped when done, so no handle keeps the io_context's strand
  // Emitted only on the task's strand, while the task has not finished. Shared with the spawn's
  // completion handler; the core lets go of it once the task is over, because the handler
  // installed in it holds the strand, which must not outlive the io_context.
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  // Run once the task has finished, outside the lock.
  std::vector<std::move_only_function<void()>> on_done;
};

TaskCorePtr make_task_core(asio::any_io_executor strand) {
  return std::make_shared<TaskCore>(std::move(strand));
}

namespace {
// Lets go of a finished task's signal, whether the handler runs or is destroyed unrun with its
// io_context (which must happen while the strand service still exists).
struct ReleaseSignal {
  TaskCorePtr core;
  std::shared_ptr<asio::cancellation_signal> sig;

  ReleaseSignal(TaskCorePtr c, std::shared_ptr<asio::cancellation_signal> s)
      : core(std::move(c)), sig(std::move(s)) {}
  ReleaseSignal(ReleaseSignal&&) = default;
  ReleaseSignal& operator=(ReleaseSignal&&) = default;
  ~ReleaseSignal() {
    if (!core) return;
    std::unique_lock lk(core->m);
    core->signal.reset();
    lk.unlock();
    sig.reset();
  }
  void operator()() {}
};

// The spawn's completion handler; also lets go of the signal when destroyed unrun.
struct SpawnDone {
  TaskCorePtr core;
  std::shared_ptr<asio::cancellation_signal> sig;
  asio::any_io_executor ex;

  SpawnDone(TaskCorePtr c, std::shared_ptr<asio::cancellation_signal> s, asio::any_io_executor e)
      : core(std::move(c)), sig(std::move(s)), ex(std::move(e)) {}
  SpawnDone(SpawnDone&&) = default;
  SpawnDone& operator=(SpawnDone&&) = default;
  ~SpawnDone() {
    if (!core) return;
    std::lock_guard lk(core->m);
    core->signal.reset();
  }
  void operator()(std::exception_ptr) {
    asio::post(ex, ReleaseSignal{std::move(core), std::move(sig)});
  }
};
}  // namespace

void launch(const TaskCorePtr& core, awaitable<void> body) {
  // The coroutine machinery keeps using state stored in the signal until the spawned thread is
  // torn down, just after this handler runs: drop the signal only from a later handler.
  auto sig = core->signal;
  asio::co_spawn(core->strand, std::move(body),
                 asio::bind_cancellation_slot(sig->slot(), SpawnDone{core, sig, core->strand}));
}

namespace {
void finish_locked(TaskCore& core, std::unique_lock<std::mutex>& lk, std::exception_ptr error,
                   bool destroyed) {
  core.done = true;
  core.destroyed = destroyed;
  core.error = std::move(error);
  auto strand = std::move(core.strand);
  core.strand = nullptr;
  core.joiners.wake_all();
  auto callbacks = std::move(core.on_done);
  core.on_done.clear();
  lk.unlock();
  core.done_cv.notify_all();
  for (auto& fn : callbacks) fn();
}
}  // namespace

void task_finish(TaskCore& core, std::exception_ptr error) {
  DeferWakeups defer;
  std::unique_lock lk(core.m);
  if (core.done) return;
  finish_locked(core, lk, std::move(error), false);
}

FinishGuard::~FinishGuard() {
  if (!core) return;
  DeferWakeups defer;
  std::unique_lock lk(core->m);
  if (core->done) return;
  // The frame is being destroyed with its io_context: the spawn machinery holds the last
  // reference to the signal from here on.
  core->signal.reset();
  finish_locked(*core, lk, nullptr, true);
}

void task_abort(const TaskCorePtr& core) {
  std::unique_lock lk(core->m);
  if (core->done) return;
  core->abort_requested = true;
  auto strand = core->strand;
  auto sig = core->signal;
  lk.unlock();
  // The slot chain below the signal belongs to the task's strand: emit there.
  asio::dispatch(strand, [core, sig] {
    std::unique_lock lk2(core->m);
    if (core->done) return;
    lk2.unlock();
    sig->emit(asio::cancellation_type::terminal);
  });
}

bool task_finished(const TaskCore& core) {
  std::lock_guard lk(core.m);
  return core.done;
}

awaitable<void> task_wait(TaskCorePtr core) {
  for (;;) {
    std::unique_lock lk(core->m);
    if (core->done) co_return;
    co_await park(core->joiners, lk);
  }
}

void task_on_done(const TaskCorePtr& core, std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(core->m);
    if (!core->done) {
      core->on_done.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool task_awaitable_here(const TaskCore& core) {
  asio::any_io_executor strand;
  {
    // Ended or not is read with the strand in one go: a task that ends between two reads would
    // look neither ended nor able to run, and be skipped while its end is being recorded.
    std::lock_guard lk(core.m);
    if (core.done) return true;
    strand = core.strand;
  }
  using ContextStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using ContextExecutor = asio::io_context::executor_type;
  if (const auto* s = strand.target<ContextStrand>()) {
    return !s->running_in_this_thread() && !s->get_inner_executor().context().stopped();
  }
  if (const auto* a = strand.target<AnyStrand>()) {
    if (a->running_in_this_thread()) return false;
    const auto inner = a->get_inner_executor();
    const auto* e = inner.target<ContextExecutor>();
    return e == nullptr || !e->context().stopped();
  }
  const auto* e = strand.target<ContextExecutor>();
  return e == nullptr || !e->context().stopped();
}

void task_wait_blocking(TaskCore& core) {
  assert(!Runtime::on_worker_thread() && "blocking wait on a worker thread");
  std::unique_lock lk(core.m);
  core.done_cv.wait(lk, [&] { return core.done; });
}

std::optional<JoinError> task_error(const TaskCore& core) {
  std::lock_guard lk(core.m);
  if (!core.done || core.destroyed) return JoinError::make<JoinError::Kind::Cancelled>();
  if (!core.error) return std::nullopt;
  if (core.abort_requested) {
    try {
      std::rethrow_exception(core.error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        return JoinError::make<JoinError::Kind::Cancelled>();
      }
    } catch (...) {
    }
  }
  std::string detail;
  try {
    std::rethrow_exception(core.error);
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = texts::kUnknownException;
  }
  return task_failed(core.error, std::move(detail));
}

struct LocalContext::Impl {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

LocalContext::LocalContext() : impl_(std::make_unique<Impl>()) {}
LocalContext::~LocalContext() {
  // Run what is left (the finished task's clean-up) until no one holds tracked work, e.g. a
  // blocking-pool thread that has just posted its wake-up here.
  impl_->guard.reset();
  impl_->ctx.restart();
  impl_->ctx.run();
}

asio::any_io_executor LocalContext::strand() {
  return asio::make_strand(impl_->ctx);
}

void LocalContext::run_until_finished(const TaskCore& core) {
  while (!task_finished(core)) impl_->ctx.run_one();
}

}  // namespace platform::async::detail

namespace platform::async {

awaitable<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace platform::async
