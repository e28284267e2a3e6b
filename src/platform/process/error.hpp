// The one error type of the process layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/format/to_string.hpp"

namespace platform::process {

class ProcessError {
 public:
  enum class Kind : std::uint8_t {
    Spawn,     // the child could not be started; the detail is the failed step's reason
    Io,        // a pipe, the null device or a pipe read or write failed
    Wait,      // the exit status could not be collected
    TimedOut,  // the deadline passed first
  };

  static ProcessError spawn(std::string detail) { return {Kind::Spawn, std::move(detail)}; }
  static ProcessError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ProcessError wait(std::string detail) { return {Kind::Wait, std::move(detail)}; }
  static ProcessError timed_out() { return {Kind::TimedOut, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The reason alone, as the system states it ("No such file or directory").
  const std::string& detail() const noexcept { return detail_; }

  std::string to_string() const;
  friend bool operator==(const ProcessError&, const ProcessError&) = default;

 private:
  ProcessError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace platform::process
