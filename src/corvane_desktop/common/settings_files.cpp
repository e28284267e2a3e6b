/*
 * Reads and rewrites the settings files of the data directory. Both record parsers let a
 * TextReader walk the text against a shape and store each field by its index in the key table, so
 * the order of those tables matters. A failed read or parse ends in defaults or none, not in an
 * error. write_config collects the members on disk, lays the caller's record over them and
 * replaces the file. model_hub_setting reads config.json separately, as its member lies outside
 * the record.
 */
#include "corvane_desktop/common/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/common/texts.hpp"
#include "corvane_node/files.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/http/url.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/write.hpp"

namespace corvane_desktop::common {

namespace json = boost::json;
namespace pj = platform::json;

namespace {

// One bit per key, all set: nine keys give (1 << 9) - 1 = 511. Members left out of a text then
// keep their defaults.
constexpr std::uint64_t kAllFieldsOptional = (1u << texts::kConfigKeys.size()) - 1;

pj::RecordShape config_shape() {
  pj::RecordShape shape;
  shape.type_text = texts::kConfigType;
  shape.short_array_text = texts::kConfigShortArray;
  shape.fields = texts::kConfigKeys;
  shape.optional_fields = kAllFieldsOptional;
  // Lets the array form stop early: ["h"] sets the tracker and leaves the other eight members at
  // their defaults.
  shape.min_array_elements = 0;
  return shape;
}

template <class T>
pj::Result<void> store(T& into, pj::Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  into = std::move(*value);
  return {};
}

// Reads a config text field by field; `present` receives the fields the text holds.
std::optional<PersistedConfig> read_config_fields(std::string_view text, pj::FieldSet* present) {
  if (text.size() > kConfigMaxBytes || !platform::codec::utf8::is_valid(text)) return std::nullopt;
  PersistedConfig c = PersistedConfig::defaults();
  pj::TextReader r(text);
  const auto first = r.peek_nonws();
  if (!first || (*first != '{' && *first != '[')) return std::nullopt;
  // The case numbers are positions in kConfigKeys and must match config_member. A value of the
  // wrong type, such as 0 for a bool, fails its read and with it the whole text.
  auto seen = r.read_record(config_shape(), [&](std::size_t field) -> pj::Result<void> {
    switch (field) {
      case 0:
        return store(c.tracker, r.read_string());
      case 1: {
        auto null = r.read_null();
        if (!null) return std::unexpected(null.error());
        if (*null) {
          c.profile_id.reset();
          return {};
        }
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        c.profile_id = std::move(*s);
        return {};
      }
      case 2:
        return store(c.allow_swarm_pairing, r.read_bool());
      case 3:
        return store(c.allow_content_carriage, r.read_bool());
      case 4:
        return store(c.allow_cross_check, r.read_bool());
      case 5: {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        // An unknown word is not an error: "Fast" is not "fast", yet it yields fast. A value that
        // is no string has already failed in read_string.
        c.execution_preset = preset::from_str(*s).value_or(preset::ExecutionPreset::fast);
        return {};
      }
      case 6:
        return store(c.composed_unlock, r.read_bool());
      case 7:
        return store(c.assistant_acknowledged, r.read_bool());
      default:
        return store(c.assistant_enabled, r.read_bool());
    }
  });
  // finish() refuses text after the record, so {"profile_id":"a"} x gives none although the record
  // itself was read.
  if (!seen || !r.finish()) return std::nullopt;
  if (present != nullptr) *present = *seen;
  return c;
}

// The reverse of the switch in read_config_fields, with the same field numbers; a new member has
// to go into both and into kConfigKeys. An unset profile_id becomes null, which reads back as
// unset.
json::value config_member(const PersistedConfig& c, std::size_t field) {
  switch (field) {
    case 0:
      return json::value(c.tracker);
    case 1:
      return c.profile_id ? json::value(*c.profile_id) : json::value(nullptr);
    case 2:
      return c.allow_swarm_pairing;
    case 3:
      return c.allow_content_carriage;
    case 4:
      return c.allow_cross_check;
    case 5:
      return json::value(preset::word(c.execution_preset));
    case 6:
      return c.composed_unlock;
    case 7:
      return c.assistant_acknowledged;
    default:
      return c.assistant_enabled;
  }
}

// Position of allow_cross_check in kConfigKeys; write_config skips it, so a key inserted before it
// means changing this number.
constexpr std::size_t kCrossCheckField = 4;

enum class Existing { missing, merged, set_aside };

// The members config.json holds now, as far as they can be carried into a rewrite.
Existing current_members(const std::filesystem::path& path, json::object& out) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present; the read then
  // fails and the link is moved aside.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Existing::missing;
  auto text = read_small_file(path, kConfigMaxBytes);
  if (!text) return Existing::set_aside;
  pj::ParseLimits limits;
  limits.max_bytes = kConfigMaxBytes;
  if (auto v = pj::parse(*text, limits); v && v->is_object()) {
    out = std::move(v->as_object());  // a repeated key has kept its last value
    return Existing::merged;
  }
  // The array form: its elements are the members in declared order.
  pj::FieldSet present;
  // Also reached by text that is no JSON at all. [1, 2] fails here because its first element is
  // not a string, and is set aside.
  if (auto c = read_config_fields(*text, &present)) {
    for (std::size_t i = 0; i < texts::kConfigKeys.size(); ++i) {
      // `present` keeps defaults from passing as file content: ["h", null] yields tracker and
      // profile_id, and allow_cross_check stays absent.
      if (present.test(i)) out[texts::kConfigKeys[i]] = config_member(*c, i);
    }
    return Existing::merged;
  }
  return Existing::set_aside;
}

std::expected<void, CommandError> io_failure(const corvane_node::IoError& e) {
  return std::unexpected(CommandError::make<CommandError::Kind::Passed>(e.to_string()));
}

}  // namespace

PersistedConfig PersistedConfig::defaults() {
  PersistedConfig c;
  c.tracker = std::string(build::default_hub_base());
  return c;
}

std::optional<PersistedConfig> parse_config(std::string_view text) {
  return read_config_fields(text, nullptr);
}

PersistedConfig read_config(const std::filesystem::path& data_dir) {
  auto text = read_small_file(data_dir / texts::kConfigFile, kConfigMaxBytes);
  if (!text) return PersistedConfig::defaults();
  return parse_config(*text).value_or(PersistedConfig::defaults());
}

std::string hub_base_of(const PersistedConfig& config) {
  if (corvane_telemetry::white_space::trim(config.tracker).empty()) {
    return std::string(build::default_hub_base());
  }
  return config.tracker;
}

std::optional<std::string> model_hub_origin(std::string_view text) {
  auto origin = corvane_telemetry::white_space::trim(text);
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (!origin.starts_with("https://") && !origin.starts_with("http://")) return std::nullopt;
  auto url = platform::http::parse_url(origin);
  // With trailing slashes gone, a target of "/" means no path was given. The search for ? and #
  // runs on the text itself, so a query or fragment is refused however the parser reports it.
  if (!url || url->target != "/" || origin.find_first_of("?#") != std::string_view::npos)
    return std::nullopt;
  // Searches and listings are not signed: in plain text only from this machine.
  if (!url->tls && !platform::http::is_loopback_host(*url)) return std::nullopt;
  return std::string(origin);
}

ModelHubSetting model_hub_setting(const std::filesystem::path& data_dir,
                                  std::string_view fallback) {
  ModelHubSetting setting;
  std::vector<std::string> candidates;
  // A blank variable counts as unset and does not reach passed_over. The raw text is kept, spaces
  // included; model_hub_origin trims it later.
  if (const char* env = std::getenv(std::string(texts::kModelHubVar).c_str());
      env != nullptr && !corvane_telemetry::white_space::trim(env).empty()) {
    candidates.emplace_back(env);
  }
  if (auto text = read_small_file(data_dir / texts::kConfigFile, kConfigMaxBytes)) {
    boost::system::error_code ec;
    // Parsed without the record's rules, so a "tracker" of 5 does not hide a good "model_hub". A
    // member that is not a string is skipped without entering passed_over.
    const auto doc = json::parse(*text, ec);
    const auto* obj = ec ? nullptr : doc.if_object();
    const auto* member = obj ? obj->if_contains(texts::kModelHubKey) : nullptr;
    if (member && member->is_string()) candidates.emplace_back(member->as_string());
  }
  // Candidates stand in order of precedence and the first valid one ends the search, so
  // passed_over holds just those refused before it.
  for (auto& c : candidates) {
    if (auto origin = model_hub_origin(c)) {
      setting.origin = std::move(*origin);
      return setting;
    }
    setting.passed_over.push_back(std::move(c));
  }
  setting.origin = std::string(fallback);
  return setting;
}

std::expected<void, CommandError> write_config(const std::filesystem::path& data_dir,
                                               const PersistedConfig& mirror) {
  const auto path = data_dir / texts::kConfigFile;
  json::object members;
  // The move comes before the write: if the rename fails, the call returns and the old file stays
  // where it is.
  if (current_members(path, members) == Existing::set_aside) {
    std::error_code ec;
    std::filesystem::rename(path, data_dir / texts::kConfigSetAside, ec);
    if (ec) {
      return std::unexpected(CommandError::make<CommandError::Kind::Passed>(
          corvane_node::io_from_errno(ec.value(), path).to_string()));
    }
  }
  // allow_cross_check is left as found, so a file created here has eight members without it, and
  // it reads back as the default, true.
  for (std::size_t i = 0; i < texts::kConfigKeys.size(); ++i) {
    if (i == kCrossCheckField) continue;
    members[texts::kConfigKeys[i]] = config_member(mirror, i);
  }
  std::string text;
  text.reserve(128);
  pj::WriteOptions options;
  options.order = pj::KeyOrder::sorted;
  options.indent = 2;
  if (auto w = pj::write(members, text, options); !w) {
    return std::unexpected(CommandError::make<CommandError::Kind::Passed>(w.error().to_string()));
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The qualified name is needed: a plain Existing here is the enum above, which has no Replace.
  if (auto w = corvane_node::files::write_file(path, bytes, 0644, corvane_node::files::Existing::Replace);
      !w) {
    return io_failure(w.error());
  }
  return {};
}

// Unlike config_shape this marks no field optional, so {"provider":"p"} gives none instead of a
// half-filled record.
std::optional<CloudKeyRecord> parse_cloud_key(std::string_view text) {
  CloudKeyRecord record;
  pj::TextReader r(text);
  pj::RecordShape shape;
  shape.type_text = texts::kCloudKeyType;
  shape.short_array_text = texts::kCloudKeyShortArray;
  shape.fields = texts::kCloudKeyKeys;
  auto seen = r.read_record(shape, [&](std::size_t field) -> pj::Result<void> {
    return store(field == 0 ? record.provider : record.api_key, r.read_string());
  });
  if (!seen || !r.finish()) return std::nullopt;
  return record;
}

std::optional<CloudKeyRecord> read_cloud_key(const std::filesystem::path& data_dir) {
  auto text = read_small_file(data_dir / texts::kCloudKeyFile, kConfigMaxBytes);
  if (!text) return std::nullopt;
  return parse_cloud_key(*text);
}

std::expected<void, CommandError> write_cloud_key(const std::filesystem::path& data_dir,
                                                  const CloudKeyRecord& record) {
  std::string text = "{\"provider\":";
  pj::append_string(text, record.provider);
  text += ",\"api_key\":";
  pj::append_string(text, record.api_key);
  text += '}';
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto w = corvane_node::files::write_file(data_dir / texts::kCloudKeyFile, bytes, 0600,
                                           corvane_node::files::Existing::Replace);
  // The key must not outlive the call in a buffer nobody owns.
  std::fill(text.begin(), text.end(), '\0');
  if (!w) return io_failure(w.error());
  return {};
}

void delete_cloud_key(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / texts::kCloudKeyFile, ec);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any bytes arrive; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // Checked before the append, so `out` never passes the limit: with 1048576, a file of that
    // length is accepted and one more byte gives none. Testing n < 0 first keeps -1 out of the
    // cast.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corvane_desktop::common
