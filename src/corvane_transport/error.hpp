// The peer transport's errors: an i/o error with its kind, and the error of the whole transport.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane_transport/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_transport::error {

// An i/o error: its kind and what its display text embeds. InvalidData and Other show their
// detail (an invalid-data error in a context shows "{context}: {detail}", see
// `invalid_data_in`); Other is a lower layer's failure, in its own words.
struct IoErrorSpec {
  enum class Kind : std::uint8_t { InvalidData, WriteZero, Other };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidData, texts::kDetail},
      {Kind::WriteZero, texts::kWriteZero},
      {Kind::Other, texts::kDetail},
  };
  static constexpr Kind detail_kinds[] = {Kind::InvalidData, Kind::Other};
};
using IoError = platform::error::Error<IoErrorSpec>;

// Invalid data "{context}: {detail}"; the detail is kept.
IoError invalid_data_in(std::string_view context, std::string_view detail);

// The error of the whole peer transport. Io keeps its i/o error as the cause; the detail of
// Handshake is its text.
struct TransportErrorSpec {
  enum class Kind : std::uint8_t {
    Io,
    Timeout,
    FrameTooLarge,
    Handshake,
    NonLoopbackBind,
    SessionClosed
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Io, texts::kIo},
      {Kind::Timeout, texts::kTimeout},
      {Kind::FrameTooLarge, texts::kFrameTooLarge},
      {Kind::Handshake, texts::kHandshake},
      {Kind::NonLoopbackBind, texts::kNonLoopbackBind},
      {Kind::SessionClosed, texts::kSessionClosed},
  };
  static constexpr Kind detail_kinds[] = {Kind::Handshake};
  using Causes = platform::error::Causes<IoError>;
};
using TransportError = platform::error::Error<TransportErrorSpec>;

// A transport error around an invalid-data i/o error "{context}: {detail}".
TransportError invalid_data(std::string_view context, std::string_view detail);

}  // namespace corvane_transport::error
