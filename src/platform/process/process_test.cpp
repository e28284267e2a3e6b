// Real children: /bin/sh and the base system's programs, real pipes, real signals.
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/race.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::async::testing::run;

// Command runs its program as given, without a PATH search, so the shell is named by its full
// path.
const fs::path kSh = "/bin/sh";

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace of ExitStatus. That lookup
// does not look into an unnamed namespace, so the function stands between the two unnamed blocks.
// A failed comparison then shows "signaled 9" instead of raw bytes.
void PrintTo(const ExitStatus& s, std::ostream* os) {
  *os << (s.kind == ExitStatus::Kind::exited ? "exited " : "signaled ") << s.code;
}

namespace {

// The shell takes the argument after -c as the script. Arguments appended later become $0, $1 and
// so on, which the argument case below relies on.
Command sh(std::string script) {
  return Command{.program = kSh, .args = {"-c", std::move(script)}};
}

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // of our own.
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed cleanup without throwing, which would end
    // the program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The standard output of `command`, which must succeed.
std::string output_of(Command command) {
  auto out = output_blocking(std::move(command), Clock::now() + 60s);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  // ASSERT macros need a function returning void, so a failed run is recorded by the EXPECT above
  // and a placeholder goes back that matches none of the expected outputs.
  if (!out) return "<failed>";
  EXPECT_TRUE(out->status.success()) << out->out;
  return out->out;
}

TEST(ProcessSpawn, ArgumentsEnvironmentDirectoryAndStreams) {
  TempDir dir;
  ::setenv("CORVANE_PROCESS_REPLACED", "before", 1);
  struct Case {
    const char* name;
    Command command;
    std::string out;
  };
  std::vector<Case> cases;
  {
    // After -c and the script, "zero" becomes $0 and the rest become "$@". printf repeats its
    // format for each argument, so the final empty one still prints its bar: "zero|one|two
    // words||". An argument split at its space or dropped when empty would change the count of
    // bars.
    auto c = sh("printf '%s|' \"$0\" \"$@\"");
    c.args.insert(c.args.end(), {"zero", "one", "two words", ""});
    cases.push_back({"arguments reach the child as given", std::move(c), "zero|one|two words||"});
  }
  {
    // ${HOME:+home} gives "home" when HOME is set and not empty, so inheritance is shown without
    // depending on the value. The test therefore needs HOME in its own environment.
    auto c =
        sh("printf '%s %s %s' \"$CORVANE_PROCESS_ADDED\" \"$CORVANE_PROCESS_REPLACED\" "
           "\"${HOME:+home}\"");
    // The second name is already in this process's environment as "before", so "after" shows that
    // the child sees the command's value and not the inherited one.
    c.env = {{"CORVANE_PROCESS_ADDED", "added"}, {"CORVANE_PROCESS_REPLACED", "after"}};
    cases.push_back(
        {"the environment is inherited with additions", std::move(c), "added after home"});
  }
  {
    auto c = sh("pwd");
    c.cwd = dir.path();
    // The temporary directory may be reached through a symbolic link while pwd prints the resolved
    // path, so the expected path is resolved as well.
    cases.push_back(
        {"the working directory", std::move(c), fs::canonical(dir.path()).string() + "\n"});
  }
  {
    // On the null device cat meets the end of input at once. With an inherited terminal it would
    // wait for typing until the deadline.
    auto c = sh("cat; echo end");
    c.in = Stdio::null;
    cases.push_back({"standard input on the null device", std::move(c), "end\n"});
  }
  {
    auto c = sh("echo to-error >&2; echo to-out");
    c.err = Stdio::null;
    cases.push_back({"standard error on the null device", std::move(c), "to-out\n"});
  }
  {
    auto c = sh("cat <&3; cat <&5");
    // Each cat stops only because the writing end of its pipe is already closed. The 60000 bytes
    // stay under the 65536 allowed, and the numbers 3 and 5 leave a gap, so descriptors need not
    // be consecutive.
    c.preloaded = {{3, "the key"}, {5, std::string(60000, 'k')}};
    cases.push_back({"preloaded descriptors", std::move(c), "the key" + std::string(60000, 'k')});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_of(std::move(c.command)), c.out);
  }
  ::unsetenv("CORVANE_PROCESS_REPLACED");
}

TEST(ProcessSpawn, NoOtherDescriptorReachesTheChild) {
  // One inheritable descriptor and one close-on-exec one, both open here, numbered well above
  // what the shell opens itself while it lists its descriptors.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // F_DUPFD takes the lowest free number from 200 up and clears close-on-exec on the copy,
  // although the original was opened with it. This is the descriptor that a plain exec would pass
  // on.
  const int inheritable = ::fcntl(null, F_DUPFD, 200);
  const int cloexec = ::fcntl(null, F_DUPFD_CLOEXEC, 210);
  ::close(null);
  ASSERT_GE(inheritable, 200);
  ASSERT_GE(cloexec, 210);
  auto c = sh("for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done");
  c.preloaded = {{3, "x"}};
  c.in = Stdio::null;
  // The leading space puts a space on both sides of each number, so a search for " 2 " cannot
  // match inside "200".
  const std::string listed = " " + output_of(std::move(c));
  ::close(inheritable);
  ::close(cloexec);
  for (const char* fd : {" 0 ", " 1 ", " 2 ", " 3 "})
    EXPECT_NE(listed.find(fd), std::string::npos) << listed;
  EXPECT_EQ(listed.find(" " + std::to_string(inheritable) + " "), std::string::npos) << listed;
  EXPECT_EQ(listed.find(" " + std::to_string(cloexec) + " "), std::string::npos) << listed;
}

TEST(ProcessSpawn, FailuresSayWhy) {
  TempDir dir;
  // A file made by ofstream gets no execute permission, so running it is refused even for root.
  // The braces below close the stream, and so write the data out, before any child starts.
  const auto plain = dir.path() / "not-a-program";
  { std::ofstream(plain) << "data"; }
  struct Case {
    const char* name;
    Command command;
    ProcessError::Kind kind;
    std::string detail;
  };
  // The first three fail on the way to running the program, yet spawn itself returns the system's
  // error text, not a child that exits with a code. The last two concern the command's preloaded
  // input and carry the Io kind: descriptor 1 is a standard stream, and 70000 bytes exceed the
  // 65536 limit.
  std::vector<Case> cases = {
      {"a program that is not there", Command{.program = dir.path() / "missing"},
       ProcessError::Kind::Spawn, "No such file or directory"},
      {"a file that is not executable", Command{.program = plain}, ProcessError::Kind::Spawn,
       "Permission denied"},
      {"a working directory that is not there",
       Command{.program = kSh, .cwd = dir.path() / "missing"}, ProcessError::Kind::Spawn,
       "No such file or directory"},
      {"a preloaded descriptor below 3", Command{.program = kSh, .preloaded = {{1, "x"}}},
       ProcessError::Kind::Io, "descriptor 1 cannot carry preloaded input"},
      {"more preloaded bytes than a pipe holds",
       Command{.program = kSh, .preloaded = {{3, std::string(70000, 'x')}}}, ProcessError::Kind::Io,
       "70000 bytes do not fit in the pipe for descriptor 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.command);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), c.kind);
    EXPECT_EQ(child.error().detail(), c.detail);
  }
  // The Spawn text has a place for the detail, while the TimedOut text has none and is made
  // without an argument.
  EXPECT_EQ(ProcessError::make<ProcessError::Kind::Spawn>("No such file or directory").to_string(),
            "spawn failed: No such file or directory");
  EXPECT_EQ(ProcessError::make<ProcessError::Kind::TimedOut>().to_string(),
            "process deadline has elapsed");
}

TEST(ProcessPipes, WritesAndReadsConcurrentlyThroughAChild) {
  const std::string sent(1 << 20, 'z');  // far more than a pipe holds: both sides must move
  // The coroutine reaches `sent` through the lambda object, a temporary that lives until the end
  // of this whole statement. That is long enough because run returns only with the result.
  auto got = run([&sent]() -> platform::async::awaitable<std::string> {
    auto c = Command{.program = "/bin/cat", .in = Stdio::pipe, .out = Stdio::pipe};
    auto child = spawn(c);
    if (!child) co_return "spawn: " + child.error().to_string();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    // The second take_stdin must come back empty, since the first one moved the pipe out of the
    // Child.
    if (!in || !out || child->take_stdin()) co_return "pipes";
    // The writer is a task of its own. Awaited before the read, it would never finish: cat stops
    // reading once its own output pipe is full, and then the input pipe fills too.
    auto writer = platform::async::spawn(
        [in = std::move(*in), &sent]() mutable -> platform::async::awaitable<bool> {
          auto written = co_await in.write_all(sent);
          // Closing gives cat its end of input. Without it cat would not exit, and read_to_end
          // below would wait forever.
          in.close();
          co_return written.has_value();
        });
    // Read first, then join the writer, then wait: the read is what lets the writer progress, and
    // cat exits after its output is finished.
    auto read = co_await out->read_to_end();
    const bool wrote = (co_await writer.join()).value_or(false);
    auto status = co_await child->wait();
    if (!wrote || !read || !status || !status->success()) co_return "failed";
    co_return std::move(*read);
  }());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
}

// Both ways of waiting: on the process descriptor, and the blocking wait that serves where the
// kernel has none.
class ProcessWait : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is not tied to one child, so TearDown turns it off again for the tests that follow.
  void SetUp() override { detail::start_without_pidfd(GetParam()); }
  void TearDown() override { detail::start_without_pidfd(false); }
};

TEST_P(ProcessWait, ExitStatusesAsTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  // In the last two scripts the shell signals itself through $$, so the status must hold the
  // signal number and not an exit code such as 128 plus the signal.
  for (const auto& c : std::vector<Case>{{"exit 0", ExitStatus::exited(0)},
                                         {"exit 7", ExitStatus::exited(7)},
                                         {"kill -TERM $$", ExitStatus::signaled(SIGTERM)},
                                         {"kill -KILL $$", ExitStatus::signaled(SIGKILL)}}) {
    SCOPED_TRACE(c.script);
    auto child = spawn(sh(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    auto status = run(child->wait());
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(status->success(), c.status == ExitStatus::exited(0));
    // Collected once, answered again.
    EXPECT_EQ(child->try_wait(), c.status);
    EXPECT_EQ(run(child->wait()), c.status);
    // The exit has been collected, so kill must report false and send nothing.
    EXPECT_FALSE(child->kill());
  }
}

TEST_P(ProcessWait, ADeadlineLeavesTheChildRunningAndTerminateEndsIt) {
  struct Case {
    const char* name;
    const char* script;
    int ending_signal;
  };
  // Both scripts exec sleep, so it takes over the shell's process: the signal reaches the sleeper
  // directly and no grandchild is left holding the pipe.
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "echo ready; exec /bin/sleep 600", SIGTERM},
      // An ignored signal stays ignored across the exec: only SIGKILL ends it.
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec /bin/sleep 600", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = sh(c.script);
    command.out = Stdio::pipe;
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    // Once it is ready, its handling of SIGTERM is in place.
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());
    std::string ready;
    char chunk[16];
    // The six bytes of "ready\n" may arrive in pieces, so reading goes on until the newline. A
    // read of 0 means the child closed its output early and fails the test instead of looping.
    while (ready.find('\n') == std::string::npos) {
      auto n = run(out->read_some(chunk));
      ASSERT_TRUE(n.has_value() && *n > 0);
      ready.append(chunk, *n);
    }
    EXPECT_EQ(ready, "ready\n");
    auto waited = run(child->wait_until(Clock::now() + 50ms));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind(), ProcessError::Kind::TimedOut);
    // An empty status shows that the timed-out wait neither ended the child nor collected it.
    EXPECT_EQ(child->try_wait(), std::nullopt);
    // The first child ends on SIGTERM within the 300 ms grace; the second ignores it and lasts
    // until the SIGKILL that follows.
    auto ended = run(child->terminate(300ms));
    ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
    // A shell that ignores SIGTERM may be killed before or after its sleep starts; either way
    // SIGKILL ends the child.
    EXPECT_EQ(*ended, ExitStatus::signaled(c.ending_signal));
  }
}

TEST_P(ProcessWait, AWaitRacedAgainstAnotherEventLosesNothing) {
  auto child = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(child.has_value());
  run([&child]() -> platform::async::awaitable<void> {
    // yield_now finishes almost at once while the child sleeps for 600 seconds, so the wait loses
    // the race and is cancelled. Its half of the result is then empty.
    auto raced = co_await platform::async::race(child->wait(), platform::async::yield_now());
    EXPECT_FALSE(raced.first.has_value());
    EXPECT_TRUE(raced.second.has_value());
    EXPECT_TRUE(child->kill());
    // The cancelled wait left nothing behind: the next one sees the end.
    auto status = co_await child->wait();
    // The plain ASSERT macros use a return statement, which a coroutine may not contain, hence the
    // CO_ variant.
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
  }());
}

TEST_P(ProcessWait, AKillHandleWorksFromAnyThreadAndNotAfterTheExit) {
  auto child = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(child.has_value());
  const KillHandle handle = child->kill_handle();
  // The thread gets its own copy of the handle and is joined first, so the signal has been sent
  // before the wait begins.
  std::thread([handle] { EXPECT_TRUE(handle.kill()); }).join();
  EXPECT_EQ(child->wait_blocking(), ExitStatus::signaled(SIGKILL));
  // Collected: its number may be anyone's now, and nothing is sent to it.
  EXPECT_FALSE(handle.kill());
  EXPECT_FALSE(KillHandle().kill());
}

// The parameter is the value given to start_without_pidfd, so true selects the blocking wait and
// names the test accordingly.
INSTANTIATE_TEST_SUITE_P(Waits, ProcessWait, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Blocking" : "Pidfd"; });

// Waits up to a minute for process `pid` (a child of ours) to end.
bool ends_within_a_minute(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process has already been collected, which counts as ended. Any other error,
  // such as a kernel without the call, counts as a failure.
  if (pidfd < 0) return errno == ESRCH;
  pollfd p{pidfd, POLLIN, 0};
  // A process descriptor becomes readable when its process ends, so poll returns 1 then and 0
  // after 60000 ms without an end.
  const bool ended = ::poll(&p, 1, 60000) == 1;
  ::close(pidfd);
  return ended;
}

TEST(ProcessLifetime, DroppingAChildThatRunsKillsIt) {
  // The number is kept outside the block because the Child is destroyed at the closing brace, and
  // that destruction is what the test is about.
  pid_t pid = -1;
  {
    auto child = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
    ASSERT_TRUE(child.has_value());
    pid = child->id();
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(ends_within_a_minute(pid));
}

// A task still waiting when the program exits is destroyed with the run time, and the child it
// holds with it: dropping the child hands its reaping to the blocking pool, which must still be
// there (it is joined by then and drops the job).
TEST(ProcessLifetimeDeathTest, AChildHeldByATaskStillWaitingAtExitLeavesCleanly) {
  // The threadsafe style runs the test binary anew for the child process, instead of continuing in
  // a fork of one that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> started;
        auto task =
            platform::async::spawn([](std::promise<void>& s) -> boost::asio::awaitable<void> {
              auto child = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
              // Signalled after the spawn, so the exit below comes while the task holds the child.
              // std::exit does not destroy the locals, so the promise this reference names stays
              // valid.
              s.set_value();
              boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                          std::chrono::hours(1));
              (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }(started));
        started.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The parent death signal follows the thread that started the child.
TEST(ProcessLifetime, AChildThatDiesWithItsParentEndsWithTheStartingThread) {
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "dies with its parent" : "outlives the thread");
    std::optional<Child> child;
    // join returns after the starting thread has ended, so the parent death signal is already due
    // when the checks begin. The Child itself is moved out and survives the thread.
    std::thread([&] {
      auto started =
          spawn(Command{.program = "/bin/sleep", .args = {"600"}, .die_with_parent = dies});
      if (started) child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child.has_value());
    if (dies) {
      EXPECT_EQ(child->wait_blocking(), ExitStatus::signaled(SIGKILL));
    } else {
      // The counterpart case: without the flag the child must still be running after 100 ms. It is
      // then killed here, so its SIGKILL status comes from this test and not from the thread's
      // end.
      auto waited = run(child->wait_until(Clock::now() + 100ms));
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().kind(), ProcessError::Kind::TimedOut);
      EXPECT_TRUE(child->kill());
      EXPECT_EQ(child->wait_blocking(), ExitStatus::signaled(SIGKILL));
    }
  }
}

TEST(ProcessOutput, TheOutputAndStatusOrTimedOutWithTheChildKilled) {
  struct Case {
    const char* name;
    Command command;
    std::chrono::milliseconds limit;
    std::optional<std::pair<ExitStatus, std::string>> result;  // none: TimedOut
  };
  TempDir dir;
  const std::string pidfile = (dir.path() / "pid").string();
  // In the last two cases the shell writes its number to the file, and exec keeps that number for
  // sleep. With "exec >&-" the output ends early while the process lives, so the deadline has to
  // cover the wait for the exit as well as the read. The 2 s leave the shell time to write the
  // file.
  std::vector<Case> cases = {
      {"succeeds", sh("echo listed"), 60s,
       std::pair(ExitStatus::exited(0), std::string("listed\n"))},
      {"fails", sh("echo partial; exit 3"), 60s,
       std::pair(ExitStatus::exited(3), std::string("partial\n"))},
      {"hangs with its output open",
       sh("echo $$ > " + pidfile + "; echo start; exec /bin/sleep 600"), 2s, std::nullopt},
      {"closes its output and lingers",
       sh("echo $$ > " + pidfile + "; exec >&-; exec /bin/sleep 600"), 2s, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the number left by the case before, which could otherwise pass for this child's.
    fs::remove(pidfile);
    auto out = output_blocking(std::move(c.command), Clock::now() + c.limit);
    if (!c.result) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ProcessError::Kind::TimedOut);
      // Killed and collected before the result came back.
      pid_t pid = -1;
      std::ifstream(pidfile) >> pid;
      // Guards the call below: kill with 0 or -1 addresses a whole group of processes, not one
      // child.
      ASSERT_GT(pid, 0);
      // Signal 0 sends nothing and only checks that the process exists. A zombie still exists, so
      // failure here shows that the child was collected, not merely killed.
      EXPECT_NE(::kill(pid, 0), 0);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->status, c.result->first);
    EXPECT_EQ(out->out, c.result->second);
  }
}

}  // namespace
}  // namespace platform::process
