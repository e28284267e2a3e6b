#pragma once
// The fault soak: the testbed network and its nodes as separate processes, requesters driving
// their gateways, a seeded schedule of faults, and the promises the network keeps throughout.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace testbed::soak {

struct Programs {
  std::filesystem::path testbed;  // corvane-testbed itself
  std::filesystem::path relay;    // corvane-testbed-relay
};

std::string usage(std::string_view program);

// `args` are the flags after "--soak"; returns the exit status (non-zero when an invariant
// failed or the network could not be brought up).
int run(std::span<const std::string_view> args, const Programs& programs);

// The hostile peer the soak starts: `--addr MULTIADDR --peer-id ID --profile P`; runs the
// hostile-peer table's rows against that node until SIGINT or SIGTERM.
int run_hostile(std::span<const std::string_view> args);

}  // namespace testbed::soak
