// llama-server: the engine program of the bundle. Serves one model over loopback HTTP to the node
// that started it, and dies with that node.
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  // The parent that started us; should it go, so do we. The signal covers a normal death, the
  // poll below also the case where the parent was gone before the signal was armed.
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

  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::getppid() != parent) {
        ::_exit(1);
      }
    }
  }).detach();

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
  options.threads = args->threads.value_or(
      static_cast<std::int32_t>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U)));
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
