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

#include "corvane_runtime/texts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/error.hpp"

namespace corvane_runtime::pins {

// Why a bundle failed its check against the pin document.
struct PinErrorSpec {
  enum class Kind : std::uint8_t {
    DocumentInvalid,   // the reader's text
    NoPlatform,        // platform key
    NoVariant,         // variant, platform key
    NoParent,          // -
    DirectoryMissing,  // the directory
    FileUnreadable,    // file name, the system's text
    FileMismatch,      // file name, sha256 found, sha256 pinned
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::DocumentInvalid, texts::kPinsInvalid},
      {Kind::NoPlatform, texts::kPinsNoPlatform},
      {Kind::NoVariant, texts::kPinsNoVariant},
      {Kind::NoParent, texts::kPinsNoParent},
      {Kind::DirectoryMissing, texts::kPinsDirectoryMissing},
      {Kind::FileUnreadable, texts::kPinsFileUnreadable},
      {Kind::FileMismatch, texts::kPinsFileMismatch},
  };
};
using PinError = platform::error::Error<PinErrorSpec>;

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
