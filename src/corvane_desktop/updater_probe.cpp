// Stands in for the desktop program in the self-update test: a headless application with the
// desktop state and the real self-update plug-in, which runs one update cycle. When the cycle
// installs an update it restarts into the new file; a cycle that ends writes this build's
// version and the status line to the report file.
//
//   updater_probe_<v> ENDPOINT PUBKEY DATA_DIR REPORT

#include <cstdio>
#include <fstream>
#include <memory>

#include "corvane_desktop/updater/self_update.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/updater/updater.hpp"
#include "corvane_desktop/updater_host.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/shell/testsupport/headless.hpp"

using namespace corvane_desktop::app;
namespace updater = corvane_desktop::updater;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: updater_probe ENDPOINT PUBKEY DATA_DIR REPORT\n", stderr);
    return 2;
  }
  platform::shell::Config config;
  config.version = CORVANE_PROBE_VERSION;
  auto app = std::make_shared<platform::shell::App>(
      config, std::make_unique<platform::shell::testsupport::RecordingBackend>());
  auto state = platform::async::block_on(DesktopState::create({.data_dir = argv[3]}));
  if (!state) return 3;
  app->manage(*state);
  auto plugin_config = updater::self_update::default_config(config.version);
  plugin_config.endpoints = {argv[1]};
  plugin_config.pubkey = argv[2];
  app->manage(std::make_shared<updater::self_update::Plugin>(std::move(plugin_config)));

  if (!platform::async::block_on(updater::run_cycle(updater_host(app)))) return 4;
  auto status = platform::async::block_on([](std::shared_ptr<DesktopState> s) -> boost::asio::awaitable<std::string> {
    auto inner = co_await s->inner.lock();
    co_return updater::line(inner->updater);
  }(*state));
  std::ofstream(argv[4], std::ios::app) << CORVANE_PROBE_VERSION << ": " << status.value_or("?") << "\n";
  platform::async::Runtime::shared().shutdown();
  return 0;
}
