#include "corvane_transport/error.hpp"

#include "corvane_transport/texts.hpp"

namespace corvane_transport::error {

std::string IoError::to_string() const {
  switch (kind_) {
    case Kind::InvalidData:
      if (context_) return fmt::format(texts::kInContext, *context_, detail_);
      return detail_;
    case Kind::WriteZero:
      return std::string(texts::kWriteZero);
    case Kind::Other:
      break;
  }
  return detail_;
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format(fmt::runtime(texts::kIo), *io_);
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
  return TransportError::io(IoError::invalid_data(context, detail));
}

}  // namespace corvane_transport::error
