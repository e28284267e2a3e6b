#pragma once
// Semantic versions: the program's own, the update manifest's, and how two compare.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane_desktop::updater {

// A version text that is no semantic version; the payload is the text as given.
class VersionError {
 public:
  enum class Kind : std::uint8_t { EmptyBuild, EmptyPreRelease, NotSemantic };

  static VersionError of(Kind kind, std::string_view text) { return {kind, std::string(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string to_string() const;
  friend bool operator==(const VersionError&, const VersionError&) = default;

 private:
  VersionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::expected<SemanticVersion, VersionError> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive as `a` comes before, level with or
// after `b`. Build metadata does not count.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corvane_desktop::updater
