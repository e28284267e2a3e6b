// The chat's page side: the delta events a turn sends to the window.
#include <gtest/gtest.h>

#include "corvane_desktop/chat_commands.hpp"
#include "platform/shell/testsupport/headless.hpp"

namespace corvane_desktop::app {
namespace {

TEST(ChatHistory, DeltaEmitterSendsChatDelta) {
  auto backend = std::make_unique<platform::shell::testsupport::RecordingBackend>();
  // The raw pointer is taken before the backend is moved into the App, so the test can still read
  // the recorded events; it must not be used once `app` is gone.
  auto* recorded = backend.get();
  auto app = std::make_shared<platform::shell::App>(platform::shell::Config{}, std::move(backend));
  const auto emit = page_delta_emitter(platform::shell::Window("main", app));
  emit("Hel");
  // The quotes must arrive escaped, so pasting a piece between quotes would not pass.
  emit(" \"lo\"");
  const auto events = recorded->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].name, "chat-delta");
  EXPECT_EQ(events[0].payload_json, R"({"delta":"Hel"})");
  EXPECT_EQ(events[1].payload_json, R"({"delta":" \"lo\""})");
}

}  // namespace
}  // namespace corvane_desktop::app
