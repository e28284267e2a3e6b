// The engine server's command line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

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
class ArgsError {
 public:
  enum class Kind : std::uint8_t { NeedsValue, InvalidValue, Unknown, Required, KeyUnreadable };

  static ArgsError needs_value(std::string flag);
  static ArgsError invalid_value(std::string flag);
  static ArgsError unknown(std::string flag);
  // `what` names the argument (or the choice of arguments) that is missing.
  static ArgsError required(std::string what);
  static ArgsError key_unreadable(std::string flag, std::string reason);

  Kind kind() const noexcept { return kind_; }
  const std::string& flag() const noexcept { return flag_; }
  const std::string& reason() const noexcept { return reason_; }

  std::string to_string() const;
  friend bool operator==(const ArgsError&, const ArgsError&) = default;

 private:
  ArgsError(Kind kind, std::string flag, std::string reason = {})
      : kind_(kind), flag_(std::move(flag)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string flag_;
  std::string reason_;
};

// argv without the program name is argv[1..].
std::expected<Args, ArgsError> parse_args(std::span<char* const> argv);

// Overwrites an argument in place so that the process's visible argument list no longer shows it.
void wipe_argument(char* arg);

}  // namespace engine_server
