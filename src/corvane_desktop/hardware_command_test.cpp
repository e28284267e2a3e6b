// The hardware cell of the desktop state and the command that answers from it.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_desktop/catalogue/hardware.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app {
namespace {

namespace fs = std::filesystem;
using catalogue::GpuInfo;
using catalogue::HardwareProbe;
using testsupport::read_text;
using testsupport::write_text;

// Starts the desktop before each test body, so the state and its commands are ready.
class HardwareCell : public testsupport::DesktopFixture {
  void SetUp() override { start(); }
};

// Counts the program's runs through a file to show that later answers come from the cell.
TEST_F(HardwareCell, ProbedOnceAndAnsweredAsJson) {
  platform::shell::testsupport::TempDir dir{"probe"};
  const auto count = dir.path() / "count";
  const auto program = dir.path() / "llama-server";
  write_text(program, fmt::format("#!/bin/sh\necho run >> '{}'\necho 'GPU0: Counted (1024 MiB)'\n",
                                  count.string()));
  fs::permissions(program, fs::perms::owner_all);
  catalogue::HardwareProbe probe;
  probe.gpu_program = program;
  // Accepts the script, which would otherwise have to pass the engine check before being run.
  probe.pinned = [](const fs::path&) { return true; };
  probe.meminfo = "/proc/meminfo";

  auto first = platform::async::block_on(catalogue::hardware_of(state->hardware, probe));
  auto second = platform::async::block_on(catalogue::hardware_of(state->hardware, probe));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->gpu, (catalogue::GpuInfo{"Counted", 1024}));
  // Two calls have been made by now, so a second probe would have left "run" twice.
  EXPECT_EQ(read_text(count), "run\n");

  // The command answers from the cell.
  const auto answer = call("analyze_hardware", "{}");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(
      boost::json::serialize(answer.value),
      fmt::format(R"({{"cpu_cores":{},"gpu":{{"name":"Counted","vram_mb":1024}},"ram_mb":{}}})",
                  first->cpu_cores, first->ram_mb));
  // The command has answered as well, and the count has still not grown.
  EXPECT_EQ(read_text(count), "run\n");
}

// Nothing fills the cell beforehand, so the command does its own probe here. RAM and cores depend
// on the machine and are therefore checked by lower bounds.
TEST_F(HardwareCell, TheCommandOnThisMachine) {
  const auto answer = call("analyze_hardware", "{}");
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto& o = answer.value.as_object();
  EXPECT_TRUE(o.at("gpu").is_null());
  EXPECT_GT(o.at("ram_mb").to_number<std::uint64_t>(), 0u);
  EXPECT_GE(o.at("cpu_cores").to_number<std::uint64_t>(), 1u);
}

}  // namespace
}  // namespace corvane_desktop::app
