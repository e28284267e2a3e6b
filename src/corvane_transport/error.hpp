// The peer transport's errors: an i/o error with its kind, and the error of the whole transport.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "platform/format/to_string.hpp"

namespace corvane_transport::error {

// An i/o error: its kind and its own display text.
struct IoError {
  enum class Kind { InvalidData, WriteZero, Other };
  Kind kind = Kind::Other;
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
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
  const IoError& io_error() const { return io_; }
  // The text of a Handshake case.
  const std::string& handshake_text() const { return text_; }

  std::string to_string() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind k, std::string text = {}, IoError io = {})
      : kind_(k), text_(std::move(text)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  IoError io_;
};

// An invalid-data i/o error whose text is "{context}: {detail}".
TransportError invalid_data(std::string_view context, std::string_view detail);

}  // namespace corvane_transport::error
