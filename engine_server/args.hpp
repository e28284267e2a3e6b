// The engine server's command line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace engine_server {

struct Args {
  std::string host;
  std::uint16_t port = 0;
  std::string model;
  std::uint32_t ctx_size = 4096;
  std::string api_key;
  std::optional<std::int32_t> threads;
  std::optional<std::int32_t> gpu_layers;  // accepted; this build runs on the CPU only
  int api_key_index = 0;                   // where the key sits in argv, to wipe it (0: not there)
};

// argv without the program name is argv[1..]; the error text names the faulty argument.
std::expected<Args, std::string> parse_args(std::span<char* const> argv);

// Overwrites an argument in place so that the process's visible argument list no longer shows it.
void wipe_argument(char* arg);

}  // namespace engine_server
