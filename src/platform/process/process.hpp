// Child processes: start one (arguments, environment, directory, standard streams, preloaded
// descriptors), read and write its pipes, wait for its exit through a process descriptor with a
// deadline, signal it. docs/process.md says why it is built this way.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/error.hpp"

namespace platform::process {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Where a standard stream of the child goes.
enum class Stdio : std::uint8_t {
  inherit,  // this process's own
  null,     // the null device
  pipe,     // a pipe to this process, taken from the Child
};

// Bytes the child reads from descriptor `fd` (3 or above): a pipe filled before the start,
// its writing end already closed, so the child reads them to the end. The way to hand a child
// a secret: an argument list is readable by every process on the machine, and the environment
// passes on to the child's own children. At most 64 KiB.
struct Preloaded {
  int fd = 3;
  std::string bytes{};
};

struct Command {
  std::filesystem::path program{};  // run as given, never searched for in PATH
  std::vector<std::string> args{};  // after the program's own name
  // Set over the inherited environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env{};
  std::optional<std::filesystem::path> cwd{};  // none: this process's
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  std::vector<Preloaded> preloaded{};
  // SIGKILL for the child when the thread that started it ends, with its process or alone
  // (PR_SET_PDEATHSIG): start such children from threads that live as long as the process,
  // the run time's workers.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { exited, signaled };
  Kind kind = Kind::exited;
  int code = 0;  // the exit code, or the number of the signal that ended it

  static ExitStatus exited(int code) { return {Kind::exited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::signaled, signal}; }
  bool success() const { return kind == Kind::exited && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail {
struct ChildCore;
}

// A descriptor of this process owned by one object; closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// This side of a pipe the child writes to. One read at a time; reads resume the reader on its
// own executor and end with operation_aborted when it is cancelled.
class ReadPipe {
 public:
  explicit ReadPipe(Fd fd) : fd_(std::move(fd)) {}

  // Up to buffer.size() bytes as they come; 0 at the end of the stream.
  awaitable<std::expected<std::size_t, ProcessError>> read_some(std::span<char> buffer);
  // Everything until the child closes its end; an error past `limit` bytes.
  awaitable<std::expected<std::string, ProcessError>> read_to_end(
      std::size_t limit = std::numeric_limits<std::size_t>::max());
  void close() { fd_.reset(); }

 private:
  Fd fd_;
};

// This side of the pipe on the child's standard input. Closing it ends the child's input.
class WritePipe {
 public:
  explicit WritePipe(Fd fd) : fd_(std::move(fd)) {}

  awaitable<std::expected<void, ProcessError>> write_all(std::string_view bytes);
  void close() { fd_.reset(); }

 private:
  Fd fd_;
};

// Signals a child from any thread, also after its Child is gone; nothing once its exit has been
// collected, so never another process that took its number.
class KillHandle {
 public:
  KillHandle() = default;
  explicit KillHandle(std::shared_ptr<detail::ChildCore> core) : core_(std::move(core)) {}

  // False when there is no child or it has already been collected.
  bool signal(int sig) const;
  bool kill() const;  // SIGKILL

 private:
  std::shared_ptr<detail::ChildCore> core_;
};

// A started child. Dropping it kills a child that still runs (SIGKILL) and collects its exit on
// the blocking pool, so no child outlives its handle and none is left a zombie.
class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const;

  // The parent's ends of the pipes the command asked for; each can be taken once.
  std::optional<WritePipe> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<ReadPipe> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<ReadPipe> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Waits for the exit and collects it; at once when it was collected before. One wait at a
  // time. Cancelling the wait leaves the child running.
  awaitable<std::expected<ExitStatus, ProcessError>> wait();
  // The same, with TimedOut once `deadline` passes; the child then runs on.
  awaitable<std::expected<ExitStatus, ProcessError>> wait_until(Clock::time_point deadline);
  // The wait, blocking the calling thread (never a worker of the run time).
  std::expected<ExitStatus, ProcessError> wait_blocking();
  // The exit status when the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();

  // SIGTERM, then SIGKILL when it has not ended after `grace`; waits for the end.
  awaitable<std::expected<ExitStatus, ProcessError>> terminate(Clock::duration grace);
  bool signal(int sig) const;
  bool kill() const;  // SIGKILL
  KillHandle kill_handle() const { return KillHandle(core_); }

 private:
  friend std::expected<Child, ProcessError> spawn(const Command& command);
  explicit Child(std::shared_ptr<detail::ChildCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChildCore> core_;
  std::optional<WritePipe> stdin_;
  std::optional<ReadPipe> stdout_;
  std::optional<ReadPipe> stderr_;
};

// Starts `command`. The child gets only the descriptors the command names: standard input,
// output and error, and the preloaded ones; every other descriptor of this process stays here,
// whether or not it was opened close-on-exec.
std::expected<Child, ProcessError> spawn(const Command& command);

struct Output {
  ExitStatus status;
  std::string out;  // the standard output
};

// Runs `command` to its end with its standard output read (standard input and error as the
// command says): its output and exit status. At `deadline` a child still running, or one that
// closed its output but lingers, is killed and the result is TimedOut.
awaitable<std::expected<Output, ProcessError>> output(Command command, Clock::time_point deadline);
// The same, blocking the calling thread (never a worker of the run time).
std::expected<Output, ProcessError> output_blocking(Command command, Clock::time_point deadline);

namespace detail {
// Starts children without a process descriptor, as on a kernel that has none, so that the
// blocking wait is exercised too. For tests.
void start_without_pidfd(bool on);
}  // namespace detail

}  // namespace platform::process
