/*
 * Tests the meter against a made-up process filesystem, and once against the live one. The
 * fixture's sample() runs sample_panel to its end on one shared slot, so each call in a test meets
 * the monitor, the CPU baseline and the poison left by the calls before it. SwitchedSource passes
 * its questions on to a LinuxSource over the made-up files, and its switches are shared with the
 * test, so they also act on a monitor that is already built. The last test starts a node with an
 * engine process and checks that the child's memory is counted.
 */
#include "corvane_desktop/catalogue/resource_meter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fstream>
#include <stdexcept>

#include "corvane_node/node.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_resource/linux.hpp"
#include "corvane_resource/test_support.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_desktop::catalogue {

using namespace corvane_desktop::common;
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace res = corvane_resource;

// The fixture process filesystem, with a switch that makes its listing fail and one that makes
// the snapshot throw.
struct Switches {
  // process_tree() returns an error; the meter call still succeeds, with the tree's figures null.
  bool unlistable = false;
  // process_tree() throws, which ends the step while it holds the slot's lock.
  bool throws = false;
};
class SwitchedSource final : public res::SampleSource {
 public:
  // The made-up tree starts at pid 10, whatever roots sample_panel asks for.
  SwitchedSource(std::shared_ptr<Switches> sw, const fs::path& root)
      : sw_(std::move(sw)), inner_(std::vector<std::uint32_t>{10}, root) {}
  res::TimePoint now() const override { return inner_.now(); }
  std::uint32_t logical_cores() const override { return inner_.logical_cores(); }
  std::expected<res::TreeSnapshot, res::ResourceError> process_tree() override {
    // Tested first, so throwing wins when both switches are on.
    if (sw_->throws) throw std::runtime_error("snapshot blew up");
    if (sw_->unlistable)
      return std::unexpected(
          res::ResourceError::make<res::ResourceError::Kind::Io>("Permission denied: /proc"));
    return inner_.process_tree();
  }
  std::expected<res::SystemMemory, res::ResourceError> system_memory() override {
    return inner_.system_memory();
  }
  std::optional<res::GpuSample> gpu() override { return inner_.gpu(); }

 private:
  std::shared_ptr<Switches> sw_;
  res::LinuxSource inner_;
};

class Meter : public ::testing::Test {
 protected:
  res::testing::FakeProc proc;
  std::shared_ptr<Switches> sw = std::make_shared<Switches>();
  std::shared_ptr<PanelSlot> slot = std::make_shared<PanelSlot>();
  // Runs of the source factory, one for each monitor built.
  int built = 0;

  void SetUp() override {
    // Process 11 is a child of 10. Their 100 and 200 resident pages make the tree's 300 * 4096
    // bytes, and 1000 kB less 250 kB available makes 750 kB used, or 75 percent.
    proc.process(10, "corvane desktop", 1, 100, 0, 100);
    proc.process(11, "llama-server", 10, 50, 0, 200);
    proc.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  }
  std::expected<json::value, CommandError> sample() {
    MonitorSource make = [this](const std::vector<std::uint32_t>&) {
      ++built;
      return std::make_unique<SwitchedSource>(sw, proc.root());
    };
    auto r = platform::async::block_on(sample_panel(slot, make));
    // This is the outer layer, whether the awaitable ran to its end. The command's own result,
    // good or bad, goes back to the test.
    EXPECT_TRUE(r.has_value());
    return *r;
  }
};

// In the order of the record, since the test compares them by position.
const char* const kMembers[] = {"gpu_utilization_percent",  "gpu_vram_used_bytes",
                                "process_tree_cpu_percent", "process_tree_working_set_bytes",
                                "system_ram_total_bytes",   "system_ram_used_bytes",
                                "system_ram_used_percent"};

TEST_F(Meter, TheFirstCallBuildsTheMonitorAndLaterCallsReuseIt) {
  auto first = sample();
  ASSERT_TRUE(first) << first.error().to_string();
  const auto& o = first->as_object();
  ASSERT_EQ(o.size(), 7u);
  std::size_t i = 0;
  for (const auto& member : o) EXPECT_EQ(member.key(), kMembers[i++]);
  EXPECT_TRUE(o.at("gpu_utilization_percent").is_null());
  EXPECT_TRUE(o.at("gpu_vram_used_bytes").is_null());
  EXPECT_EQ(o.at("process_tree_working_set_bytes"), json::value(300u * 4096));
  EXPECT_EQ(o.at("system_ram_total_bytes"), json::value(1000u * 1024));
  EXPECT_EQ(o.at("system_ram_used_bytes"), json::value(750u * 1024));
  EXPECT_EQ(o.at("system_ram_used_percent"), json::value(75.0));

  // The guard is a temporary and unlocks at the end of the statement; holding it would block the
  // next sample. The bare pointer is kept to tell later whether the monitor is still the same one.
  const auto* monitor = (**slot->lock()).get();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->roots, std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
  // A quick second call reports a share over the short interval since the first.
  proc.process(10, "corvane desktop", 1, 150, 0, 100);
  // Process 10 now shows 150 where it had 100. The share depends on the real time between the two
  // calls, so the test asks for a number and not for a value.
  auto second = sample();
  ASSERT_TRUE(second);
  EXPECT_EQ((**slot->lock()).get(), monitor);
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(second->as_object().at("process_tree_cpu_percent").is_number());
}

TEST_F(Meter, AnUnlistableProcNullsTheTreeUntilABaselineIsBack) {
  ASSERT_TRUE(sample());
  sw->unlistable = true;
  auto gap = sample();
  ASSERT_TRUE(gap);
  EXPECT_TRUE(gap->as_object().at("process_tree_cpu_percent").is_null());
  EXPECT_TRUE(gap->as_object().at("process_tree_working_set_bytes").is_null());
  EXPECT_FALSE(gap->as_object().at("system_ram_total_bytes").is_null());
  sw->unlistable = false;
  auto again = sample();
  // The gap cost the CPU baseline. The first sample after it has a working set but nothing to
  // measure CPU use from; the one after that has both.
  EXPECT_TRUE(again->as_object().at("process_tree_cpu_percent").is_null());
  EXPECT_FALSE(again->as_object().at("process_tree_working_set_bytes").is_null());
  auto back = sample();
  EXPECT_TRUE(back->as_object().at("process_tree_cpu_percent").is_number());
}

TEST_F(Meter, MeminfoWithoutMemAvailableNullsTheRamMembers) {
  // MemFree does not stand in for MemAvailable, and without a used figure the total goes null as
  // well.
  proc.write("meminfo", "MemTotal: 1000 kB\nMemFree: 250 kB\n");
  auto r = sample();
  ASSERT_TRUE(r);
  for (const char* m :
       {"system_ram_total_bytes", "system_ram_used_bytes", "system_ram_used_percent"}) {
    EXPECT_TRUE(r->as_object().at(m).is_null()) << m;
  }
}

TEST_F(Meter, AStepThatFailsInsideTheLockPoisonsTheSlot) {
  // One good call first, so the exception comes from a monitor that is being reused.
  ASSERT_TRUE(sample());
  sw->throws = true;
  auto failed = sample();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "monitor task failed: task failed: snapshot blew up");
  EXPECT_TRUE(slot->poisoned());
  sw->throws = false;
  // The source works again, yet the slot refuses; the second round shows that a refusal does not
  // clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto refused = sample();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "poisoned lock: another task failed inside");
  }
}

TEST(MeterRecord, NonFinitePercentagesAreNull) {
  res::ResourceSample s;
  s.process_tree_cpu_percent = std::numeric_limits<double>::quiet_NaN();
  s.system_ram_used_percent = std::numeric_limits<double>::infinity();
  s.gpu_utilization_percent = 12.5;
  const auto record = meter_record(s);
  EXPECT_EQ(
      json::serialize(record),
      R"({"gpu_utilization_percent":1.25E1,"gpu_vram_used_bytes":null,"process_tree_cpu_percent":null,)"
      R"("process_tree_working_set_bytes":null,"system_ram_total_bytes":null,"system_ram_used_bytes":null,)"
      R"("system_ram_used_percent":null})");
}

// The second figure of statm is the resident size in pages, taken here as 4096 bytes each. A
// process that is gone gives 0.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * 4096;
}

// The meter of this process while it hosts a node whose engine runs as its child.
TEST(MeterWithEngine, TheEngineChildCountsInTheTree) {
  auto model = testbed::tiny_model::TempModel::create({.seed = 3}).value();
  corvane_node::testing::TempDir dir;
  auto [tx, rx] = platform::async::watch(false);
  // The watched value is the node's stop signal: false while it runs, true at the end of the test.
  auto config = corvane_node::testing::engine_node_config(
      dir.path() / "data", fs::path(CORVANE_ENGINE_DIR) / "llama-server", model.path(),
      "cvp1:" + std::string(64, '2'));
  auto started = platform::async::block_on(corvane_node::Node::start(std::move(config), rx));
  ASSERT_TRUE(started && *started) << (started ? (*started).error().to_string() : "task");
  auto handle = std::move(**started);
  const pid_t engine = corvane_node::testing::engine_pid(*handle.engine_port);
  ASSERT_GT(engine, 0);

  res::LinuxSource live(std::nullopt);
  auto tree = live.process_tree();
  ASSERT_TRUE(tree);
  bool found = false;
  for (const auto& p : tree->processes)
    found = found || p.pid == static_cast<std::uint32_t>(engine);
  EXPECT_TRUE(found);

  auto slot = std::make_shared<PanelSlot>();
  const auto own = resident_bytes(::getpid());
  const auto child = resident_bytes(engine);
  auto first = platform::async::block_on(sample_panel(slot));
  ASSERT_TRUE(first && *first);
  const auto ws =
      (*first)->as_object().at("process_tree_working_set_bytes").to_number<std::uint64_t>();
  // Resident sizes move between the readings above and the sample, so half of the child's figure
  // is enough; this process alone should not reach the bound.
  EXPECT_GE(ws, own + child / 2);
  auto second = platform::async::block_on(sample_panel(slot));
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->as_object().at("system_ram_total_bytes").is_null());

  // The node is stopped and awaited before the model file and the directory it works in are
  // destroyed with the test's locals.
  tx.send(true);
  (void)platform::async::block_on(std::move(handle).stopped());
}

}  // namespace
}  // namespace corvane_desktop::catalogue
