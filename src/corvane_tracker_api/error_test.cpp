#include "corvane_tracker_api/error.hpp"

#include <gtest/gtest.h>

namespace corvane_tracker_api {
namespace {

TEST(TrackerErrorTest, DisplayTexts) {
  const struct {
    TrackerError error;
    const char* text;
  } cases[] = {
      {TrackerError::network("connect refused"), "network: connect refused"},
      {TrackerError::http(500), "http 500"},
      {TrackerError::api({404, "not_found", "no such peer", false}),
       "api 404 not_found: no such peer (retryable=false)"},
      {TrackerError::api({503, "unknown", "", true}), "api 503 unknown:  (retryable=true)"},
      {TrackerError::invalid("missing peers"), "invalid response: missing peers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  const auto api = TrackerError::api({401, "unauthorized", "x", false});
  EXPECT_EQ(api.kind(), TrackerError::Kind::Api);
  EXPECT_EQ(api.status(), 401);
  EXPECT_EQ(api.api_failure().code, "unauthorized");
}

}  // namespace
}  // namespace corvane_tracker_api
