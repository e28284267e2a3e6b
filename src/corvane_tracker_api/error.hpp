// The hub client's error: network, HTTP status, API failure or an invalid reply.
#pragma once

#include <cstdint>
#include <string>

#include "platform/format/to_string.hpp"

namespace corvane_tracker_api {

// What a hub request can end in. Texts carry no envelope, session token or body.
class TrackerError {
 public:
  enum class Kind : std::uint8_t { Network, Http, Api, Invalid };

  struct ApiFailure {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    bool retryable = false;
    friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
  };

  static TrackerError network(std::string text) { return {Kind::Network, std::move(text), 0, {}}; }
  static TrackerError http(std::uint16_t status) { return {Kind::Http, {}, status, {}}; }
  static TrackerError api(ApiFailure failure) {
    const auto status = failure.status;
    return {Kind::Api, {}, status, std::move(failure)};
  }
  static TrackerError invalid(std::string text) { return {Kind::Invalid, std::move(text), 0, {}}; }

  Kind kind() const { return kind_; }
  // The text of Network and Invalid.
  const std::string& text() const { return text_; }
  // The status of Http and Api.
  std::uint16_t status() const { return status_; }
  // The fields of Api (empty for the other cases).
  const ApiFailure& api_failure() const { return api_; }

  std::string to_string() const;
  friend bool operator==(const TrackerError&, const TrackerError&) = default;

 private:
  TrackerError(Kind kind, std::string text, std::uint16_t status, ApiFailure api)
      : kind_(kind), text_(std::move(text)), status_(status), api_(std::move(api)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
  ApiFailure api_;
};

}  // namespace corvane_tracker_api
