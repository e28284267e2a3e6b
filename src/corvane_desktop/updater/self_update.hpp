#pragma once
// The shell's self-update plug-in: reads the update manifest from the configured endpoint,
// compares versions, downloads the offered package beside the program file while hashing it,
// checks its minisign signature against the configured key before handing it out, installs it
// by renaming it over the program file, and restarts into the new program.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/updater/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::updater::self_update {

// Why the self-update plug-in failed; the detail is the lower text the kinds that take one show.
struct PluginErrorSpec {
  enum class Kind : std::uint8_t {
    NotRegistered,
    NoKey,
    BadKey,          // detail
    BadEndpoint,     // detail
    Request,         // the HTTP layer's text
    Status,          // the endpoint's non-success status
    Manifest,        // detail
    NoUrl,
    NoSignature,
    PackageStatus,   // the package server's status
    PackageIo,       // detail
    Signature,       // detail
    Install,         // detail
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NotRegistered, texts::kSuNotRegistered},
      {Kind::NoKey, texts::kSuNoKey},
      {Kind::BadKey, texts::kSuBadKey},
      {Kind::BadEndpoint, texts::kSuBadEndpoint},
      {Kind::Request, texts::kSuRequest},
      {Kind::Status, texts::kSuStatus},
      {Kind::Manifest, texts::kSuManifest},
      {Kind::NoUrl, texts::kSuNoUrl},
      {Kind::NoSignature, texts::kSuNoSignature},
      {Kind::PackageStatus, texts::kSuPackageStatus},
      {Kind::PackageIo, texts::kSuPackageIo},
      {Kind::Signature, texts::kSuSignature},
      {Kind::Install, texts::kSuInstall},
  };
  static constexpr Kind detail_kinds[] = {Kind::BadKey,    Kind::BadEndpoint,   Kind::Request,
                                          Kind::Manifest,  Kind::PackageStatus, Kind::PackageIo,
                                          Kind::Signature, Kind::Install};
};
using PluginError = platform::error::Error<PluginErrorSpec>;

// After each received piece: its length and the size the server announced, if any.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> announced)>;

struct PluginConfig {
  std::vector<std::string> endpoints;  // URL templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // base64 of the minisign public-key file; empty: none
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path program;  // the file to replace; empty: this process's executable
  // How the application restarts into the new program; empty: the shell re-executes it.
  std::function<void(const std::filesystem::path& program)> restart;
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(20)};
};

struct Context;

// A downloaded package whose signature was checked, held as a file beside the program. It is
// removed when dropped unless it was installed.
class Package {
 public:
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class Update;
  Package(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

class Update {
 public:
  const std::string& version() const { return version_; }
  const std::string& url() const { return url_; }

  // Fetches the package, calling `on_chunk` after each piece, and checks its signature before it
  // returns. Dropping the operation abandons the download and removes what was stored.
  boost::asio::awaitable<std::expected<Package, PluginError>> download(ChunkFn on_chunk) const;
  // Puts the package in place of the program file.
  boost::asio::awaitable<std::expected<void, PluginError>> install(Package package) const;

 private:
  friend class Updater;
  Update(std::shared_ptr<const Context> context, std::string version, std::string url,
         std::string signature)
      : context_(std::move(context)), version_(std::move(version)), url_(std::move(url)),
        signature_(std::move(signature)) {}
  std::shared_ptr<const Context> context_;
  std::string version_, url_, signature_;
};

class Updater {
 public:
  // No value: no newer version is offered.
  boost::asio::awaitable<std::expected<std::optional<Update>, PluginError>> check() const;

 private:
  friend class Plugin;
  explicit Updater(std::shared_ptr<const Context> context) : context_(std::move(context)) {}
  std::shared_ptr<const Context> context_;
};

// Registered with the application at start-up (managed state).
class Plugin {
 public:
  // An empty program path is resolved here, at start-up: once the file has been replaced, this
  // process's own image no longer has a name in the file system.
  explicit Plugin(PluginConfig config);
  const PluginConfig& config() const { return config_; }
  std::expected<Updater, PluginError> updater() const;
  // Starts the installed program in place of this process: through the configured restart hook,
  // else through `exec_program` (the application's own re-execution). Returns only when the
  // hook used returns.
  void restart(const std::function<void(const std::filesystem::path& program)>& exec_program) const;

 private:
  PluginConfig config_;
};

// The plug-in as this build configures it: the hub's manifest endpoint and the build's key.
PluginConfig default_config(std::string current_version);

// The update endpoint of the default hub: its address and the manifest template.
std::string updater_endpoint();

// The endpoint template with its three placeholders filled in.
std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version);

}  // namespace corvane_desktop::updater::self_update
