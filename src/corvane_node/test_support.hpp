// Helpers for the node's tests: finding engine processes, temporary directories, scoped
// environment variables and small file reads and writes. Tests wait with
// platform::async::testing::eventually.
#pragma once

#include <stdlib.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_node/config.hpp"

namespace corvane_node::testing {

// The engine processes whose argument list holds `flag` followed by `value`.
inline std::vector<pid_t> engines_with(const std::string& flag, const std::string& value) {
  std::vector<pid_t> out;
  const std::string wanted = flag + '\0' + value + '\0';
  // Processes come and go during the scan: error codes, never exceptions.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Plain reads: a stream throws when the process leaves mid-read (ESRCH).
    std::string args;
    if (const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) args.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    if (args.find(wanted) != std::string::npos && args.find("llama-server") != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// The engine serving `port`, or -1.
inline pid_t engine_pid(std::uint16_t port) {
  const auto pids = engines_with("--port", std::to_string(port));
  return pids.empty() ? -1 : pids.front();
}

// A fresh directory removed again at the end of the test.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "corvane-node-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A node without a hub serving `model` through the engine program `engine`: one thread, the
// gateway on a free port.
inline NodeConfig engine_node_config(std::filesystem::path data_dir, std::filesystem::path engine,
                                     std::filesystem::path model, std::string profile_id) {
  return NodeConfig{
      .tracker = std::nullopt,
      .data_dir = std::move(data_dir),
      .profile_id = std::move(profile_id),
      .engine_binary = std::move(engine),
      .engine_gpu_binary = std::nullopt,
      .engine_model = std::move(model),
      .cloud = std::nullopt,
      .threads = 1,
      .gateway_port = 0,
      .mock = false,
  };
}

}  // namespace corvane_node::testing
