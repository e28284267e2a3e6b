/*
 * Pins the exact text of each error kind, through both `to_string` and fmt, and checks that an Api
 * error still gives out its status and original fields.
 */
#include "corvane_tracker_api/error.hpp"

#include <gtest/gtest.h>

namespace corvane_tracker_api {
namespace {

TEST(TrackerErrorTest, DisplayTexts) {
  // An empty message keeps its separators, which is why the 503 text has two spaces after the
  // colon.
  const struct {
    TrackerError error;
    const char* text;
  } cases[] = {
      {TrackerError::make<TrackerError::Kind::Network>("connect refused"),
       "network: connect refused"},
      {TrackerError::make<TrackerError::Kind::Http>(500), "http 500"},
      {api_error({404, "not_found", "no such peer", false}),
       "api 404 not_found: no such peer (retryable=false)"},
      {api_error({503, "unknown", "", true}), "api 503 unknown:  (retryable=true)"},
      {TrackerError::make<TrackerError::Kind::Invalid>("missing peers"),
       "invalid response: missing peers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  const auto api = api_error({401, "unauthorized", "x", false});
  EXPECT_EQ(api.kind(), TrackerError::Kind::Api);
  EXPECT_EQ(api.detail(), 401);
  // Stops the test on a null cause, which the next line would dereference.
  ASSERT_NE(api.cause<ApiFailure>(), nullptr);
  EXPECT_EQ(api.cause<ApiFailure>()->code, "unauthorized");
}

}  // namespace
}  // namespace corvane_tracker_api
