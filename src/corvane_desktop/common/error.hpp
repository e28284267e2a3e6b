#pragma once
// A page command's error (its display text is what the page shows); a command body answers a
// CommandResult.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>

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

}  // namespace corvane_desktop::common
