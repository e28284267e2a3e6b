#pragma once
// Why the shell could not start or could not hand a URL to the desktop.

#include <cstdint>

#include "platform/error/error.hpp"
#include "platform/shell/texts.hpp"

namespace platform::shell {

struct ShellErrorSpec {
  enum class Kind : std::uint8_t {
    BadApplicationId,  // the identifier
    NoWindows,         // -
    NoPage,            // window label, page
    NoDisplay,         // the DISPLAY value
    OpenFailed,        // the desktop's own text, or kOpenFailed when it gave none
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::BadApplicationId, texts::kBadApplicationId},
      {Kind::NoWindows, texts::kNoWindows},
      {Kind::NoPage, texts::kNoPage},
      {Kind::NoDisplay, texts::kNoDisplay},
      {Kind::OpenFailed, texts::kOpenFailedBecause},
  };
};
using ShellError = platform::error::Error<ShellErrorSpec>;

}  // namespace platform::shell
