#pragma once
// The desktop program's errors: a page command's (its display text is what the page shows) and a
// version text's. A command body answers a CommandResult.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane_desktop::common {

class CommandError {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgs,           // key, command, detail
    StateMissing,          // command
    TrackerWhileHosting,
    TrackerForm,
    TrackerPlainHttp,
    PairingWhileHosting,
    UnknownPreset,         // the word as given
    CarriageWhileHosting,
    Provider,
    KeyLength,
    NotTrackerUrl,         // the trimmed URL
    Passed,                // a service's own text, passed on unchanged (file system, store, ...)
  };

  static CommandError invalid_args(std::string key, std::string command, std::string detail);
  static CommandError state_missing(std::string command);
  static CommandError refused(Kind kind);  // the kinds without payload
  static CommandError unknown_preset(std::string word);
  static CommandError not_tracker_url(std::string url);
  static CommandError passed(std::string text);

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Kind kind_;
  std::string a_, b_, c_;
};

// A success value (JSON null for "nothing") or the error text the page shows.
using CommandResult = std::expected<boost::json::value, CommandError>;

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

}  // namespace corvane_desktop::common
