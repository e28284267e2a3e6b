// The hosting start run without any desktop state, as the benches run it: the observer hears
// every step it runs, in order, each ended before the next began; the sink gets each step's
// results before the start answers; a start that fails stops at its step.
#include "corvane_desktop/hosting/start.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/task.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testsupport/corvane_desktop/files.hpp"
#include "testsupport/corvane_desktop/hosting_ground.hpp"

namespace corvane_desktop::hosting {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

// What the observer heard: "+step" when one began, "-step" when it ended.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> lines;
  StartObserver observer() {
    return {[this](StartStep s) { add("+", s); }, [this](StartStep s) { add("-", s); }};
  }
  void add(std::string_view edge, StartStep s) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(edge) + std::string(step_name(s)));
  }
};

// What the sink was handed, in order.
class Recording final : public StartSink {
 public:
  boost::asio::awaitable<void> node_up(const std::string& gateway, const std::string& profile,
                                       bool cloud) override {
    calls.push_back("node_up " + profile + (cloud ? " cloud" : ""));
    gateway_addr = gateway;
    co_return;
  }
  boost::asio::awaitable<void> listening(const std::string& addr) override {
    calls.push_back("listening");
    listener = addr;
    co_return;
  }
  boost::asio::awaitable<void> family_composed(const FamilyComposition&) override {
    calls.push_back("family_composed");
    co_return;
  }
  boost::asio::awaitable<void> family_off(FamilyStatus) override {
    calls.push_back("family_off");
    co_return;
  }
  boost::asio::awaitable<void> running(std::shared_ptr<RunningNode> node,
                                       const std::string& profile, HostedModelFile model) override {
    calls.push_back("running " + profile);
    record = std::move(node);
    model_file = std::move(model);
    co_return;
  }
  boost::asio::awaitable<void> side_serve_ended() override {
    calls.push_back("side_serve_ended");
    co_return;
  }
  std::vector<std::string> calls;
  std::string gateway_addr, listener;
  std::shared_ptr<RunningNode> record;
  HostedModelFile model_file;
};

class Start : public ::testing::Test {
 protected:
  StartInputs inputs(std::string tracker, catalogue::EngineDirs engines) {
    StartInputs in;
    in.data_dir = home.path() / "data";
    fs::create_directories(in.data_dir);
    in.tracker = std::move(tracker);
    in.model_hub = models ? models->base_url() : std::string("http://127.0.0.1:1");
    in.engines = std::move(engines);
    in.telemetry = telemetry;
    in.identity = &identity;
    in.gateway_port = 0;  // tests run side by side; the usual port is the program's
    return in;
  }
  void serve_catalogue() {
    ts::HubFile file;
    file.repo = model.manifest.hf_repo();
    file.revision = ts::kRevision;
    file.path = "model.gguf";
    file.bytes = model.bytes;
    models =
        std::make_unique<ts::ModelHub>(io.executor(), std::vector<ts::HubFile>{std::move(file)});
    ts::TestCa::shared();
    testbed::hub::HubOptions o;
    o.tls = ts::TestCa::server_context(ts::TestCa::shared().issue_localhost());
    o.catalog_profiles = boost::json::array{ts::local_entry(model.manifest)};
    hub = testbed::hub::HubService::start(io.executor(), std::move(o)).value();
  }
  static catalogue::EngineDirs bundle() {
    return catalogue::EngineDirs{fs::path(CORVANE_ENGINE_DIR).parent_path(), std::nullopt};
  }

  ts::TempDir home{"hosting-start"};
  common::IdentityCache identity;
  std::pair<std::shared_ptr<corvane_telemetry::Telemetry>,
            std::shared_ptr<corvane_telemetry::MemSink>>
      memory = corvane_telemetry::Telemetry::memory();
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry = memory.first;
  std::shared_ptr<corvane_telemetry::MemSink> events = memory.second;
  ts::IoRunner io;
  ts::Model model = ts::tiny_model("org/tiny-start");
  std::unique_ptr<ts::ModelHub> models;
  std::unique_ptr<testbed::hub::HubService> hub;
};

TEST_F(Start, AFailedStepEndsTheStartThereAndHandsTheSinkNothing) {
  struct Case {
    const char* name;
    bool engine;  // the engine bundle is where the start looks
    HostingError::Kind kind;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"no engine program", false, HostingError::Kind::EngineMissing, {"+engine", "-engine"}},
      {"an unreachable hub",
       true,
       HostingError::Kind::Catalog,
       {"+engine", "-engine", "+profile", "-profile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    Recording sink;
    const auto empty = home.path() / "no-engine";
    fs::create_directories(empty);
    auto engines = c.engine ? bundle() : catalogue::EngineDirs{std::nullopt, empty};
    auto started = platform::async::block_on(start_hosting(inputs("https://127.0.0.1:1", engines),
                                                           sink, heard.observer()))
                       .value();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), c.kind) << started.error().to_string();
    EXPECT_EQ(heard.lines, c.heard);
    EXPECT_TRUE(sink.calls.empty());
  }
}

TEST_F(Start, OnTheTestbedEveryStepIsHeardInOrderAndTheSinkGetsTheNode) {
  serve_catalogue();
  Heard heard;
  Recording sink;
  auto started = platform::async::block_on(
                     start_hosting(inputs(hub->base_url(), bundle()), sink, heard.observer()))
                     .value();
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  const auto profile = model.manifest.derive_profile_id();

  // Each step ended before the next began, in the start's own order; a local profile stages no
  // cloud key.
  std::vector<std::string> begun;
  for (std::size_t i = 0; i < heard.lines.size(); i += 2) {
    ASSERT_LT(i + 1, heard.lines.size());
    ASSERT_EQ(heard.lines[i][0], '+');
    EXPECT_EQ(heard.lines[i + 1], "-" + heard.lines[i].substr(1));
    begun.push_back(heard.lines[i].substr(1));
  }
  EXPECT_EQ(begun, (std::vector<std::string>{"engine", "profile", "model_file", "node", "node_up",
                                             "hardware", "channels", "listener", "relay", "family",
                                             "serving", "hub_client", "hub_task", "running",
                                             "autostart", "side_serve"}));
  // The sink heard of the node first and of the running record before the start answered.
  ASSERT_GE(sink.calls.size(), 4U);
  EXPECT_EQ(sink.calls.front(), "node_up " + profile);
  EXPECT_EQ(sink.calls[1], "listening");
  EXPECT_TRUE(sink.calls[2] == "family_composed") << sink.calls[2];
  EXPECT_EQ(sink.calls[3], "running " + profile);
  EXPECT_EQ(sink.calls.back(), "side_serve_ended");
  EXPECT_EQ(sink.record, started->node);
  ASSERT_TRUE(sink.model_file.has_value());
  EXPECT_EQ(sink.model_file->second, model.bytes.size());
  EXPECT_FALSE(sink.listener.empty());
  EXPECT_EQ(started->result.at("profile_id"), boost::json::value(profile));
  EXPECT_EQ(started->result.at("gateway_addr"), boost::json::value(sink.gateway_addr));
  EXPECT_EQ(started->result.at("hosting"), boost::json::value(true));
  // The record owns the session's relay supervision and serving loop; stopping the node ends
  // them, and neither failed on the way.
  EXPECT_EQ(started->node->tasks.size(), 2U);

  platform::async::block_on(stop_running_node(std::move(started->node))).value();
  for (const auto& line : events->lines())
    EXPECT_EQ(line.find("task.failed"), std::string::npos) << line;
}

}  // namespace
}  // namespace corvane_desktop::hosting
