// corvane-testbed: a node on a tiny model against local stand-ins of the hub and the model hub.
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "testbed/launcher/launcher.hpp"
#include "testbed/soak/soak.hpp"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)platform::http::raise_open_file_limit();
  // OpenSSL is set up before the shared run time exists (its clean-up at exit must come after
  // the run time's workers are gone).
  (void)platform::http::Client::builder().build();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--soak") {
    // The soak runs the testbed's programs as processes of their own; it shares none of this
    // process's run time.
    const testbed::soak::Programs programs{std::filesystem::canonical("/proc/self/exe"),
                                           CORVANE_TESTBED_RELAY_BINARY};
    return testbed::soak::run(std::span(args).subspan(1), programs);
  }
  if (!args.empty() && args.front() == "--soak-hostile")
    return testbed::soak::run_hostile(std::span(args).subspan(1));
  auto options = testbed::launcher::parse_options(args, CORVANE_ENGINE_DIR);
  if (!options) {
    std::fprintf(stderr, "corvane-testbed: %s\n\n%s", options.error().c_str(),
                 testbed::launcher::usage(argv[0]).c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(testbed::launcher::usage(argv[0]).c_str(), stdout);
    return 0;
  }
  const int status = testbed::launcher::run(*options);
  // The run time's threads end while OpenSSL is still set up (its clean-up at exit would
  // otherwise run first and leave their per-thread state behind).
  platform::async::Runtime::shared().shutdown();
  return status;
}
