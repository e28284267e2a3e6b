/*
 * Builds an Api error from a failure's fields, reading them before the failure is moved in as the
 * cause.
 */
#include "corvane_tracker_api/error.hpp"

namespace corvane_tracker_api {

TrackerError api_error(ApiFailure failure) {
  return TrackerError::make<TrackerError::Kind::Api>(failure.status, failure.code, failure.message,
                                                     failure.retryable)
      .with_cause(std::move(failure));
}

}  // namespace corvane_tracker_api
