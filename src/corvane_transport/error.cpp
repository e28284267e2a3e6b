/*
 * Builds invalid-data errors in two layers: the i/o error gets the joined text first and then the
 * bare detail, and the transport error wraps it as its cause.
 */
#include "corvane_transport/error.hpp"

#include <fmt/core.h>

#include <string>

namespace corvane_transport::error {

IoError invalid_data_in(std::string_view context, std::string_view detail) {
  return IoError::make<IoError::Kind::InvalidData>(fmt::format(texts::kInContext, context, detail))
      .with_detail(std::string(detail));
}

TransportError invalid_data(std::string_view context, std::string_view detail) {
  return TransportError::make<TransportError::Kind::Io>(invalid_data_in(context, detail));
}

}  // namespace corvane_transport::error
