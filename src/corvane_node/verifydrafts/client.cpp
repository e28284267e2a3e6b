#include "corvane_node/verifydrafts/client.hpp"

#include "corvane_node/verifydrafts/client_impl.hpp"

namespace corvane_node::verifydrafts {

std::string ClientOpenError::to_string() const {
  switch (kind_) {
    case Kind::OfferRejected:
      return fmt::format(fmt::runtime(texts::kOpenRejected), neg::wire_word(*reason_));
    case Kind::CannotBatchVerify:
      return std::string(texts::kOpenCannotBatch);
    case Kind::InvalidAccept:
      return fmt::format(fmt::runtime(texts::kOpenInvalidAccept), text_);
    case Kind::ProtocolViolation:
      return fmt::format(fmt::runtime(texts::kOpenViolation), text_);
    case Kind::Misconfigured:
      return fmt::format(fmt::runtime(texts::kOpenMisconfigured), text_);
    case Kind::Transport:
      return fmt::format(fmt::runtime(texts::kOpenTransport), text_);
  }
  return {};
}

std::string RoundError::to_string() const {
  const auto text = texts::kRoundErrors[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Violation:
    case Kind::PoisoningViolation:
      return fmt::format(fmt::runtime(text), violation ? violation->to_string() : std::string());
    case Kind::Failed:
      return fmt::format(fmt::runtime(text), step_);
    case Kind::WindowOutOfRange:
      return fmt::format(fmt::runtime(text), window_len, window_max);
    default:
      return std::string(text);
  }
}

template class VerifyDraftsClient<QuicVerifyWire>;

}  // namespace corvane_node::verifydrafts
