// The hub client's error: network, HTTP status, API failure or an invalid reply.
#pragma once

#include <cstdint>
#include <string>

#include "corvane_tracker_api/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_tracker_api {

// The fields of an API failure reply, kept as the cause of Api.
struct ApiFailure {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};

// What a hub request can end in. Texts carry no envelope, session token or body. The detail is
// the HTTP status of Http and Api (0 for the others).
struct TrackerErrorSpec {
  enum class Kind : std::uint8_t { Network, Http, Api, Invalid };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Network, texts::kNetwork},
      {Kind::Http, texts::kHttp},
      {Kind::Api, texts::kApi},
      {Kind::Invalid, texts::kInvalid},
  };
  static constexpr Kind detail_kinds[] = {Kind::Http, Kind::Api};
  using Detail = std::uint16_t;
  using Causes = platform::error::Causes<ApiFailure>;
};
using TrackerError = platform::error::Error<TrackerErrorSpec>;

// The Api error of a failure reply: its fields displayed, the status as the detail.
TrackerError api_error(ApiFailure failure);

}  // namespace corvane_tracker_api
