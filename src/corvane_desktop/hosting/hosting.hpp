#pragma once
// Why a hosting start did not turn hosting on, and the two records that make hosting come back
// at the next launch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane_desktop::hosting {

// Why a hosting start did not turn hosting on (the display text goes to the page unchanged), or
// why the cloud side-serving beside it did not start (the text is logged).
class HostingError {
 public:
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

  static HostingError no_consent() { return {Kind::NoConsent, {}}; }
  static HostingError refused(Kind kind) { return {kind, {}}; }  // the kinds without payload
  static HostingError engine_missing(std::string path) { return {Kind::EngineMissing, std::move(path)}; }
  static HostingError catalog(std::string text) { return {Kind::Catalog, std::move(text)}; }
  static HostingError cloud_key(std::string provider) { return {Kind::CloudKey, std::move(provider)}; }
  static HostingError artifact(std::string text) { return {Kind::Artifact, std::move(text)}; }
  static HostingError passed(std::string text) { return {Kind::Passed, std::move(text)}; }
  static HostingError cloud_client(std::string text) {
    return {Kind::CloudClient, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;
  friend bool operator==(const HostingError&, const HostingError&) = default;

 private:
  HostingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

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
