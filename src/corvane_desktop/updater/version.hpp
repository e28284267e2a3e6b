#pragma once
// Semantic versions: the program's own, the update manifest's, and how two compare.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane_desktop/updater/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::updater {

// A version text that is no semantic version; the payload is the text as given.
struct VersionErrorSpec {
  enum class Kind : std::uint8_t { EmptyBuild, EmptyPreRelease, NotSemantic };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::EmptyBuild, texts::kVersionEmptyBuild},
      {Kind::EmptyPreRelease, texts::kVersionEmptyPreRelease},
      {Kind::NotSemantic, texts::kVersionNotSemantic},
  };
  static constexpr Kind detail_kinds[] = {Kind::EmptyBuild, Kind::EmptyPreRelease,
                                          Kind::NotSemantic};
};
using VersionError = platform::error::Error<VersionErrorSpec>;

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::expected<SemanticVersion, VersionError> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive as `a` comes before, level with or
// after `b`. Build metadata does not count.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corvane_desktop::updater
