// Test helpers: our engine server as a child process on a free loopback port.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"

namespace engine_server::testing {

inline std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child killed and collected when this goes away; `pid` is -1 without one.
struct Child {
  std::optional<platform::process::Child> process;
  pid_t pid = -1;

  Child() = default;
  explicit Child(std::optional<platform::process::Child> p)
      : process(std::move(p)), pid(process ? process->id() : -1) {}
  Child(Child&& o) noexcept
      : process(std::exchange(o.process, std::nullopt)), pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      reset();
      process = std::exchange(o.process, std::nullopt);
      pid = std::exchange(o.pid, -1);
    }
    return *this;
  }
  // Gone for certain once this returns: killed and collected.
  ~Child() { reset(); }
  void reset() {
    if (process) {
      (void)process->kill();
      (void)process->wait_blocking();
    }
    process.reset();
    pid = -1;
  }

  // How it ended, once it has; none while it runs or without a child.
  std::optional<platform::process::ExitStatus> try_wait() {
    return process ? process->try_wait() : std::nullopt;
  }
  // Waits for the end; none without a child.
  std::optional<platform::process::ExitStatus> wait() {
    if (!process) return std::nullopt;
    auto status = process->wait_blocking();
    if (!status) return std::nullopt;
    return *status;
  }
};

// `args` (the program first) with standard output and error on the null device, as the
// supervisor starts the engine; none when it cannot be started.
inline std::optional<platform::process::Child> spawn_quiet(const std::vector<std::string>& args) {
  platform::process::Command command{
      .program = args.front(),
      .args = std::vector<std::string>(args.begin() + 1, args.end()),
      .out = platform::process::Stdio::null,
      .err = platform::process::Stdio::null,
  };
  auto child = platform::process::spawn(command);
  if (!child) return std::nullopt;
  return std::move(*child);
}

inline std::vector<std::string> server_args(const std::string& binary, std::uint16_t port,
                                            const std::string& model, std::uint32_t ctx,
                                            const std::string& key) {
  return {binary, "--host", "127.0.0.1",         "--port",     std::to_string(port), "-m",
          model,  "-c",     std::to_string(ctx), "--no-webui", "--api-key",          key,
          "-t",   "1"};
}

}  // namespace engine_server::testing
