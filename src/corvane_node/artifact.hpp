#pragma once
// Model artifacts: where a local profile's model file lives under the data directory, how it is
// downloaded from the model hub, and when it counts as present (whole-file SHA-256 and the GGUF
// identity hashes both equal the manifest's; the store then records it).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane_node/texts.hpp"
#include "corvane_store/store.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/error/error.hpp"

namespace platform::http {
class Client;
}

namespace corvane_node::artifact {

// The digest a download was pinned to, and the one it had.
struct DigestMismatch {
  std::string expected;
  std::string got;
  friend bool operator==(const DigestMismatch&, const DigestMismatch&) = default;
};

// The detail is the message of Network, GgufIdentity, Io and UnsupportedManifest; Http shows the
// status and the body; Sha256Mismatch keeps both digests as its cause.
struct ArtifactErrorSpec {
  enum class Kind : std::uint8_t {
    Network,
    Http,
    Sha256Mismatch,
    GgufIdentity,
    Io,
    UnsupportedManifest
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Network, texts::kArtifactNetwork},
      {Kind::Http, texts::kArtifactHttp},
      {Kind::Sha256Mismatch, texts::kArtifactSha256Mismatch},
      {Kind::GgufIdentity, texts::kArtifactGgufIdentity},
      {Kind::Io, texts::kArtifactIo},
      {Kind::UnsupportedManifest, texts::kArtifactUnsupported},
  };
  static constexpr Kind detail_kinds[] = {Kind::Network, Kind::GgufIdentity, Kind::Io,
                                          Kind::UnsupportedManifest};
  using Causes = platform::error::Causes<DigestMismatch>;
};
using ArtifactError = platform::error::Error<ArtifactErrorSpec>;

ArtifactError sha256_mismatch(std::string expected, std::string got);

// The store and the caller-owned lock it is reached through.
struct LockedStore {
  explicit LockedStore(corvane_store::Store s) : store(std::move(s)) {}
  std::mutex mutex;
  corvane_store::Store store;
};

// (bytes written so far, declared total)
using Progress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

struct ArtifactOptions {
  // Scheme and host of the model hub, no trailing "/".
  std::string hub_base_url;
  // Bound on waiting for the response head, and on any stretch of the body without new bytes.
  // A large download that keeps arriving is not cut off.
  std::chrono::milliseconds no_progress_limit{600'000};
  // The most bytes a body without an announced length may bring; a longer one is refused.
  std::uint64_t max_unannounced_bytes = std::uint64_t{256} << 30;
};

// The model hub address this build uses.
std::string default_hub_base_url();

using corvane_types::manifest::ArtifactHash;
using corvane_types::manifest::ModelProfileManifest;

// Hub address of the manifest's first artifact: base/repo/resolve/revision/path, unescaped.
std::string artifact_url(const ModelProfileManifest& manifest, std::string_view hub_base_url);
std::string artifact_url(const ModelProfileManifest& manifest);
// The last path component of the single artifact entry.
std::expected<std::string, ArtifactError> artifact_file_name(
    const std::vector<ArtifactHash>& artifacts);
// Every character outside A-Z a-z 0-9 "-" "." "_" becomes one "_".
std::string sanitize_file_name(std::string_view name);
// Lowercase hex SHA-256 of the whole file, read in 64 KiB pieces. Blocks.
std::expected<std::string, std::error_code> file_sha256(const std::filesystem::path& path);

class ArtifactManager {
 public:
  explicit ArtifactManager(std::filesystem::path data_dir);
  ArtifactManager(std::filesystem::path data_dir, ArtifactOptions options);
  ~ArtifactManager();
  ArtifactManager(ArtifactManager&&) noexcept;

  // Pure: touches no file.
  std::expected<std::filesystem::path, ArtifactError> artifact_path(
      const ModelProfileManifest& manifest) const;

  // The path of a verified, recorded file: an existing file is checked in place, anything else
  // is downloaded. Calls for the same profile directory run one after the other, in this
  // process, whichever manager makes them.
  boost::asio::awaitable<std::expected<std::filesystem::path, ArtifactError>> ensure_artifact(
      const ModelProfileManifest& manifest, LockedStore& store, Progress progress);

  // GGUF identity check of `path` against the manifest, then the store row.
  boost::asio::awaitable<std::expected<void, ArtifactError>> finish_verification(
      const ModelProfileManifest& manifest, const std::filesystem::path& path,
      LockedStore& store) const;

 private:
  boost::asio::awaitable<std::expected<std::filesystem::path, ArtifactError>> ensure_locked(
      const ModelProfileManifest& manifest, std::filesystem::path path, LockedStore& store,
      Progress progress);

  std::filesystem::path data_dir_;
  ArtifactOptions options_;
  std::unique_ptr<platform::http::Client> client_;
};

}  // namespace corvane_node::artifact
