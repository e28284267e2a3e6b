#pragma once
// The local testbed: the stand-ins of the remote services on loopback, and a node started
// against them the way a desktop starts one, serving its gateway until SIGINT or SIGTERM.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/hub/hub_service.hpp"

namespace testbed::launcher {

struct Options {
  std::uint16_t port = 11435;                     // the gateway's; 0 lets the system choose
  std::optional<std::filesystem::path> data_dir;  // absent: a temporary one, removed at exit
  std::filesystem::path engine_dir;               // where llama-server and its libraries are
  std::optional<std::uint32_t> threads;
  std::vector<std::uint64_t> model_seeds{1};  // the testbed's tiny models
  bool help = false;
  bool network_only = false;                         // the testbed alone
  std::optional<std::filesystem::path> join;         // a node against the testbed in this dir
  std::optional<std::filesystem::path> testbed_dir;  // absent: a temporary one
  std::optional<std::string> profile;                // absent: the first tiny model
  bool approve = false;  // approve the node's enrollment on /verify as a person would
  std::uint16_t hub_port = 0;
  std::string relay_addr;
  testbed::hub::Faults hub_faults;
  bool new_hub_key = false;  // a hub key of the testbed's own instead of the development key
  // A node without an engine whose gateway is served by the node whose data directory this is.
  std::optional<std::filesystem::path> served_by;
  bool via_relay = false;  // the served node through its relay circuit, not its listener
};

std::string usage(std::string_view program);

// Flags as given after the program name.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::filesystem::path default_engine_dir);

// The whole run; blocks until a stop signal, and returns the process exit status.
int run(const Options& options);

}  // namespace testbed::launcher
