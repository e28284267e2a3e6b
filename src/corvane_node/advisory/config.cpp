/*
 * Turns the text of advisory.json into checked settings, or into one error that says what was
 * wrong. Loading reads the whole file, checks that it is UTF-8, parses it and hands the tree to
 * the key checks, so each stage can rely on the one before. The checks start from the defaults and
 * overwrite only the keys that are present; unknown keys are ignored. The first bad key ends the
 * work, and no partly filled configuration is returned.
 */
#include "corvane_node/advisory/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "corvane_node/advisory/texts.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_node::advisory {

namespace {

constexpr std::string_view kEnabled = "assistant.enabled";

// The pattern is checked against its single text argument at compile time, so it has to be a
// constant.
std::string fill(fmt::format_string<std::string_view> pattern, std::string_view a) {
  return fmt::format(pattern, std::move(a));
}

// A present numeric member as an unsigned 64-bit value; none when it is anything else.
std::optional<std::uint64_t> unsigned_of(const boost::json::value& v) {
  // Boost.JSON keeps integers as signed or unsigned, so both forms are tried. A double is refused
  // even when whole: 3e2 does not count as 300.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// An absent key leaves `out` at its default and succeeds. A present one must fit T, and on failure
// `out` is left untouched.
template <class T>
std::expected<void, ConfigError> take_unsigned(const boost::json::object& o, std::string_view key,
                                               T& out) {
  const auto* v = o.if_contains(key);
  if (!v) return {};
  auto n = unsigned_of(*v);
  if (!n)
    return std::unexpected(
        ConfigError::make<ConfigError::Kind::Invalid>(fill(texts::kConfigNotUnsigned, key)));
  // For a 32-bit T, 4294967295 passes and 4294967296 is refused, where the cast below would wrap
  // it to 0. For a 64-bit T this test cannot be true.
  if (*n > std::numeric_limits<T>::max()) {
    return std::unexpected(
        ConfigError::make<ConfigError::Kind::Invalid>(fill(texts::kConfigOverflowsU32, key)));
  }
  out = static_cast<T>(*n);
  return {};
}

// The whole file, or the operating system's error number (0 for text that is not UTF-8).
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any byte arrives; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // No failed system call reports error number 0, so it is free to mark bad encoding.
  if (!platform::codec::utf8::is_valid(out)) return std::unexpected(0);
  return out;
}

}  // namespace

std::expected<AdvisoryConfig, ConfigError> AdvisoryConfig::from_json(
    const boost::json::value& value) {
  const auto* o = value.if_object();
  if (!o)
    return std::unexpected(
        ConfigError::make<ConfigError::Kind::Invalid>(std::string(texts::kConfigNotObject)));
  AdvisoryConfig c;
  if (const auto* v = o->if_contains(kEnabled)) {
    if (!v->is_bool())
      return std::unexpected(
          ConfigError::make<ConfigError::Kind::Invalid>(fill(texts::kConfigNotBoolean, kEnabled)));
    c.enabled = v->get_bool();
  }
  // The && chain stops at the first failure, and `r` then holds that error. The order of the calls
  // therefore decides which of several bad keys is reported, with the enabled switch checked ahead
  // of them all.
  std::expected<void, ConfigError> r;
  (r = take_unsigned(*o, "assistant.max_calls_per_day", c.max_calls_per_day)) &&
      (r = take_unsigned(*o, "assistant.max_calls_per_hour", c.max_calls_per_hour)) &&
      (r = take_unsigned(*o, "assistant.max_turns_per_conversation",
                         c.max_turns_per_conversation)) &&
      (r = take_unsigned(*o, "assistant.idle_reset_ms", c.idle_reset_ms)) &&
      (r = take_unsigned(*o, "assistant.history_turns_sent", c.history_turns_sent)) &&
      (r = take_unsigned(*o, "assistant.max_request_bytes", c.max_request_bytes)) &&
      (r = take_unsigned(*o, "assistant.max_completion_tokens", c.max_completion_tokens)) &&
      (r = take_unsigned(*o, "assistant.request_timeout_ms", c.request_timeout_ms));
  if (!r) return std::unexpected(r.error());
  return c;
}

std::expected<AdvisoryConfig, ConfigError> AdvisoryConfig::parse(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) {
    return std::unexpected(ConfigError::make<ConfigError::Kind::Invalid>(
        fill(texts::kConfigInvalidJson, value.error().to_string())));
  }
  return from_json(*value);
}

std::expected<AdvisoryConfig, ConfigError> AdvisoryConfig::load(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / kAdvisoryFile;
  auto text = read_file(path);
  if (!text) {
    // Only a missing path means the defaults. A file that exists but cannot be read is an error,
    // so a switch set to off in it is not silently ignored.
    if (text.error() == ENOENT) return AdvisoryConfig{};
    const auto cause = text.error() == 0 ? std::string(texts::kConfigNotUtf8)
                                         : std::generic_category().message(text.error());
    return std::unexpected(ConfigError::make<ConfigError::Kind::Invalid>(
        fmt::format(texts::kConfigAt, path.string(), cause)));
  }
  auto parsed = parse(*text);
  if (!parsed) {
    // The inner error brings its own "advisory config: " prefix, so that prefix stands again after
    // the path in the detail.
    return std::unexpected(ConfigError::make<ConfigError::Kind::Invalid>(
        fmt::format(texts::kConfigAt, path.string(), parsed.error().to_string())));
  }
  return parsed;
}

}  // namespace corvane_node::advisory
