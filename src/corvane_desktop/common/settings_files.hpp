#pragma once
// The two settings files of the data directory: config.json (the user's settings, read once at
// start-up, rewritten by read-merge-write) and cloud_key.json (the cloud provider key, 0600).
// Every rewrite goes to a temporary sibling that is flushed and renamed into place.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/common/error.hpp"
#include "corvane_desktop/common/preset.hpp"

namespace corvane_desktop::common {

// The record of config.json, members in declared order.
struct PersistedConfig {
  std::string tracker;
  std::optional<std::string> profile_id;
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
  bool allow_cross_check = true;
  preset::ExecutionPreset execution_preset = preset::ExecutionPreset::fast;
  bool composed_unlock = false;
  bool assistant_acknowledged = false;
  bool assistant_enabled = true;

  static PersistedConfig defaults();  // tracker: the compiled-in hub base address
  friend bool operator==(const PersistedConfig&, const PersistedConfig&) = default;
};

// config.json is read only up to this size; a larger file is treated as invalid.
inline constexpr std::size_t kConfigMaxBytes = 1 << 20;

// The record a config.json text holds; none when any member breaks the reading rules (the whole
// file then counts as the defaults).
std::optional<PersistedConfig> parse_config(std::string_view text);
// config.json of `data_dir`; the defaults when it is missing, unreadable or invalid.
PersistedConfig read_config(const std::filesystem::path& data_dir);
// The hub base address a record gives: its tracker unless blank, else the compiled-in default.
std::string hub_base_of(const PersistedConfig& config);

// The model hub's origin for this run, chosen at start-up: the environment's CVP_MODEL_HUB when
// it is set and not blank, else config.json's "model_hub" member (a string; read on its own, so
// a bad value never turns the other settings into the defaults), else `fallback`. A chosen value
// that is not an http(s) origin without a path, or plain http to another machine, is passed over
// for the next place; its text is kept for the log.
struct ModelHubSetting {
  std::string origin;
  std::vector<std::string> passed_over;
};
ModelHubSetting model_hub_setting(const std::filesystem::path& data_dir, std::string_view fallback);
// `text` as a model hub origin (trimmed, trailing slashes dropped); none when it is not one.
std::optional<std::string> model_hub_origin(std::string_view text);

// Rewrites config.json from `mirror`: the eight members the program owns come from it, every
// other member (allow_cross_check among them) keeps what the file holds. A file whose content
// cannot be merged (not JSON, not an object, oversized, unreadable) is first moved aside to
// config.json.invalid, so nothing the user wrote is lost. The file system's error text on failure.
std::expected<void, CommandError> write_config(const std::filesystem::path& data_dir,
                                               const PersistedConfig& mirror);

// The record of cloud_key.json.
struct CloudKeyRecord {
  std::string provider;
  std::string api_key;
  friend bool operator==(const CloudKeyRecord&, const CloudKeyRecord&) = default;
};

std::optional<CloudKeyRecord> parse_cloud_key(std::string_view text);
// Read afresh on every call; none when the file is missing, unreadable or invalid.
std::optional<CloudKeyRecord> read_cloud_key(const std::filesystem::path& data_dir);
// Replaces cloud_key.json with the compact record, mode 0600 from creation.
std::expected<void, CommandError> write_cloud_key(const std::filesystem::path& data_dir,
                                                  const CloudKeyRecord& record);
void delete_cloud_key(const std::filesystem::path& data_dir);

// A whole small file as text; none when it cannot be read or is longer than `max_bytes`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corvane_desktop::common
