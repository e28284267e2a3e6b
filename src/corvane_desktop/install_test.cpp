// The program finds its engine by itself, where a user runs it: the built program in the build
// tree, and the program `cmake --install` put into a prefix. Each runs in a real window, asked
// for its status record through the page's bridge; no engine directory is handed to it.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/engine.hpp"
#include "platform/shell/testsupport/webdriver.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;
using namespace platform::shell::testsupport;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const fs::path kBuiltProgram = CORVANE_DESKTOP_PROGRAM;

// The status record of `program` started on a fresh home, or a text saying what went wrong.
std::expected<json::object, std::string> status_of(const fs::path& program) {
  TempDir home("engine-lookup");
  auto desktop = Desktop::start(home.path());
  if (!desktop) return std::unexpected("no display or bus");
  auto driver = WebDriver::start(desktop->env());
  if (!driver) return std::unexpected("no WebDriver");
  auto session = driver->new_session(program, {"--automation"});
  if (!session) return std::unexpected(session.error());
  auto status = driver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SHELL__.invoke('get_status', {}).then((s) => done(s), (e) => done('error: ' + "
      "e));");
  if (!status) return std::unexpected(status.error());
  if (!status->is_object()) return std::unexpected(json::serialize(*status));
  return status->as_object();
}

TEST(EngineLookup, TheBuiltProgramFindsTheBundleBesideIt) {
  auto status = status_of(kBuiltProgram);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("engine_available"), json::value(true)) << json::serialize(*status);
  const auto expected = fs::canonical(CORVANE_ENGINE_DIR) / "llama-server";
  EXPECT_EQ(status->at("engine_path"), json::value(expected.string()));
}

// Installed into a prefix of its own: the program, the pinned bundle beside it (intact, so its
// pin check passes), and the desktop entry, icon and metadata with the program's own texts.
TEST(EngineLookup, AnInstalledProgramFindsItsBundleAndCarriesItsDesktopFiles) {
  TempDir prefix("install-prefix");
  auto install = Process::start(
      {CORVANE_CMAKE, "--install", CORVANE_BINARY_DIR, "--prefix", prefix.path().string()});
  ASSERT_TRUE(install);
  const auto installed = install->wait_exit(300s);
  ASSERT_EQ(installed, std::optional<int>(0)) << [&] {
    std::string out;
    for (const auto& l : install->lines()) out += l + "\n";
    return out;
  }();

  const auto bin = prefix.path() / "bin";
  const auto program = bin / texts::kComponentName;
  ASSERT_TRUE(fs::is_regular_file(program));
  auto pinned =
      corvane_node::engine::verify_engine_variant(bin / "engine/llama-server", std::nullopt);
  EXPECT_TRUE(pinned.has_value()) << pinned.error().to_string();

  auto status = status_of(program);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("engine_available"), json::value(true)) << json::serialize(*status);
  EXPECT_EQ(status->at("engine_path"),
            json::value((fs::canonical(bin) / "engine/llama-server").string()));

  const std::string id(common::build::application_id());
  const auto share = prefix.path() / "share";
  const auto entry = read_text(share / "applications" / (id + ".desktop"));
  for (const auto& line : std::vector<std::string>{
           "[Desktop Entry]", "Type=Application", fmt::format("Name={}", texts::kProductName),
           fmt::format("Comment={}", texts::kDescription), fmt::format("Exec={}", program.string()),
           fmt::format("Icon={}", id)}) {
    EXPECT_NE(entry.find(line + "\n"), std::string::npos) << line << " in\n" << entry;
  }
  const auto meta = read_text(share / "metainfo" / (id + ".metainfo.xml"));
  for (const auto& part : std::vector<std::string>{
           fmt::format("<id>{}</id>", id), fmt::format("<name>{}</name>", texts::kComponentName),
           fmt::format("<summary>{}</summary>", texts::kDescription),
           fmt::format("<launchable type=\"desktop-id\">{}.desktop</launchable>", id)}) {
    EXPECT_NE(meta.find(part), std::string::npos) << part << " in\n" << meta;
  }
  const auto icon = read_text(share / "icons/hicolor/scalable/apps" / (id + ".svg"));
  EXPECT_EQ(icon.rfind("<?xml", 0), 0U);
}

}  // namespace
}  // namespace corvane_desktop::app::testing
