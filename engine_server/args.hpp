// The engine server's command line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine_server/texts.hpp"
#include "platform/error/error.hpp"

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

// Why a command line was refused; the display text names the faulty argument.
// The detail is the flag (or, for Required, what is missing: an argument or a choice of them).
struct ArgsErrorSpec {
  enum class Kind : std::uint8_t { NeedsValue, InvalidValue, Unknown, Required, KeyUnreadable };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NeedsValue, texts::kArgNeedsValue},
      {Kind::InvalidValue, texts::kArgInvalidValue},
      {Kind::Unknown, texts::kArgUnknown},
      {Kind::Required, texts::kArgRequired},
      {Kind::KeyUnreadable, texts::kArgKeyUnreadable},  // the flag, then why
  };
  static constexpr Kind detail_kinds[] = {Kind::NeedsValue, Kind::InvalidValue, Kind::Unknown,
                                          Kind::Required, Kind::KeyUnreadable};
};
using ArgsError = platform::error::Error<ArgsErrorSpec>;

// argv without the program name is argv[1..].
std::expected<Args, ArgsError> parse_args(std::span<char* const> argv);

// Engine threads without -t: one per CPU this process may run on (its affinity mask, not the
// machine's count: an engine confined to two CPUs that starts four spinning threads crawls),
// at most four.
std::int32_t default_threads();

// Overwrites an argument in place so that the process's visible argument list no longer shows it.
void wipe_argument(char* arg);

}  // namespace engine_server
