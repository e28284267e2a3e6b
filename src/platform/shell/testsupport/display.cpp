/*
 * Starts real child processes for window tests: a virtual X server, a private D-Bus session bus
 * and other programs run against them. One process class does the spawning, gathers stdout and
 * stderr line by line on two threads, and lets callers wait for a line or for the exit. The
 * display and the bus are such processes whose first useful output line gives their address. A
 * desktop joins both with a home directory and yields the environment to start a program with;
 * dropping these objects kills the processes.
 */
#include "platform/shell/testsupport/display.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace platform::shell::testsupport {

// The child gets this process's environment with `env` laid over it; an empty value removes the
// variable instead of setting it to "". Returns null when a pipe cannot be made or the spawn
// fails.
std::unique_ptr<Process> Process::start(std::vector<std::string> argv,
                                        const std::map<std::string, std::string>& env,
                                        const std::filesystem::path& cwd) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) merged[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  // The pointers are taken only after `env_text` is complete, since a growing vector may move its
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold back end-of-file. The copies that dup2 makes at 1 and 2 do not carry the flag, so the
  // child keeps its output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Its own process group, so that kill() also ends what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid its group id, which is what kill() relies on when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  std::unique_ptr<Process> p(new Process());
  const int rc = ::posix_spawnp(&p->pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  // This process's write ends are closed by now, so a reader sees end-of-file once the child's
  // side is gone. The raw pointer stays valid because the destructor joins both threads.
  p->readers_.emplace_back([raw = p.get(), fd = out[0]] { raw->reader(fd); });
  p->readers_.emplace_back([raw = p.get(), fd = err[0]] { raw->reader(fd); });
  return p;
}

// Runs on its own thread, one for each pipe, and both append to `lines_`, so stdout and stderr mix
// in order of arrival. A line may span reads: "ab\ncd" followed by "e\n" gives "ab" and "cde".
void Process::reader(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Output that ends without a newline still counts as a line.
  if (!pending.empty()) lines_.push_back(pending);
  cv_.notify_all();
}

Process::~Process() {
  // Must come before the joins, since the readers block in read() for as long as the child holds
  // its pipes open.
  kill();
  for (auto& t : readers_) t.join();
}

// Lines received before the call are searched too, so output that came early is not missed, and a
// later call can return the same line again. `match` runs with `mutex_` held.
std::optional<std::string> Process::wait_line(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived between the last check and the timeout, so the rest is looked at
      // once more.
      for (; checked < lines_.size(); ++checked) {
        if (match(lines_[checked])) return lines_[checked];
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::wait_line_starting(const std::string& prefix,
                                                       std::chrono::milliseconds timeout) {
  return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  // The exit can be collected from the system only once, so the result is kept for later calls.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as a shell does: SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A zero timeout makes a single check without sleeping. If the process has ended, this also
// collects and stores its status.
bool Process::running() { return !wait_exit(0ms).has_value(); }

void Process::kill() {
  // Once the status is collected the system may give the pid to another process, so it must not be
  // signalled again. A pid of 0 would address the caller's own group.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // Collects the killed child so that it does not remain a zombie.
  wait_exit(10s);
}

// With -displayfd the server picks a free display number and writes it to stdout when it is ready,
// so parallel runs do not clash.
std::unique_ptr<Display> Display::start(int width, int height) {
  auto d = std::unique_ptr<Display>(new Display());
  d->process_ = Process::start({"Xvfb", "-displayfd", "1", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24",
                                "-nolisten", "tcp", "-noreset"});
  if (!d->process_) return nullptr;
  auto number = d->process_->wait_line(
      [](const std::string& l) {
        // Server messages from stderr arrive in the same list, so only a line made up of digits is
        // taken. "99" becomes the name ":99".
        return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
      },
      20s);
  if (!number) return nullptr;
  d->name_ = ":" + *number;
  return d;
}

Display::~Display() = default;

std::unique_ptr<SessionBus> SessionBus::start() {
  auto b = std::unique_ptr<SessionBus>(new SessionBus());
  // --nofork keeps the daemon as the direct child, so the stored pid is the one to kill.
  b->process_ = Process::start({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                "--print-address=1"});
  if (!b->process_) return nullptr;
  auto address = b->process_->wait_line_starting("unix:", 20s);
  if (!address) return nullptr;
  b->address_ = *address;
  return b;
}

SessionBus::~SessionBus() = default;

// Asks over a new connection each time. False also covers a failed connection or call, so it does
// not prove that the name is free.
bool SessionBus::has_owner(const std::string& name) const {
  GError* error = nullptr;
  // The message bus flag makes GIO send the Hello call that a bus expects before other calls.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // The connection was opened for this call alone, so closing it disturbs no other user of the
  // bus.
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return owned;
}

std::optional<Desktop> Desktop::start(const std::filesystem::path& home) {
  Desktop d;
  d.display = Display::start();
  d.bus = SessionBus::start();
  // Returning here destroys `d`, which stops whichever of the two did start.
  if (!d.display || !d.bus) return std::nullopt;
  d.home = home;
  return d;
}

// Meant for Process::start, where the empty values remove variables. Without WAYLAND_DISPLAY and
// with the x11 backend, GTK windows open on the virtual display and not on the developer's own,
// and the XDG paths keep user files under `home`.
std::map<std::string, std::string> Desktop::env() const {
  return {
      {"DISPLAY", display->name()},
      {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
      {"NO_AT_BRIDGE", "1"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", ""},
      {"LOCALAPPDATA", ""},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
  };
}

// Process id and counter keep names apart between and within runs, as in "tag-4242-0". Ids get
// reused, so a leftover directory of the same name is cleared first.
TempDir::TempDir(std::string_view tag) {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          (std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload is used because an exception must not leave a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Makes a script the default handler for `schemes`, so an opened URL ends up as a line in
// `url_log`. It takes effect for programs whose home and XDG directories lie under `home`, as
// Desktop::env() sets them.
void install_url_recorder(const std::filesystem::path& home, const std::filesystem::path& url_log,
                          const std::vector<std::string>& schemes) {
  const auto apps = home / ".local/share/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home / ".config");
  const auto script = home / "record-url.sh";
  {
    // The inner block closes the file before anything can run it; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << url_log.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string mimes;
  // The schemes "https" and "tel" give "x-scheme-handler/https;x-scheme-handler/tel;".
  for (const auto& s : schemes) mimes += "x-scheme-handler/" + s + ";";
  {
    std::ofstream d(apps / "url-recorder.desktop");
    d << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << script.string()
      << " %u\nMimeType=" << mimes << "\nNoDisplay=true\n";
  }
  // The desktop entry only says what the recorder can handle; this list makes it the default.
  std::ofstream m(home / ".config/mimeapps.list");
  m << "[Default Applications]\n";
  for (const auto& s : schemes) m << "x-scheme-handler/" << s << "=url-recorder.desktop\n";
}

}  // namespace platform::shell::testsupport
