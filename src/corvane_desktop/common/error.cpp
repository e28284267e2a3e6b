#include "corvane_desktop/common/error.hpp"

#include <fmt/core.h>

#include "corvane_desktop/common/texts.hpp"
#include "platform/json/quote.hpp"

namespace corvane_desktop::common {

CommandError CommandError::invalid_args(std::string key, std::string command, std::string detail) {
  return {Kind::InvalidArgs, std::move(key), std::move(command), std::move(detail)};
}
CommandError CommandError::state_missing(std::string command) {
  return {Kind::StateMissing, std::move(command)};
}
CommandError CommandError::refused(Kind kind) { return {kind}; }
CommandError CommandError::unknown_preset(std::string word) {
  return {Kind::UnknownPreset, std::move(word)};
}
CommandError CommandError::not_tracker_url(std::string url) {
  return {Kind::NotTrackerUrl, std::move(url)};
}
CommandError CommandError::passed(std::string text) { return {Kind::Passed, std::move(text)}; }

std::string CommandError::to_string() const {
  using fmt::runtime;
  switch (kind_) {
    case Kind::InvalidArgs:
      return fmt::format(runtime(texts::kInvalidArgs), a_, b_, c_);
    case Kind::StateMissing:
      return fmt::format(runtime(texts::kInvalidArgs), texts::kStateKey, a_,
                         fmt::format(runtime(texts::kStateMissing), a_));
    case Kind::TrackerWhileHosting:
      return std::string(texts::kTrackerWhileHosting);
    case Kind::TrackerForm:
      return std::string(texts::kTrackerForm);
    case Kind::TrackerPlainHttp:
      return std::string(texts::kTrackerPlainHttp);
    case Kind::PairingWhileHosting:
      return std::string(texts::kPairingWhileHosting);
    case Kind::UnknownPreset:
      return fmt::format(runtime(texts::kUnknownPreset), platform::json::debug_quote(a_));
    case Kind::CarriageWhileHosting:
      return std::string(texts::kCarriageWhileHosting);
    case Kind::Provider:
      return std::string(texts::kProvider);
    case Kind::KeyLength:
      return std::string(texts::kKeyLength);
    case Kind::NotTrackerUrl:
      return fmt::format(runtime(texts::kNotTrackerUrl), a_);
    case Kind::Passed:
      return a_;
  }
  return a_;
}

}  // namespace corvane_desktop::common
