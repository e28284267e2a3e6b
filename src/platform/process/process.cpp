#include "platform/process/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "platform/process/texts.hpp"

extern char** environ;

namespace platform::process {

namespace asio = boost::asio;

namespace detail {

// What both the Child and its kill handles share: the process, its descriptor and, once
// collected, how it ended. The number and the descriptor stay valid until the exit is collected
// under the lock, so a signal sent under it never reaches another process.
struct ChildCore {
  std::mutex m;
  pid_t pid = -1;
  int pidfd = -1;  // -1: no process descriptor, the blocking wait is used
  std::optional<ExitStatus> status;

  ~ChildCore() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

std::atomic<bool> g_without_pidfd{false};

std::string reason(int error_number) {
  return std::strerror(error_number);
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);
}

// Collects the exit when the child has ended; never blocks.
std::expected<std::optional<ExitStatus>, ProcessError> collect(ChildCore& core) {
  std::lock_guard lk(core.m);
  if (core.status) return core.status;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(core.pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError::make<ProcessError::Kind::Wait>(reason(errno)));
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    core.status = status_of(info);
    return core.status;
  }
}

// Blocks until the child has ended, leaving it to be collected. For the blocking pool.
void block_until_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

bool send_signal(ChildCore& core, int sig) {
  std::lock_guard lk(core.m);
  if (core.status) return false;
  if (core.pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, core.pidfd, sig, nullptr, 0) == 0;
  return ::kill(core.pid, sig) == 0;
}

// Hands a descriptor to an asio object for one operation and takes it back, unclosed, however
// the operation ends.
struct Lent {
  asio::posix::stream_descriptor& descriptor;
  ~Lent() { (void)descriptor.release(); }
};

bool is_aborted(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}

}  // namespace

void start_without_pidfd(bool on) {
  g_without_pidfd = on;
}

}  // namespace detail

// ---- descriptors and pipes

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

awaitable<std::expected<std::size_t, ProcessError>> ReadPipe::read_some(std::span<char> buffer) {
  if (!fd_)
    co_return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(detail::reason(EBADF)));
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd_.get());
  detail::Lent lent{pipe};
  auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (detail::is_aborted(ec)) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(ec.message()));
  co_return n;
}

awaitable<std::expected<std::string, ProcessError>> ReadPipe::read_to_end(std::size_t limit) {
  std::string out;
  char chunk[4096];
  for (;;) {
    auto n = co_await read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit)
      co_return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(detail::reason(EFBIG)));
    out.append(chunk, *n);
  }
}

awaitable<std::expected<void, ProcessError>> WritePipe::write_all(std::string_view bytes) {
  if (!fd_)
    co_return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(detail::reason(EBADF)));
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd_.get());
  detail::Lent lent{pipe};
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (detail::is_aborted(ec)) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(ec.message()));
  co_return std::expected<void, ProcessError>{};
}

// ---- kill handles and children

bool KillHandle::signal(int sig) const {
  return core_ && detail::send_signal(*core_, sig);
}
bool KillHandle::kill() const {
  return signal(SIGKILL);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    core_ = std::move(o.core_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (!core_) return;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  (void)detail::send_signal(*core_, SIGKILL);
  if (auto done = detail::collect(*core_); !done || *done) return;
  // Killed but not gone yet: its exit is collected where a wait may block.
  platform::async::detail::post_blocking([core = std::move(core_)] {
    detail::block_until_ended(core->pid);
    (void)detail::collect(*core);
  });
}

pid_t Child::id() const {
  return core_ ? core_->pid : -1;
}

bool Child::signal(int sig) const {
  return core_ && detail::send_signal(*core_, sig);
}
bool Child::kill() const {
  return signal(SIGKILL);
}

std::optional<ExitStatus> Child::try_wait() {
  if (!core_) return std::nullopt;
  auto done = detail::collect(*core_);
  return done ? *done : std::nullopt;
}

awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  if (!core_)
    co_return std::unexpected(ProcessError::make<ProcessError::Kind::Wait>(detail::reason(ECHILD)));
  const auto core = core_;
  for (;;) {
    auto done = detail::collect(*core);
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return **done;
    if (core->pidfd >= 0) {
      // The descriptor turns readable when the child ends.
      asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, core->pidfd);
      detail::Lent lent{pidfd};
      auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (detail::is_aborted(ec)) throw boost::system::system_error(ec);
      if (ec) co_return std::unexpected(ProcessError::make<ProcessError::Kind::Wait>(ec.message()));
    } else {
      auto job = [pid = core->pid] { detail::block_until_ended(pid); };
      co_await platform::async::blocking(std::move(job));
    }
  }
}

awaitable<std::expected<ExitStatus, ProcessError>> Child::wait_until(Clock::time_point deadline) {
  auto waited = co_await platform::async::with_deadline(deadline, wait());
  if (!waited) co_return std::unexpected(ProcessError::make<ProcessError::Kind::TimedOut>());
  co_return std::move(*waited);
}

std::expected<ExitStatus, ProcessError> Child::wait_blocking() {
  auto waited = platform::async::run_local(wait());
  if (!waited)
    return std::unexpected(
        ProcessError::make<ProcessError::Kind::Wait>(waited.error().to_string()));
  return std::move(*waited);
}

awaitable<std::expected<ExitStatus, ProcessError>> Child::terminate(Clock::duration grace) {
  (void)signal(SIGTERM);
  auto ended = co_await wait_until(Clock::now() + grace);
  if (ended || ended.error().kind() != ProcessError::Kind::TimedOut) co_return ended;
  (void)kill();
  co_return co_await wait();
}

// ---- starting a child

namespace {

// The kernel's sigaction record (x86-64), for the raw system call in the child.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Standard streams and preloaded descriptors a child can be given.
constexpr std::size_t kMaxMoves = 16;

// Everything the child needs, prepared by the parent: between the clone and the exec the child
// shares this process's memory and may only make system calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  // (descriptor here, number in the child): standard streams and preloaded ones. Every source
  // lies above every target, so no move overwrites a source still to be moved.
  std::pair<int, int> moves[kMaxMoves];
  int move_count = 0;
  // Ranges of descriptors [first, last] the child closes: all of 3 and above but the targets.
  std::pair<unsigned, unsigned> closes[kMaxMoves + 1];
  int close_count = 0;
  unsigned long fd_limit = 0;  // for the close loop where close_range is missing
  bool die_with_parent = false;
  pid_t parent = 0;
  unsigned long old_mask = 0;
  volatile int error = 0;  // the errno of the step that failed, written by the child
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined", "thread"))) void child_fail(
    ChildPlan* plan, int error_number) {
  plan->error = error_number;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child's side. Raw system calls only: it runs on its own small stack inside this process's
// memory until the exec, where neither allocation, locks nor sanitizer hooks are safe.
__attribute__((no_sanitize("address", "undefined", "thread"))) int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Handlers of this process must not run here: caught signals go back to their default.
  // Ignored ones stay ignored, as across any exec.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(unsigned long)) != 0) continue;
    if (old.handler == SIG_IGN || old.handler == SIG_DFL) continue;
    KernelSigaction fallback{};
    fallback.handler = SIG_DFL;
    (void)::syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof(unsigned long));
  }
  if (plan->die_with_parent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan, errno);
    // The parent may have ended before the request took effect.
    if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit_group, 127);
  }
  for (int i = 0; i < plan->move_count; ++i) {
    const auto [from, to] = plan->moves[i];
    if (::syscall(SYS_dup3, from, to, 0) < 0) child_fail(plan, errno);
  }
  for (int i = 0; i < plan->close_count; ++i) {
    const auto [first, last] = plan->closes[i];
    if (::syscall(SYS_close_range, first, last, 0) == 0) continue;
    const unsigned long end = last < plan->fd_limit ? last : plan->fd_limit;
    for (unsigned long fd = first; fd <= end; ++fd) (void)::syscall(SYS_close, fd);
  }
  if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) != 0) child_fail(plan, errno);
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->old_mask, nullptr, sizeof(unsigned long));
  ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  child_fail(plan, errno);
}

using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);

// ThreadSanitizer intercepts clone and, in the child, resets its own state as for a fresh
// process. A CLONE_VM child shares this process's memory, so that reset lands on the parent's
// live threads (shadow, histories, descriptor table) and every report after it is noise. The
// child makes raw system calls only, so libc's own clone is the one to call there.
CloneCall libc_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneCall call = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return found != nullptr ? reinterpret_cast<CloneCall>(found) : &::clone;
  }();
  return call;
#else
  return &::clone;
#endif
}

using detail::reason;

std::expected<Fd, ProcessError> open_null(int flags) {
  const int fd = ::open(texts::kDevNull.data(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(reason(errno)));
  return Fd(fd);
}

struct PipeEnds {
  Fd read;
  Fd write;
};

std::expected<PipeEnds, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(reason(errno)));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

// A copy of `fd` numbered `floor` or above, close-on-exec.
std::expected<Fd, ProcessError> above(const Fd& fd, int floor) {
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, floor);
  if (moved < 0) return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(reason(errno)));
  return Fd(moved);
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const auto name = e.substr(0, e.find('='));
    const bool replaced = std::any_of(additions.begin(), additions.end(),
                                      [&](const auto& a) { return a.first == name; });
    if (!replaced) out.emplace_back(e);
  }
  for (const auto& [name, value] : additions) out.push_back(name + "=" + value);
  return out;
}

constexpr std::size_t kChildStack = 64 * 1024;
constexpr std::size_t kPipeCapacity = 64 * 1024;

}  // namespace

std::expected<Child, ProcessError> spawn(const Command& command) {
  // What the child's descriptors 0, 1, 2 and the preloaded ones are made from.
  std::vector<std::pair<Fd, int>> sources;  // (descriptor here, number in the child)
  std::optional<Fd> stdin_here;
  std::optional<Fd> stdout_here;
  std::optional<Fd> stderr_here;
  const auto stream = [&](Stdio how, int target, bool child_reads,
                          std::optional<Fd>& here) -> std::expected<void, ProcessError> {
    if (how == Stdio::inherit) return {};
    if (how == Stdio::null) {
      auto null = open_null(child_reads ? O_RDONLY : O_WRONLY);
      if (!null) return std::unexpected(null.error());
      sources.emplace_back(std::move(*null), target);
      return {};
    }
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    if (child_reads) {
      sources.emplace_back(std::move(ends->read), target);
      here = std::move(ends->write);
    } else {
      sources.emplace_back(std::move(ends->write), target);
      here = std::move(ends->read);
    }
    return {};
  };
  if (auto r = stream(command.in, 0, true, stdin_here); !r) return std::unexpected(r.error());
  if (auto r = stream(command.out, 1, false, stdout_here); !r) return std::unexpected(r.error());
  if (auto r = stream(command.err, 2, false, stderr_here); !r) return std::unexpected(r.error());

  std::vector<int> targets;
  for (const auto& p : command.preloaded) {
    if (p.fd < 3 || p.fd > 1024 ||
        std::find(targets.begin(), targets.end(), p.fd) != targets.end()) {
      return std::unexpected(
          ProcessError::make<ProcessError::Kind::Io>(fmt::format(texts::kPreloadDescriptor, p.fd)));
    }
    if (p.bytes.size() > kPipeCapacity) {
      return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(
          fmt::format(texts::kPreloadTooLarge, p.bytes.size(), p.fd)));
    }
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    // Never blocks: the bytes fit the pipe's buffer, and the write end is not blocking anyway.
    (void)::fcntl(ends->write.get(), F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    while (written < p.bytes.size()) {
      const auto n = ::write(ends->write.get(), p.bytes.data() + written, p.bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return std::unexpected(
            ProcessError::make<ProcessError::Kind::Io>(reason(n < 0 ? errno : EPIPE)));
      written += static_cast<std::size_t>(n);
    }
    sources.emplace_back(std::move(ends->read), p.fd);
    targets.push_back(p.fd);
  }
  std::sort(targets.begin(), targets.end());

  if (sources.size() > kMaxMoves) {
    return std::unexpected(ProcessError::make<ProcessError::Kind::Io>(reason(EMFILE)));
  }
  // Every source is moved above every target first.
  const int floor = std::max(3, targets.empty() ? 3 : targets.back() + 1);
  ChildPlan plan;
  std::vector<Fd> lifted;
  for (auto& [fd, target] : sources) {
    auto moved = above(fd, floor);
    if (!moved) return std::unexpected(moved.error());
    plan.moves[plan.move_count++] = {moved->get(), target};
    lifted.push_back(std::move(*moved));
  }
  sources.clear();
  unsigned next = 3;
  for (const int t : targets) {
    if (next < static_cast<unsigned>(t))
      plan.closes[plan.close_count++] = {next, static_cast<unsigned>(t) - 1};
    next = static_cast<unsigned>(t) + 1;
  }
  plan.closes[plan.close_count++] = {next, ~0U};
  rlimit files{};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                      ? files.rlim_cur
                      : 65536;

  const std::string program = command.program.string();
  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  arg_strings.push_back(program);
  for (const auto& a : command.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = environment_with(command.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = command.cwd ? cwd.c_str() : nullptr;
  plan.die_with_parent = command.die_with_parent;
  plan.parent = ::getpid();

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED)
    return std::unexpected(ProcessError::make<ProcessError::Kind::Spawn>(reason(errno)));
  void* stack_top = static_cast<char*>(stack) + kChildStack;

  // No signal is handled between the clone and the child's reset of its handlers.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::memcpy(&plan.old_mask, &old, sizeof plan.old_mask);
  int pidfd = -1;
  const bool want_pidfd = !detail::g_without_pidfd.load();
  const int base = CLONE_VM | CLONE_VFORK | SIGCHLD;
  const auto clone_call = libc_clone();
  pid_t pid =
      clone_call(child_main, stack_top, base | (want_pidfd ? CLONE_PIDFD : 0), &plan, &pidfd);
  if (pid < 0 && want_pidfd && errno == EINVAL) {
    // A kernel without process descriptors (before 5.2): the blocking wait serves instead.
    pidfd = -1;
    pid = clone_call(child_main, stack_top, base, &plan, nullptr);
  }
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0)
    return std::unexpected(ProcessError::make<ProcessError::Kind::Spawn>(reason(clone_error)));

  auto core = std::make_shared<detail::ChildCore>();
  core->pid = pid;
  core->pidfd = pidfd;
  if (plan.error != 0) {
    // The child has ended already (the clone returns once it has exec'd or exited).
    const int failed = plan.error;
    detail::block_until_ended(pid);
    (void)detail::collect(*core);
    return std::unexpected(ProcessError::make<ProcessError::Kind::Spawn>(reason(failed)));
  }
  Child child(std::move(core));
  if (stdin_here) child.stdin_.emplace(std::move(*stdin_here));
  if (stdout_here) child.stdout_.emplace(std::move(*stdout_here));
  if (stderr_here) child.stderr_.emplace(std::move(*stderr_here));
  return child;
}

// ---- running to the end

awaitable<std::expected<Output, ProcessError>> output(Command command, Clock::time_point deadline) {
  command.out = Stdio::pipe;
  auto child = spawn(command);
  if (!child) co_return std::unexpected(child.error());
  auto out = child->take_stdout();
  auto read = co_await platform::async::with_deadline(deadline, out->read_to_end());
  out->close();
  const auto end_it = [&child]() -> awaitable<void> {
    (void)child->kill();
    (void)co_await child->wait();
  };
  if (!read) {
    co_await end_it();
    co_return std::unexpected(ProcessError::make<ProcessError::Kind::TimedOut>());
  }
  if (!*read) {
    co_await end_it();
    co_return std::unexpected(read->error());
  }
  auto status = co_await child->wait_until(deadline);
  if (!status) {
    co_await end_it();
    co_return std::unexpected(status.error());
  }
  co_return Output{*status, std::move(**read)};
}

std::expected<Output, ProcessError> output_blocking(Command command, Clock::time_point deadline) {
  auto ran = platform::async::run_local(output(std::move(command), deadline));
  if (!ran)
    return std::unexpected(ProcessError::make<ProcessError::Kind::Wait>(ran.error().to_string()));
  return std::move(*ran);
}

}  // namespace platform::process
