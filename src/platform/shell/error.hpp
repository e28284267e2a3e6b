#pragma once
// Why the shell could not start or could not hand a URL to the desktop: a kind and its payload.

#include <cstdint>
#include <string>

#include "platform/format/to_string.hpp"

namespace platform::shell {

class ShellError {
 public:
  enum class Kind : std::uint8_t {
    BadApplicationId,  // the identifier
    NoWindows,         // -
    NoPage,            // window label, page
    NoDisplay,         // the DISPLAY value
    OpenFailed,        // the desktop's own text, or none
  };

  static ShellError bad_application_id(std::string id) {
    return {Kind::BadApplicationId, std::move(id)};
  }
  static ShellError no_windows() { return {Kind::NoWindows}; }
  static ShellError no_page(std::string label, std::string page) {
    return {Kind::NoPage, std::move(label), std::move(page)};
  }
  static ShellError no_display(std::string display) {
    return {Kind::NoDisplay, std::move(display)};
  }
  static ShellError open_failed(std::string detail) {
    return {Kind::OpenFailed, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  friend bool operator==(const ShellError&, const ShellError&) = default;

 private:
  ShellError(Kind kind, std::string a = {}, std::string b = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_, b_;
};

}  // namespace platform::shell
