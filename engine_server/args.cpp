#include "engine_server/args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace engine_server {

namespace {

template <class T>
std::optional<T> number(std::string_view s, T min, T max) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::expected<Args, std::string> parse_args(std::span<char* const> argv) {
  Args a;
  bool have_port = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-webui") {
      continue;
    }
    if (i + 1 >= argv.size()) {
      return std::unexpected(fmt::format("{} needs a value", flag));
    }
    const std::string_view value = argv[++i];
    auto bad = [&] { return std::unexpected(fmt::format("{}: invalid value", flag)); };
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
      a.api_key_index = static_cast<int>(i);
    } else if (flag == "-t" || flag == "--threads") {
      auto v = number<std::int32_t>(value, 1, 1024);
      if (!v) return bad();
      a.threads = *v;
    } else if (flag == "-ngl" || flag == "--n-gpu-layers") {
      auto v = number<std::int32_t>(value, -1, 1 << 20);
      if (!v) return bad();
      a.gpu_layers = *v;
    } else {
      return std::unexpected(fmt::format("unknown argument {}", flag));
    }
  }
  if (a.host.empty()) return std::unexpected(std::string("--host is required"));
  if (!have_port) return std::unexpected(std::string("--port is required"));
  if (a.model.empty()) return std::unexpected(std::string("-m is required"));
  // A server without a key would serve anyone on the machine.
  if (a.api_key.empty()) return std::unexpected(std::string("--api-key is required"));
  return a;
}

void wipe_argument(char* arg) {
  // A volatile store keeps the compiler from dropping writes to memory it thinks is dead.
  for (volatile char* p = arg; *p != '\0'; ++p) {
    *p = '\0';
  }
}

}  // namespace engine_server
