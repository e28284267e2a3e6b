// The hosting start through the desktop state: a start failing after the node came up, the
// status polled between its steps, a cloud profile hosted without an engine, and the resume
// supervisor, on a real store file, the testbed stand-ins, the real engine program and a tiny
// generated model.
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "corvane_desktop/hosting/serving_listener.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/test_support.hpp"
#include "platform/codec/rfc3339.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

// The port a start event of the node names: the number after the last ':' of `field`'s text
// ("port" of "engine.started", "gateway_addr" of "node.started"); 0 when it is not there.
std::uint16_t logged_port(const std::vector<std::string>& lines, std::string_view field) {
  const auto key = fmt::format("\"{}\":\"", field);
  for (const auto& line : lines) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    auto value = line.substr(at + key.size());
    value = value.substr(0, value.find('"'));
    if (const auto colon = value.rfind(':'); colon != std::string::npos)
      value = value.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec == std::errc{} && end == value.data() + value.size() && port > 0 && port < 65536)
      return static_cast<std::uint16_t>(port);
  }
  return 0;
}

// The listener address of the "listener.bound" event; empty when there is none.
std::string logged_listener(const std::vector<std::string>& lines) {
  constexpr std::string_view key = "\"addr\":\"";
  for (const auto& line : lines) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    const auto value = line.substr(at + key.size());
    return value.substr(0, value.find('"'));
  }
  return {};
}

// A start that fails after the node, its engine, the listener, the family engine and the serving
// loop came up (here at the hub-client step, on an identity cell whose load failed) takes all of
// them down before it answers: no hosting field of the state keeps a part of it (plane, ticket
// cache, listener address, family status and engine, the hub's watches), and it writes neither
// autostart record; the next start, with the fault gone, succeeds.
TEST_F(Hosting, AStartFailingAfterTheNodeCameUpTakesItDownAndRecordsNothing) {
  start_local();
  const auto not_a_dir = home.path() / "not-a-dir";
  write_text(not_a_dir, "x");
  IdentityCache broken;
  const auto cause = broken.get(not_a_dir, *corvane_telemetry::Telemetry::memory().first);
  ASSERT_FALSE(cause.has_value());
  places.hub_identity = &broken;
  const auto gap = with_inner([](Inner& i) { return i.assistant_gap; });
  const bool plane = with_inner([](Inner& i) { return i.assistant != nullptr; });

  auto failed = switch_to(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), cause.error().to_string());
  // The family tier came up before the failing step, with an engine of its own.
  ASSERT_EQ(events("family.enabled").size(), 1U);
  // Read at once: the switch has waited for what it stopped.
  const auto gateway = logged_port(events("node.started"), "gateway_addr");
  const auto engine = logged_port(events("engine.started"), "port");
  const auto listen = logged_listener(events("listener.bound"));
  ASSERT_NE(gateway, 0U);
  ASSERT_NE(engine, 0U);
  ASSERT_NE(listen.find("/udp/"), std::string::npos) << listen;
  // The gateway's listener closes as its task ends; under a loaded run the close can land a
  // moment after the switch answered.
  EXPECT_TRUE(platform::async::testing::eventually([&] { return !tcp_open(gateway); }));
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
  with_inner([&](Inner& i) {
    EXPECT_FALSE(i.family_engine);
    EXPECT_FALSE(i.family_status);
    EXPECT_FALSE(i.relay_tickets);
    EXPECT_FALSE(i.listen_addr);
    EXPECT_FALSE(i.relay_addr_rx);
    EXPECT_FALSE(i.standing_rx);
    EXPECT_EQ(i.assistant != nullptr, plane);
    EXPECT_EQ(i.assistant_gap, gap);
    return 0;
  });
  EXPECT_TRUE(platform::async::testing::eventually([&] { return !tcp_open(engine); }));
  EXPECT_TRUE(platform::async::testing::eventually([&] { return udp_free(udp_port_of(listen)); }));

  places.hub_identity = nullptr;
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_TRUE(hosting());
  EXPECT_TRUE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(true));
}

// Holds a start at the end of each step until the test has looked at the state.
class StepGate {
 public:
  // On the start's task: hands the step over and waits until it is let go.
  void ended(hosting::StartStep step) {
    std::unique_lock lock(mutex_);
    held_ = step;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || open_; });
  }
  // The next step that ended, or none when none came within `bound`.
  std::optional<hosting::StartStep> next(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return held_.has_value(); })) return std::nullopt;
    return held_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }
  // Lets every later step through (a failed assertion must not leave the start held).
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<hosting::StartStep> held_;
  bool open_ = false;
};

// What of the status record tells of a hosting session.
json::object session_view(const json::value& status) {
  const auto& s = status.as_object();
  return json::object{{"node", s.at("node")},
                      {"family", s.at("family")},
                      {"assistant", s.at("assistant")},
                      {"artifact", s.at("artifact")},
                      {"profile_id", s.at("profile_id")}};
}

// The page's status poll during a start, read at the end of every step: until the record says
// the node runs, it tells of no session at all (no plane, listener, family status or relay
// setting); the first one that says so has it whole.
TEST_F(Hosting, TheStatusPolledBetweenTheStepsOfAStartNeverShowsHalfASession) {
  start_local();
  auto before = call("get_status", "{}");
  ASSERT_TRUE(before.ok) << before.error;
  const auto idle = session_view(before.value);
  ASSERT_EQ(idle.at("node").at("running"), json::value(false));

  // Shared with the start, which may outlive a failed assertion here.
  auto gate = std::make_shared<StepGate>();
  places.observer.ended = [gate](hosting::StartStep step) { gate->ended(step); };
  auto switching = platform::async::spawn(set_hosting_inner(app, state, true, places));
  std::vector<std::string> idle_steps;
  std::optional<json::object> first_running;
  for (;;) {
    const auto step = gate->next(300s);
    if (!step) gate->open();
    ASSERT_TRUE(step) << "the start went quiet after " << idle_steps.size() << " steps";
    auto status = call("get_status", "{}");
    if (!status.ok) gate->open();
    ASSERT_TRUE(status.ok) << status.error;
    auto view = session_view(status.value);
    const std::string name(hosting::step_name(*step));
    if (view.at("node").at("running") == json::value(false)) {
      EXPECT_EQ(json::serialize(view), json::serialize(idle)) << "after " << name;
      idle_steps.push_back(name);
    } else if (!first_running) {
      first_running = std::move(view);
      EXPECT_EQ(name, "running");
    }
    const bool last = *step == hosting::StartStep::side_serve;
    gate->release();
    if (last) break;
  }
  auto started = switching.join_blocking();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->has_value()) << started->error().to_string();
  // Every step up to the record was polled, the slow ones (model file, node, family) among them.
  EXPECT_EQ(idle_steps,
            (std::vector<std::string>{"engine", "profile", "model_file", "node", "node_up",
                                      "hardware", "channels", "listener", "relay", "family",
                                      "serving", "hub_client", "hub_task"}));
  ASSERT_TRUE(first_running);
  const auto& node = first_running->at("node").as_object();
  EXPECT_TRUE(node.at("listener_addr").is_string()) << json::serialize(*first_running);
  EXPECT_TRUE(node.at("gateway_addr").is_string());
  EXPECT_EQ(first_running->at("family").at("state"), json::value("on"));
  EXPECT_EQ(first_running->at("profile_id"), json::value(model.manifest.derive_profile_id()));
  EXPECT_TRUE(first_running->at("artifact").is_object());
}

// A hosted cloud profile: no engine, no side-serving, and the label the chat paths show.
TEST_F(Hosting, ACloudProfileIsHostedUnderItsLabelWithoutAnEngine) {
  const auto deepseek = cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-chat");
  start_on(json::array{cloud_entry(deepseek, "Deep")}, model_file());
  stage_key("deepseek");
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_EQ(on->as_object().at("profile_id").as_string(), deepseek.derive_profile_id());
  with_inner([](Inner& i) {
    EXPECT_EQ(i.cloud_label, std::optional<std::string>("cloud — deepseek deepseek-chat (API)"));
    EXPECT_FALSE(i.cloud_side_profile);
    EXPECT_FALSE(i.artifact);
    EXPECT_FALSE(i.running_node->node.engine_port);
    // The assistant's plane knows its turns would go to the provider.
    EXPECT_TRUE(i.assistant && i.assistant->cloud());
    return 0;
  });
  EXPECT_TRUE(events("engine.started").empty());
  EXPECT_TRUE(events("host.mixed").empty());
  // Without the user's consent the provider is not asked: built-in help answers.
  const auto turn = call("assistant_turn", R"({"message":"which model fits?"})");
  ASSERT_TRUE(turn.ok) << turn.error;
  EXPECT_EQ(turn.value.at("kind"), "static");
  EXPECT_EQ(
      turn.value.at("line"),
      "Built-in help \u2014 the model-backed assistant is off/unavailable (cloud_not_allowed).");
  EXPECT_TRUE(events("assistant.turn.sent").empty());
  EXPECT_TRUE(events("assistant.turn.gap").empty());
  ASSERT_TRUE(switch_to(false).has_value());
  EXPECT_FALSE(with_inner([](Inner& i) { return i.cloud_label.has_value(); }));
}

// ---- resume at launch

ResumeSchedule quick() {
  ResumeSchedule s;
  s.delays.fill(std::chrono::milliseconds(20));
  return s;
}

TEST_F(Hosting, ResumeEndsQuietlyWithoutARecordOrWithANodeRunning) {
  start();
  fs::create_directories(data_dir / "hosting.autostart");  // a directory is no marker
  platform::async::block_on(hosting_resume_supervisor(app, quick(), places)).value();
  EXPECT_TRUE(events("host.autostart").empty());
  EXPECT_FALSE(hosting());
}

TEST_F(Hosting, ResumeTriesFiveTimesThenGivesUp) {
  start();                                            // no consent: every try fails
  hosting::hosting_autostart_db_set(data_dir, true);  // the flag alone is enough
  platform::async::block_on(hosting_resume_supervisor(app, quick(), places)).value();
  const auto lines = events("host.autostart");
  ASSERT_EQ(lines.size(), 5U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find("\"outcome\":\"retry_scheduled\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("accept the privacy disclosure first"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[4].find("\"outcome\":\"gave_up\""), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("\"level\":\"warn\""), std::string::npos) << lines[4];
}

TEST_F(Hosting, ResumeFromTheMarkerTurnsHostingOn) {
  start_local();
  ASSERT_TRUE(hosting::hosting_autostart_marker_write(data_dir).has_value());
  platform::async::block_on(hosting_resume_supervisor(app, quick(), places)).value();
  EXPECT_TRUE(hosting());
  const auto lines = events("host.autostart");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("\"outcome\":\"resumed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"attempt\":\"1\""), std::string::npos) << lines[0];
}

// ---- two nodes on the testbed

// Node A asks, node B serves: B turns hosting on in its own data directory (download, engine,
// node, listener, relay reservation, hub registration); A, in another, enrolls, finds B by peer
// lookup and is served directly and through the relay circuit; B turns hosting off and what it
// started is gone; B's next launch resumes hosting from the records the switch left.
}  // namespace
}  // namespace corvane_desktop::app::testing
