#pragma once
// What window tests need around the program they start: a private X display (Xvfb), a private
// session bus (dbus-daemon), and a child process with its own environment whose output is read
// line by line. Each test makes its own, so window tests run in parallel without sharing a screen
// or a bus name.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/test_support.hpp"

namespace platform::shell::testsupport {

using namespace std::chrono_literals;

// A child process. Its standard output and error are collected (each line also kept in order).
class Process {
 public:
  // `env` entries override or add to the parent's environment; an empty value removes the name.
  static std::unique_ptr<Process> start(std::vector<std::string> argv,
                                        const std::map<std::string, std::string>& env = {},
                                        const std::filesystem::path& cwd = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first output line (stdout or stderr) for which `match` holds, waiting up to `timeout`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout);
  std::optional<std::string> wait_line_starting(const std::string& prefix,
                                                std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;
  // The exit status (or 128 + signal), once the child ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void kill();

 private:
  Process() = default;
  void reader(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::thread> readers_;
};

// Xvfb on a display number it picks itself.
class Display {
 public:
  static std::unique_ptr<Display> start(int width = 1280, int height = 800);
  ~Display();
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<Process> process_;
  std::string name_;
};

// A private session bus; its address goes into DBUS_SESSION_BUS_ADDRESS of the children.
class SessionBus {
 public:
  static std::unique_ptr<SessionBus> start();
  ~SessionBus();
  const std::string& address() const { return address_; }
  // Whether a connection owns `name` on this bus now.
  bool has_owner(const std::string& name) const;

 private:
  std::unique_ptr<Process> process_;
  std::string address_;
};

// A display and a bus together, and the environment a window program needs for them: DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, no accessibility bus, and HOME plus the XDG folders in `home`.
struct Desktop {
  std::unique_ptr<Display> display;
  std::unique_ptr<SessionBus> bus;
  std::filesystem::path home;
  static std::optional<Desktop> start(const std::filesystem::path& home);
  std::map<std::string, std::string> env() const;
};

// A fresh empty directory under the build tree, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view tag);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `url_log` receive every URL the desktop opens for these schemes (a handler registered in
// the XDG folders of `home`), so the URL opener can be checked without a browser.
void install_url_recorder(const std::filesystem::path& home, const std::filesystem::path& url_log,
                          const std::vector<std::string>& schemes = {"https", "http"});

using platform::async::testing::eventually;

}  // namespace platform::shell::testsupport
