#include "corvane_tracker_api/error.hpp"

#include "corvane_tracker_api/texts.hpp"

namespace corvane_tracker_api {

std::string TrackerError::to_string() const {
  switch (kind_) {
    case Kind::Network:
      return fmt::format(fmt::runtime(texts::kNetwork), text_);
    case Kind::Http:
      return fmt::format(fmt::runtime(texts::kHttp), status_);
    case Kind::Api:
      return fmt::format(fmt::runtime(texts::kApi), api_.status, api_.code, api_.message,
                         api_.retryable);
    case Kind::Invalid:
      return fmt::format(fmt::runtime(texts::kInvalid), text_);
  }
  return {};
}

}  // namespace corvane_tracker_api
