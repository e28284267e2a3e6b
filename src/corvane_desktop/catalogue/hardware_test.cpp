/*
 * Exercises the hardware probe from its text parsers up to the whole detection. Table cases feed
 * text to the listing and meminfo parsers; the fixture then writes small shell scripts into a
 * temporary directory and runs them in place of the engine program, so that exit status, encoding,
 * time limit and pin check are each met by a real child process. Two checks depend on the machine
 * itself: one reads the live /proc/meminfo, the other runs the engine program under
 * CORVANE_ENGINE_DIR.
 */
#include "corvane_desktop/catalogue/hardware.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_node/engine.hpp"
#include "corvane_runtime/digest.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::catalogue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

TEST(DeviceListing, LargestQualifyingDevice) {
  struct Case {
    const char* name;
    std::string listing;
    std::optional<GpuInfo> want;
  };
  // Bad lines fall into two groups. A line without ": " or with a figure that does not parse is
  // skipped and the search goes on. A line that has ": " but then no " (" or no ")" ends the parse
  // with no GPU, even if an earlier line was good, as the "Kept" cases show. Only a strictly
  // larger figure replaces the one held, so the first of two equal devices wins. The overflow case
  // is 2^64, one more than the counter can hold.
  const Case cases[] = {
      {"example", "GPU0: Example Device (8192 MiB, 7900 MiB free)\n",
       GpuInfo{"Example Device", 8192}},
      {"header and CRLF", "Available devices:\r\n  Vulkan0: Card A (4096 MiB, 1 MiB free)\r\n",
       GpuInfo{"Card A", 4096}},
      {"larger later", "a: Small (4096 MiB)\nb: Large (8192 MiB)\n", GpuInfo{"Large", 8192}},
      {"larger earlier", "b: Large (8192 MiB)\na: Small (4096 MiB)\n", GpuInfo{"Large", 8192}},
      {"equal keeps the first", "a: First (8192 MiB)\nb: Second (8192 MiB)\n",
       GpuInfo{"First", 8192}},
      {"no space before MiB", "a: Dense (8192MiB, 1 MiB free)\n", std::nullopt},
      {"GiB", "a: Gibi (8 GiB, 1 GiB free)\n", std::nullopt},
      {"plus sign", "a: Plus (+4096 MiB)\n", GpuInfo{"Plus", 4096}},
      {"minus sign skipped", "a: Minus (-1 MiB)\nb: Next (16 MiB)\n", GpuInfo{"Next", 16}},
      {"lone plus skipped", "a: Sign (+ MiB)\n", std::nullopt},
      {"empty figure skipped", "a: Empty ( MiB)\n", std::nullopt},
      {"no ': ' in a line is skipped", "Available devices:\nnothing here\n", std::nullopt},
      {"': ' without ' (' stops and drops",
       "a: Kept (8192 MiB)\nb: no figures\nc: Later (9000 MiB)\n", std::nullopt},
      {"no ')' stops", "a: Kept (8192 MiB)\nb: Open (12 MiB\n", std::nullopt},
      {"')' before ' (' is skipped", "a: Kept (8192 MiB)\nb: x) y (12 MiB\n",
       GpuInfo{"Kept", 8192}},
      {"')' inside the name before the figures", "a: Name) (100 MiB)\n", GpuInfo{"Name)", 100}},
      {"overflow skipped", "a: Big (18446744073709551616 MiB)\n", std::nullopt},
      {"name trimmed, last parentheses", "a:   Card (rev 2)  (512 MiB, x)\n",
       GpuInfo{"Card (rev 2)", 512}},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_listing(c.listing), c.want) << c.name;
}

TEST(DeviceListing, RamFromTheFirstMeminfoLine) {
  struct Case {
    const char* text;
    std::uint64_t mb;
  };
  // The division by 1000 drops the remainder, so 1999 kB is 1 and 999 kB is 0. The label is not
  // compared, but only the first line counts: a bare "MemTotal:" gives 0 although the next line
  // has a figure.
  const Case cases[] = {{"MemTotal:       16384000 kB\nMemFree: 1 kB\n", 16384},
                        {"MemTotal: 999 kB\n", 0},
                        {"MemTotal: 1999 kB\n", 1},
                        {"AnyLabel: +2000 kB\n", 2},
                        {"MemTotal: -5 kB\n", 0},
                        {"MemTotal:\nMemFree: 5000 kB\n", 0},
                        {"", 0},
                        {"MemTotal: 12x kB\n", 0}};
  for (const auto& c : cases) EXPECT_EQ(ram_mb_of_meminfo(c.text), c.mb) << c.text;
}

// Each test gets its own temporary directory, which holds its scripts and its meminfo text.
class Listing : public ::testing::Test {
 protected:
  TempDir dir{"listing"};
  fs::path script(const std::string& name, const std::string& body) {
    const auto p = dir.path() / name;
    write_text(p, "#!/bin/sh\n" + body);
    // The script is started directly through its "#!" line, so it needs the execute bit.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path meminfo() {
    const auto p = dir.path() / "meminfo";
    // 8000000 kB / 1000 gives the 8000 that the detection test expects.
    write_text(p, "MemTotal: 8000000 kB\n");
    return p;
  }
};

TEST_F(Listing, OnlyAWholeSuccessfulUtf8ListingCounts) {
  // The line on standard error must not show up in the result.
  const auto ok = script("ok", "echo 'GPU0: Card (2048 MiB)'\necho noise >&2\n");
  EXPECT_EQ(run_device_listing(ok, 60s), "GPU0: Card (2048 MiB)\n");
  // Prints the argument count and the first argument, which proves that exactly one argument is
  // passed.
  const auto args = script("args", "echo \"$#:$1\"\n");
  EXPECT_EQ(run_device_listing(args, 60s), "1:--list-devices\n");
  // A good line followed by exit status 3 counts for nothing.
  const auto failing = script("failing", "echo 'GPU0: Card (2048 MiB)'\nexit 3\n");
  EXPECT_EQ(run_device_listing(failing, 60s), std::nullopt);
  // Octal 351 is the byte 0xE9, which opens a three-byte sequence in UTF-8; the space after it
  // cannot continue one, so the output is invalid.
  const auto latin1 = script("latin1", "printf 'GPU0: Caf\\351 (2048 MiB)\\n'\n");
  EXPECT_EQ(run_device_listing(latin1, 60s), std::nullopt);
  EXPECT_EQ(run_device_listing(dir.path() / "missing", 60s), std::nullopt);
}

TEST_F(Listing, AListingThatNeverEndsIsCutOffAsNoGpu) {
  // Prints a device, then hangs: without the limit the probe would wait for ever while callers
  // hold the state's mutex.
  const auto hang = script("hang", "echo 'GPU0: Card (2048 MiB)'\nexec sleep 600\n");
  // The script uses exec, so the sleep takes over the shell's process and no child is left holding
  // the output pipe after the kill.
  EXPECT_EQ(run_device_listing(hang, 500ms), std::nullopt);
  // Here standard output is closed at once, so a reader sees its end while the process lives on.
  // The limit has to cover the wait for the exit as well as the reading.
  const auto closed = script("closed", "exec >&-\nexec sleep 600\n");
  EXPECT_EQ(run_device_listing(closed, 500ms), std::nullopt);
}

// A pin document naming `program` (its directory's "llama-server") under the vulkan variant.
std::string vulkan_pins(const fs::path& program) {
  // The digest covers the file as it is at this moment; a later write to the program no longer
  // matches the document.
  const auto digest = corvane_runtime::digest::sha256_hex(read_text(program));
  // Doubled braces are fmt's escape for a literal brace. The two single pairs take the
  // 64-character build hash and then the program's digest.
  return fmt::format(R"({{"tag": "t", "canonical_build_hash": "{}", "platforms": {{"linux-x64": {{
"binary": "llama-server", "bundle": [], "files": {{}}, "variants": {{"vulkan": {{
"bundle": ["llama-server"], "files": {{"llama-server": "{}"}}}}}}}}}}}})",
                     std::string(64, 'c'), digest);
}

TEST_F(Listing, OnlyAProgramMatchingItsPinIsRun) {
  fs::create_directories(dir.path() / "engine-vulkan");
  const auto marker = dir.path() / "ran";
  const auto program = dir.path() / "engine-vulkan" / "llama-server";
  // The script touches the marker before it prints, so the marker tells whether the program ran,
  // whatever the probe returns.
  write_text(
      program,
      fmt::format("#!/bin/sh\ntouch '{}'\necho 'Vulkan0: Pinned Card (6144 MiB, 6000 MiB free)'\n",
                  marker.string()));
  fs::permissions(program, fs::perms::owner_all);
  const auto pins = vulkan_pins(program);
  HardwareProbe probe;
  probe.gpu_program = engine_gpu_binary_path(EngineDirs{dir.path(), std::nullopt});
  ASSERT_EQ(probe.gpu_program, program);
  // The lambda holds `pins` by reference, so `pins` has to outlive `probe`.
  probe.pinned = [&pins](const fs::path& p) {
    return corvane_node::engine::verify_engine_variant_with(pins, "linux-x64", p, "vulkan")
        .has_value();
  };
  probe.meminfo = meminfo();

  auto info = detect_hardware(probe);
  EXPECT_EQ(info.gpu, (GpuInfo{"Pinned Card", 6144}));
  EXPECT_EQ(info.ram_mb, 8000u);
  EXPECT_GE(info.cpu_cores, 1u);
  ASSERT_TRUE(fs::exists(marker));
  // Without this removal the marker of the first run would make the later check fail.
  fs::remove(marker);

  // Changed after pinning: refused before it runs.
  write_text(program, read_text(program) + "echo 'Vulkan1: Other (99999 MiB)'\n");
  info = detect_hardware(probe);
  EXPECT_EQ(info.gpu, std::nullopt);
  EXPECT_FALSE(fs::exists(marker));
  // A refused GPU program costs only the GPU entry; the RAM figure is still read.
  EXPECT_EQ(info.ram_mb, 8000u);

  // The build's own pins know no Vulkan program, so the default probe runs none.
  const auto defaults = default_probe(EngineDirs{dir.path(), std::nullopt});
  EXPECT_EQ(defaults.gpu_program, program);
  EXPECT_FALSE(defaults.pinned(program));
}

TEST_F(Listing, NoGpuProgramAndNoMeminfo) {
  // Neither `gpu_program` nor `pinned` is set. Calling an empty std::function throws, so the probe
  // must not reach `pinned` when there is no program.
  HardwareProbe probe;
  probe.meminfo = dir.path() / "none";
  const auto info = detect_hardware(probe);
  EXPECT_EQ(info.gpu, std::nullopt);
  EXPECT_EQ(info.ram_mb, 0u);
  EXPECT_GE(info.cpu_cores, 1u);
  // The live meminfo gives a figure.
  probe.meminfo = "/proc/meminfo";
  EXPECT_GT(detect_hardware(probe).ram_mb, 0u);
}

TEST_F(Listing, OurEngineProgramListsNoGpuOnThisMachine) {
  const fs::path engine = fs::path(CORVANE_ENGINE_DIR) / "llama-server";
  ASSERT_TRUE(corvane_node::engine::verify_engine_variant(engine, std::nullopt).has_value());
  const auto listing = run_device_listing(engine, 120s);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->starts_with("Available devices:\n")) << *listing;
  // In the heading the colon is followed by a line break, not a space, so the parser skips it. The
  // expectation holds only where the engine lists no device with a usable figure.
  EXPECT_EQ(parse_device_listing(*listing), std::nullopt);
}

}  // namespace
}  // namespace corvane_desktop::catalogue
