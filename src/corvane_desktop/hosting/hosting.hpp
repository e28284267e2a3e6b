#pragma once
// Why a hosting start did not turn hosting on, and the two records that make hosting come back
// at the next launch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_desktop/hosting/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::hosting {

// Why a hosting start did not turn hosting on (the display text goes to the page unchanged), or
// why the cloud side-serving beside it did not start (the text is logged).
struct HostingErrorSpec {
  enum class Kind : std::uint8_t {
    NoConsent,
    EngineMissing,  // the expected engine program path
    Catalog,        // the profile resolution's text
    CloudKey,       // the profile's provider word
    Artifact,       // the artifact error's text
    Passed,         // a service's own text: store, node start, identity, hub client, file system
    NotCloudProfile,
    NoCloudKey,
    CloudClient,  // the cloud executor's text
    SideListener,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NoConsent, texts::kNoConsent},
      {Kind::EngineMissing, texts::kEngineMissing},
      {Kind::Catalog, texts::kCatalog},
      {Kind::CloudKey, texts::kCloudKey},
      {Kind::Artifact, texts::kArtifact},
      {Kind::Passed, texts::kPassed},
      {Kind::NotCloudProfile, texts::kNotCloudProfile},
      {Kind::NoCloudKey, texts::kNoCloudKey},
      {Kind::CloudClient, texts::kCloudClient},
      {Kind::SideListener, texts::kSideListener},
  };
  static constexpr Kind detail_kinds[] = {Kind::EngineMissing, Kind::Catalog, Kind::CloudKey,
                                          Kind::Artifact,      Kind::Passed,  Kind::CloudClient};
};
using HostingError = platform::error::Error<HostingErrorSpec>;

// ---- autostart records

// Records (true) or deletes (false) the store's autostart flag of this installation. Every
// failure is ignored: the marker file still carries the decision.
void hosting_autostart_db_set(const std::filesystem::path& data_dir, bool on);
// Whether the store holds the autostart flag; none when the store or the identity cannot be read.
std::optional<bool> hosting_autostart_db_get(const std::filesystem::path& data_dir);
// The marker file "hosting.autostart": only a regular file counts.
bool hosting_autostart_marker_present(const std::filesystem::path& data_dir);
// The error is the file system's own text.
std::expected<void, HostingError> hosting_autostart_marker_write(
    const std::filesystem::path& data_dir);
void hosting_autostart_marker_remove(const std::filesystem::path& data_dir);

}  // namespace corvane_desktop::hosting
