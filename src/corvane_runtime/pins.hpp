// The pin document of the engine bundle and the check of a bundle directory against it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format/to_string.hpp"
#include "platform/json/error.hpp"

namespace corvane_runtime::pins {

// Why a bundle failed its check against the pin document.
class PinError {
 public:
  enum class Kind : std::uint8_t {
    DocumentInvalid,   // the reader's text
    NoPlatform,        // platform key
    NoVariant,         // variant, platform key
    NoParent,          // -
    DirectoryMissing,  // the directory
    FileUnreadable,    // file name, the system's text
    FileMismatch,      // file name, sha256 found, sha256 pinned
  };

  static PinError document_invalid(std::string detail) {
    return {Kind::DocumentInvalid, std::move(detail)};
  }
  static PinError no_platform(std::string key) { return {Kind::NoPlatform, std::move(key)}; }
  static PinError no_variant(std::string variant, std::string key) {
    return {Kind::NoVariant, std::move(variant), std::move(key)};
  }
  static PinError no_parent() { return {Kind::NoParent}; }
  static PinError directory_missing(std::string dir) {
    return {Kind::DirectoryMissing, std::move(dir)};
  }
  static PinError file_unreadable(std::string name, std::string detail) {
    return {Kind::FileUnreadable, std::move(name), std::move(detail)};
  }
  static PinError file_mismatch(std::string name, std::string got, std::string pinned) {
    return {Kind::FileMismatch, std::move(name), std::move(got), std::move(pinned)};
  }

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  friend bool operator==(const PinError&, const PinError&) = default;

 private:
  PinError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Kind kind_;
  std::string a_, b_, c_;
};

struct VariantPins {
  std::string archive_url;
  std::string archive_sha256;
  std::vector<std::string> bundle;
  std::map<std::string, std::string> files;
};

struct PlatformPins {
  std::string binary;
  std::string archive_url;
  std::string archive_sha256;
  std::vector<std::string> bundle;
  std::map<std::string, std::string> files;
  std::map<std::string, VariantPins> variants;
};

struct RuntimePins {
  std::string tag;
  std::string canonical_build_hash;
  std::map<std::string, PlatformPins> platforms;
};

// The platform entry this build verifies.
inline constexpr std::string_view kPlatformKey = "linux-x64";

// Reads a pin document; the error's text ends with the line and column of the fault.
std::expected<RuntimePins, platform::json::Error> read_runtime_pins(std::string_view document);

struct PinnedEngine {
  std::string tag;
  std::string build_hash;
};

// Verifies the bundle in the directory of `exe` against the embedded pin document; `variant`
// absent selects the platform's own file set. The error's text is what follows "engine pin
// verification failed: ". Blocks on file reads and hashing.
std::expected<PinnedEngine, PinError> verify_bundle(const std::filesystem::path& exe,
                                                       const std::optional<std::string>& variant);

// The same check against a given document and platform key.
std::expected<PinnedEngine, PinError> verify_bundle_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant);

}  // namespace corvane_runtime::pins
