#include "corvane_transport/error.hpp"

#include "corvane_transport/texts.hpp"

namespace corvane_transport::error {

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format(fmt::runtime(texts::kIo), io_.text);
    case Kind::Timeout:
      return std::string(texts::kTimeout);
    case Kind::FrameTooLarge:
      return std::string(texts::kFrameTooLarge);
    case Kind::Handshake:
      return fmt::format(fmt::runtime(texts::kHandshake), text_);
    case Kind::NonLoopbackBind:
      return std::string(texts::kNonLoopbackBind);
    case Kind::SessionClosed:
      return std::string(texts::kSessionClosed);
  }
  return {};
}

TransportError invalid_data(std::string_view context, std::string_view detail) {
  return TransportError::io(
      IoError{IoError::Kind::InvalidData, fmt::format("{}: {}", context, detail)});
}

}  // namespace corvane_transport::error
