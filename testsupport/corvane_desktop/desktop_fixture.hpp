#pragma once
// The desktop state on a fresh data directory inside a headless shell application, and page
// calls through the real command table; a call waits for its answer as long as a loaded machine
// may need.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <iterator>

#include "corvane_desktop/commands.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/state.hpp"
#include "platform/async/task.hpp"
#include "platform/shell/testsupport/display.hpp"
#include "platform/shell/testsupport/headless.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::testsupport {

namespace json = boost::json;
using namespace std::chrono_literals;

// What the page's promise gets: the value, or the rejection text.
struct Answer {
  bool ok = false;
  json::value value;
  std::string error;
};

class DesktopFixture : public ::testing::Test {
 protected:
  platform::shell::testsupport::TempDir home{"desktop"};
  std::filesystem::path data_dir = home.path() / "data";
  std::string model_hub;  // the model hub's origin the state gets; empty: the build's
  common::IdentityCache identity;
  platform::shell::testsupport::RecordingBackend* backend = nullptr;
  platform::shell::AppHandle app;
  std::shared_ptr<app::DesktopState> state;

  // The state is built as start-up builds it; `before` may lay files down first.
  void start() {
    auto b = std::make_unique<platform::shell::testsupport::RecordingBackend>();
    backend = b.get();
    platform::shell::Config config;
    config.version = "0.2.42";
    app = std::make_shared<platform::shell::App>(config, std::move(b));
    auto built = platform::async::block_on(app::DesktopState::create(
        {.data_dir = data_dir, .model_hub = model_hub, .identity = &identity}));
    ASSERT_TRUE(built.has_value());
    state = *built;
    app->manage(state);
  }

  Answer call_with(std::string_view command, platform::shell::Payload payload) {
    platform::shell::testsupport::ReplySlot slot;
    platform::shell::Invocation inv{std::string(command), std::move(payload),
                                    platform::shell::Window("main", app), app, slot.reply()};
    if (!app::dispatch(inv)) return {false, nullptr, "not handled"};
    auto text = slot.wait(120s);
    if (!text) return {false, nullptr, "no answer"};
    auto reply = json::parse(*text).as_object();
    if (auto* e = reply.if_contains("e")) return {false, nullptr, std::string(e->as_string())};
    return {true, reply.at("v"), {}};
  }
  Answer call(std::string_view command, std::string_view args_json) {
    return call_with(command, platform::shell::Payload(json::parse(args_json)));
  }

  // A copy of Inner under the state's lock.
  template <class F>
  auto with_inner(F f) {
    return platform::async::block_on(
               [&]() -> platform::async::awaitable<decltype(f(std::declval<app::Inner&>()))> {
                 auto inner = co_await state->inner.lock();
                 co_return f(*inner);
               }())
        .value();
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(data_dir / "logs/node.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace corvane_desktop::testsupport
