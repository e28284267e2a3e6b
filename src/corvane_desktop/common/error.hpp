#pragma once
// A page command's error (its display text is what the page shows); a command body answers a
// CommandResult.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane_desktop/common/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::common {

struct CommandErrorSpec {
  enum class Kind : std::uint8_t {
    InvalidArgs,   // key, command, detail
    StateMissing,  // command
    TrackerWhileHosting,
    TrackerForm,
    TrackerPlainHttp,
    PairingWhileHosting,
    UnknownPreset,  // the word as given, quoted
    CarriageWhileHosting,
    Provider,
    KeyLength,
    NotTrackerUrl,  // the trimmed URL
    Passed,         // a service's own text, passed on unchanged (file system, store, ...)
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidArgs, texts::kInvalidArgs},
      {Kind::StateMissing, texts::kStateMissing},
      {Kind::TrackerWhileHosting, texts::kTrackerWhileHosting},
      {Kind::TrackerForm, texts::kTrackerForm},
      {Kind::TrackerPlainHttp, texts::kTrackerPlainHttp},
      {Kind::PairingWhileHosting, texts::kPairingWhileHosting},
      {Kind::UnknownPreset, texts::kUnknownPreset},
      {Kind::CarriageWhileHosting, texts::kCarriageWhileHosting},
      {Kind::Provider, texts::kProvider},
      {Kind::KeyLength, texts::kKeyLength},
      {Kind::NotTrackerUrl, texts::kNotTrackerUrl},
      {Kind::Passed, texts::kPassed},
  };
};
using CommandError = platform::error::Error<CommandErrorSpec>;

// A success value (JSON null for "nothing") or the error text the page shows.
using CommandResult = std::expected<boost::json::value, CommandError>;

}  // namespace corvane_desktop::common
