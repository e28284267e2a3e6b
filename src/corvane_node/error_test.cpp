/*
 * Fixes the exact line that a node error displays for each of its kinds, including the text of
 * nested lower errors.
 */
#include "corvane_node/error.hpp"

#include <gtest/gtest.h>

namespace corvane_node {
namespace {

TEST(NodeError, EveryCaseDisplaysItsLine) {
  struct Case {
    NodeError error;
    std::string text;
  };
  // The first line is built in layers: the system message, the path before it, then "io error: ".
  // The store error's detail, 10, must not show up in its text. The loopback URL contains "{}" to
  // prove that a value is printed as it is and not read as a format string. The last case formats
  // the engine error for its expected text, so only the prefix is fixed here.
  const Case cases[] = {
      {{NodeError::make<NodeError::Kind::Io>(io_from_errno(ENOENT, "/d/identity.seed"))},
       "io error: /d/identity.seed: No such file or directory"},
      {{NodeError::make<NodeError::Kind::Store>(
           corvane_store::StoreError::make<corvane_store::StoreError::Kind::Sqlite>(
               "disk I/O error")
               .with_detail(10))},
       "store error: sqlite error: disk I/O error"},
      {{NodeError::make<NodeError::Kind::Gateway>("bind failed")}, "gateway error: bind failed"},
      {{NodeError::make<NodeError::Kind::CloudExecutor>("no key")}, "cloud executor error: no key"},
      {{NodeError::make<NodeError::Kind::MockRuntime>()},
       "mock runtime requested but not compiled in: rebuild with --features node-selftest "
       "(TEST-ONLY, ADR-019); production nodes never enable it"},
      {{sidecar_misconfigured("exactly one of the sidecar env vars is set")},
       "llama.cpp sidecar misconfigured: exactly one of the sidecar env vars is set \xe2\x80\x94 "
       "set both CVP_LLAMACPP_URL and CVP_LLAMACPP_TOKEN or neither"},
      {{NodeError::make<NodeError::Kind::SidecarNotLoopback>("http://10.0.0.1:8080/{}")},
       "llama.cpp sidecar base URL must be loopback (127.0.0.1), got: http://10.0.0.1:8080/{}"},
      {{NodeError::make<NodeError::Kind::Engine>(
           engine::EngineError::make<engine::EngineError::Kind::HealthTimeout>(120000))},
       fmt::format("engine error: {}",
                   engine::EngineError::make<engine::EngineError::Kind::HealthTimeout>(120000))},
  };
  // to_string and the fmt formatter are separate ways to the text and must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace corvane_node
