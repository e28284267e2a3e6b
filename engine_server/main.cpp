// llama-server: the engine program of the bundle. Serves one model over loopback HTTP to the node
// that started it, and dies with that node.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <span>
#include <thread>

#include "engine_server/args.hpp"
#include "engine_server/devices.hpp"
#include "engine_server/engine.hpp"
#include "engine_server/server.hpp"
#include "engine_server/texts.hpp"

namespace {

[[noreturn]] void fail(int code, const std::string& message) {
  std::fputs(fmt::format(engine_server::texts::kFailed, message).c_str(), stderr);
  std::fflush(stderr);
  // No exit handlers: nothing of the half-started engine is worth tearing down in order.
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // The parent that started us; should it go, so do we. The check after arming the signal
  // covers a parent that was gone before.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent || parent == 1) {
    ::_exit(1);
  }
  std::signal(SIGPIPE, SIG_IGN);

  // "--list-devices" anywhere: print the devices and end, whatever else the line holds.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == engine_server::texts::kListDevices) {
      std::error_code ec;
      const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) fail(1, fmt::format(engine_server::texts::kNoBundleDir, ec.message()));
      auto listing = engine_server::device_listing(self.parent_path());
      if (!listing) fail(1, listing.error().to_string());
      std::fputs(listing->c_str(), stdout);
      std::fflush(stdout);
      ::_exit(0);
    }
  }

  auto args =
      engine_server::parse_args(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (!args) {
    fail(2, fmt::format("{}\n{}", args.error().to_string(), engine_server::texts::kUsage));
  }
  // The key has been copied; the visible argument list no longer shows it.
  if (args->api_key_index > 0) engine_server::wipe_argument(argv[args->api_key_index]);

  // The parent's process descriptor turns readable when it ends, whichever of its threads
  // started us. Without one (a kernel before 5.3) the death signal alone serves.
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (parent_fd < 0 && errno == ESRCH) ::_exit(1);
  if (parent_fd >= 0) {
    std::thread([parent_fd] {
      pollfd gone{parent_fd, POLLIN, 0};
      while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
      }
      ::_exit(1);
    }).detach();
  }

  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    fail(1, fmt::format(engine_server::texts::kNoBundleDir, ec.message()));
  }

  auto server = engine_server::Server::bind(args->host, args->port, std::move(args->api_key));
  if (!server) {
    fail(1, server.error().to_string());
  }
  (*server)->start();

  engine_server::EngineOptions options;
  options.bundle_dir = exe.parent_path();
  options.model = args->model;
  options.n_ctx = args->ctx_size;
  options.threads = args->threads.value_or(engine_server::default_threads());
  auto engine = engine_server::Engine::open(options);
  if (!engine) {
    fail(1, engine.error().to_string());
  }
  (*server)->set_engine(std::move(*engine));

  // Serving happens on the server's threads; this one only has to stay.
  for (;;) {
    ::pause();
  }
}
