// The real program in a real window: under a private Xvfb display and session bus, driven through
// WebKitGTK's WebDriver, and launched twice to see the hand-over.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fstream>

#include "corvane_desktop/app.hpp"
#include "corvane_desktop/common/build_settings.hpp"
#include "platform/shell/testsupport/webdriver.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

using namespace platform::shell::testsupport;

const std::filesystem::path kProgram = CORVANE_DESKTOP_PROGRAM;
const std::filesystem::path kArtifacts = CORVANE_BINARY_DIR "/test-artifacts";

// The page re-renders its status on every poll, so an element found can be replaced before its
// text is read: look it up again then.
std::string text_of(WebDriver& d, const std::string& selector) {
  std::string error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto el = d.find_css(selector);
    if (!el) return "<" + el.error() + ">";
    auto t = d.text(*el);
    if (t) return *t;
    error = t.error();
    if (error.find("tale element") == std::string::npos) break;
  }
  return "<" + error + ">";
}

TEST(DesktopWindow, ThePageShowsTheStatusAndTalksToTheProgramThroughWebDriver) {
  TempDir home("desktop-e2e");
  auto desktop = Desktop::start(home.path());
  ASSERT_TRUE(desktop);
  auto driver = WebDriver::start(desktop->env());
  ASSERT_TRUE(driver);
  auto session = driver->new_session(kProgram, {"--automation"});
  ASSERT_TRUE(session.has_value()) << session.error();

  EXPECT_EQ(driver->url(), "app://localhost/index.html");
  EXPECT_EQ(driver->title(), "Corvane");
  // The page's own script ran under its policy and got the status record.
  EXPECT_TRUE(eventually([&] { return text_of(*driver, "#conn-note") == "live"; }, 120s))
      << text_of(*driver, "#conn-note") << " " << text_of(*driver, "#error-banner");
  EXPECT_EQ(text_of(*driver, "#version-tag"), "v0.2.42");
  EXPECT_EQ(text_of(*driver, "#foot-version"), "v0.2.42");
  EXPECT_EQ(driver->execute("return document.getElementById('tracker-url').value;"),
            boost::json::value(build::default_hub_base()));
  // No consent yet: the first-run gate is shown.
  EXPECT_TRUE(eventually(
      [&] {
        return driver->execute("const g = document.getElementById('privacy-gate');"
                               "return g.getClientRects().length > 0 && g.textContent.includes('Before you host');") ==
               boost::json::value(true);
      },
      10s));
  auto data_dir = driver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SHELL__.invoke('get_status', {}).then((s) => done(s.data_dir), (e) => done('error: ' + e));");
  EXPECT_EQ(data_dir, boost::json::value((home.path() / ".corvane").string()));

  // A command round trip from the page's script: a setting changes and the status shows it.
  auto round_trip = driver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SHELL__.invoke('set_execution_preset', {preset: 'deep'})"
      "  .then(() => window.__SHELL__.invoke('get_status', {}))"
      "  .then((s) => done(s.execution_preset), (e) => done('error: ' + e));");
  EXPECT_EQ(round_trip, boost::json::value("deep"));
  auto refused = driver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SHELL__.invoke('set_cloud_key', {}).then(() => done('resolved'), (e) => done(e));");
  EXPECT_EQ(refused, boost::json::value("invalid args `provider` for command `set_cloud_key`: command "
                                        "set_cloud_key missing required key provider"));
  auto unknown = driver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SHELL__.invoke('Get_status', {}).then(() => done('resolved'), (e) => done(e));");
  EXPECT_EQ(unknown, boost::json::value("Command Get_status not found"));
  EXPECT_TRUE(eventually(
      [&] { return read_text(home.path() / ".corvane/config.json").find("\"deep\"") != std::string::npos; },
      5s));

  // An event reaches the page: the program answers a cleared chat with its event.
  auto event = driver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SHELL__.event.listen('chat-cleared', (e) => done(e.event + ' ' + JSON.stringify(e.payload)));"
      "window.__SHELL__.invoke('clear_chat', {}).catch((e) => done('error: ' + e));");
  EXPECT_EQ(event, boost::json::value("chat-cleared null"));

  // The page cannot navigate away from itself.
  (void)driver->execute("location.href = 'https://elsewhere.example/'; return 1;");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(driver->url(), "app://localhost/index.html");
  EXPECT_EQ(text_of(*driver, "#conn-note"), "live");

  auto png = driver->screenshot();
  ASSERT_TRUE(png.has_value()) << png.error();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 4), "\x89PNG");
  std::filesystem::create_directories(kArtifacts);
  std::ofstream(kArtifacts / "desktop-window.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

TEST(DesktopWindow, ASecondLaunchHandsOverAndExitsZeroWithoutTouchingAnyFile) {
  TempDir home("desktop-second");
  auto desktop = Desktop::start(home.path());
  ASSERT_TRUE(desktop);
  auto first = Process::start({kProgram.string()}, desktop->env());
  ASSERT_TRUE(first);
  const auto data = home.path() / ".corvane";
  ASSERT_TRUE(eventually(
      [&] {
        return desktop->bus->has_owner(std::string(build::application_id())) &&
               std::filesystem::exists(data / "state.sqlite");
      },
      120s));
  // Names, sizes and modification times of the data directory's files. A file the first
  // instance removes while it is listed (the store's journal) is left out, not an error. The
  // log is left out too: the first instance's page keeps polling and its failures are logged.
  const auto log = data / "logs/node.jsonl";
  auto listing = [&] {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(data, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code stat_ec;
      if (!it->is_regular_file(stat_ec) || it->path() == log) continue;
      const auto size = it->file_size(stat_ec);
      if (stat_ec) continue;
      const auto written = it->last_write_time(stat_ec);
      if (stat_ec) continue;
      out[it->path().string()] =
          std::to_string(size) + "@" + std::to_string(written.time_since_epoch().count());
    }
    return out;
  };
  // The first instance's set-up writes the store for a while on a loaded machine: list the files
  // once they have stayed the same for a second and no journal is open.
  std::map<std::string, std::string> before;
  ASSERT_TRUE(eventually(
      [&] {
        auto now = listing();
        const bool settled = now == before && !std::filesystem::exists(data / "state.sqlite-journal");
        before = std::move(now);
        if (!settled) std::this_thread::sleep_for(1s);
        return settled;
      },
      60s));

  // A set-up logs how it got the identity: the second launch must add no such line.
  auto identity_lines = [&] {
    const auto text = read_text(log);
    std::size_t n = 0;
    for (auto at = text.find("\"event\":\"identity."); at != std::string::npos;
         at = text.find("\"event\":\"identity.", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto identity_before = identity_lines();
  EXPECT_EQ(identity_before, 1u);

  auto second = Process::start({kProgram.string(), "--anything"}, desktop->env());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(30s), 0);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(identity_lines(), identity_before);
}

// Under --automation the program registers under a bus name of its data directory: a second
// automated launch on the same directory hands over and exits 0, while one on another directory
// runs beside it.
TEST(DesktopWindow, UnderAutomationOneInstanceRunsPerDataDirectory) {
  TempDir home("desktop-automated");
  TempDir other("desktop-automated-other");
  auto desktop = Desktop::start(home.path());
  ASSERT_TRUE(desktop);
  auto env = desktop->env();
  auto first = Process::start({kProgram.string(), "--automation"}, env);
  ASSERT_TRUE(first);
  const auto data = home.path() / ".corvane";
  const auto id = automation_application_id(data);
  EXPECT_NE(id, std::string(build::application_id()));
  ASSERT_TRUE(eventually(
      [&] { return desktop->bus->has_owner(id) && std::filesystem::exists(data / "state.sqlite"); },
      120s));

  auto second = Process::start({kProgram.string(), "--automation"}, env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(60s), 0);
  EXPECT_TRUE(first->running());

  env["HOME"] = other.path().string();
  const auto other_data = other.path() / ".corvane";
  auto beside = Process::start({kProgram.string(), "--automation"}, env);
  ASSERT_TRUE(beside);
  EXPECT_TRUE(eventually(
      [&] {
        return desktop->bus->has_owner(automation_application_id(other_data)) &&
               std::filesystem::exists(other_data / "state.sqlite");
      },
      120s));
  EXPECT_TRUE(beside->running());
  EXPECT_TRUE(first->running());
}

TEST(DesktopWindow, WithoutADisplayTheProgramSaysSoAndExits101) {
  TempDir home("desktop-nodisplay");
  auto p = Process::start({kProgram.string()},
                          {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"HOME", home.path().string()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait_exit(30s), 101);
  EXPECT_TRUE(p->wait_line_starting("corvane desktop shell failed to start: cannot open display", 1s))
      << (p->lines().empty() ? "" : p->lines().front());
}

}  // namespace
}  // namespace corvane_desktop::app::testing
