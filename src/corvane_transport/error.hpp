// The peer transport's errors: an i/o error with its kind, and the error of the whole transport.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/format/to_string.hpp"

namespace corvane_transport::error {

// An i/o error: its kind and what its display text embeds.
class IoError {
 public:
  enum class Kind : std::uint8_t { InvalidData, WriteZero, Other };

  // "{context}: {detail}".
  static IoError invalid_data(std::string_view context, std::string_view detail) {
    return IoError(Kind::InvalidData, std::string(context), std::string(detail));
  }
  // Invalid data whose detail says it all.
  static IoError invalid_data(std::string detail) {
    return IoError(Kind::InvalidData, std::nullopt, std::move(detail));
  }
  static IoError write_zero() { return IoError(Kind::WriteZero, std::nullopt, {}); }
  // A lower layer's failure, in its own words.
  static IoError other(std::string detail) {
    return IoError(Kind::Other, std::nullopt, std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  std::string to_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::optional<std::string> context, std::string detail)
      : kind_(kind), context_(std::move(context)), detail_(std::move(detail)) {}
  Kind kind_;
  std::optional<std::string> context_;
  std::string detail_;
};

// The error of the whole peer transport.
class TransportError {
 public:
  enum class Kind { Io, Timeout, FrameTooLarge, Handshake, NonLoopbackBind, SessionClosed };

  static TransportError io(IoError e) { return TransportError(Kind::Io, {}, std::move(e)); }
  static TransportError timeout() { return TransportError(Kind::Timeout); }
  static TransportError frame_too_large() { return TransportError(Kind::FrameTooLarge); }
  static TransportError handshake(std::string text) {
    return TransportError(Kind::Handshake, std::move(text));
  }
  static TransportError non_loopback_bind() { return TransportError(Kind::NonLoopbackBind); }
  static TransportError session_closed() { return TransportError(Kind::SessionClosed); }

  Kind kind() const { return kind_; }
  // The i/o error of an Io case.
  const IoError& io_error() const { return *io_; }
  // The text of a Handshake case.
  const std::string& handshake_text() const { return text_; }

  std::string to_string() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind k, std::string text = {}, std::optional<IoError> io = {})
      : kind_(k), text_(std::move(text)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

// A transport error around an invalid-data i/o error "{context}: {detail}".
TransportError invalid_data(std::string_view context, std::string_view detail);

}  // namespace corvane_transport::error
