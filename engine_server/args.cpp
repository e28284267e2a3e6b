/*
 * Turns the argument list into an Args in one pass from left to right, stopping at the first
 * argument it cannot accept, and checks for the required ones only after the pass. A repeated flag
 * overwrites the earlier value. An absent thread count stays empty here, and default_threads
 * supplies a number separately. Wiping the key is also a separate step, for which the parser
 * records the key's position.
 */
#include "engine_server/args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "corvane_resource/linux.hpp"
#include "engine_server/texts.hpp"

namespace engine_server {

namespace {

// The whole text must be the number: an empty string, "80x", " 80" and "+80" are all refused. A
// value too large for T, such as 70000 for a 16-bit port, fails in from_chars before the range is
// compared.
template <class T>
std::optional<T> number(std::string_view s, T min, T max) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

// The whole content of `fd` up to its end, one trailing line end dropped; the descriptor is
// closed after.
std::expected<std::string, std::string> read_key(int fd) {
  std::string key;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      // The reason is copied before close, which may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return std::unexpected(reason);
    }
    key.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so an endless stream is cut off with at most 4352 bytes held. The
    // trailing line end still counts here.
    if (key.size() > 4096) {
      ::close(fd);
      return std::unexpected(std::string(texts::kKeyTooLong));
    }
  }
  ::close(fd);
  // Newline first, then carriage return, so that "key\r\n" becomes "key".
  if (key.ends_with('\n')) key.pop_back();
  if (key.ends_with('\r')) key.pop_back();
  return key;
}

}  // namespace

std::expected<Args, ArgsError> parse_args(std::span<char* const> argv) {
  Args a;
  bool have_port = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view flag = argv[i];
    // Takes no value, so it must be handled before the check below; otherwise it could not stand
    // last.
    if (flag == "--no-webui") {
      continue;
    }
    if (i + 1 >= argv.size()) {
      return std::unexpected(ArgsError::make<ArgsError::Kind::NeedsValue>(std::string(flag)));
    }
    // The next argument is taken as the value whatever it looks like: "--host --port" sets the
    // host to "--port".
    const std::string_view value = argv[++i];
    auto bad = [&] {
      return std::unexpected(ArgsError::make<ArgsError::Kind::InvalidValue>(std::string(flag)));
    };
    if (flag == "--host") {
      a.host = value;
    } else if (flag == "--port") {
      auto v = number<std::uint16_t>(value, 1, std::numeric_limits<std::uint16_t>::max());
      if (!v) return bad();
      a.port = *v;
      have_port = true;
    } else if (flag == "-m" || flag == "--model") {
      a.model = value;
    } else if (flag == "-c" || flag == "--ctx-size") {
      auto v = number<std::uint32_t>(value, 1, 1U << 24);
      if (!v) return bad();
      a.ctx_size = *v;
    } else if (flag == "--api-key") {
      a.api_key = value;
      // The index has already moved on to the value, so this marks the key itself and not its
      // flag.
      a.api_key_index = static_cast<int>(i);
    } else if (flag == "--api-key-fd") {
      // The key arrives on an inherited descriptor, so it is never in the argument list.
      auto fd = number<int>(value, 0, 1 << 20);
      if (!fd) return bad();
      auto key = read_key(*fd);
      if (!key)
        return std::unexpected(
            ArgsError::make<ArgsError::Kind::KeyUnreadable>(std::string(flag), key.error()));
      a.api_key = std::move(*key);
    } else if (flag == "-t" || flag == "--threads") {
      auto v = number<std::int32_t>(value, 1, 1024);
      if (!v) return bad();
      a.threads = *v;
    } else if (flag == "-ngl" || flag == "--n-gpu-layers") {
      auto v = number<std::int32_t>(value, -1, 1 << 20);
      if (!v) return bad();
      a.gpu_layers = *v;
    } else {
      return std::unexpected(ArgsError::make<ArgsError::Kind::Unknown>(std::string(flag)));
    }
  }
  if (a.host.empty()) return std::unexpected(ArgsError::make<ArgsError::Kind::Required>("--host"));
  if (!have_port) return std::unexpected(ArgsError::make<ArgsError::Kind::Required>("--port"));
  if (a.model.empty()) return std::unexpected(ArgsError::make<ArgsError::Kind::Required>("-m"));
  // A server without a key would serve anyone on the machine.
  if (a.api_key.empty()) {
    return std::unexpected(
        ArgsError::make<ArgsError::Kind::Required>(std::string(texts::kApiKeyChoice)));
  }
  return a;
}

// Needs a writable, terminated string. Each byte up to the terminator is zeroed, so neighbouring
// arguments stay untouched.
void wipe_argument(char* arg) {
  // A volatile store keeps the compiler from dropping writes to memory it thinks is dead.
  for (volatile char* p = arg; *p != '\0'; ++p) {
    *p = '\0';
  }
}

std::int32_t default_threads() {
  const auto cpus = corvane_resource::available_parallelism().value_or(1);
  // An unknown CPU count is taken as 1; 16 CPUs give 4.
  return static_cast<std::int32_t>(std::clamp<std::uint32_t>(cpus, 1, 4));
}

}  // namespace engine_server
