/*
 * Checks what start-up makes of the files it finds, and what it leaves behind. The StartUp cases
 * prepare a data directory, call start, and then look at Inner, the log, the disk or the answer of
 * a page command. The fixture's identity cache is the one start-up fills, so a case can fill it
 * beforehand or query it afterwards. The last test uses an IdentityCache of its own, without any
 * state.
 */
#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

class StartUp : public DesktopFixture {};

TEST_F(StartUp, FirstLaunchCreatesTheDirectoryAndIdentityWithDefaults) {
  // Several missing levels, so start-up has to create the parents as well as the directory itself.
  data_dir = home.path() / "a" / "b" / ".corvane";
  start();
  EXPECT_EQ(std::filesystem::file_size(data_dir / "identity.seed"), 32u);
  with_inner([&](Inner& i) {
    EXPECT_FALSE(i.privacy_accepted);
    EXPECT_EQ(i.tracker, build::default_hub_base());
    EXPECT_EQ(i.data_dir, data_dir);
    EXPECT_EQ(i.settings(), [] {
      auto d = PersistedConfig::defaults();
      return d;
    }());
    EXPECT_EQ(i.assistant, nullptr);
    EXPECT_EQ(i.assistant_gap, "not_hosting");
    EXPECT_FALSE(i.hosting());
    return 0;
  });
  // Start-up opens telemetry twice, yet the single line shows that the identity was created once.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event\":\"identity.created\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "config.json"));  // start-up never writes it
}

TEST_F(StartUp, SettingsAndTrackerComeFromConfigJson) {
  // A blank or null tracker gives the built-in hub, but one with text keeps its surrounding
  // spaces. The array is not read by position: its first element is an address, and the built-in
  // hub is still expected.
  struct Case {
    std::string text;
    std::string tracker;
  } cases[] = {
      {R"({"tracker":"   "})", std::string(build::default_hub_base())},
      {R"({"tracker":"  https://h.test  ","execution_preset":"deep"})", "  https://h.test  "},
      {R"(["https://a.test", null, true, true, true, "fast", false, false, true, 1])",
       std::string(build::default_hub_base())},
      {R"({"tracker":null})", std::string(build::default_hub_base())},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(data_dir);
    write_text(data_dir / "config.json", c.text);
    // Runs again over the same directory, so only config.json differs between rounds.
    start();
    EXPECT_EQ(with_inner([](Inner& i) { return i.tracker; }), c.tracker) << c.text;
  }
}

TEST_F(StartUp, AWrongSizeIdentityIsCachedAsItsErrorAndConsentIsFalse) {
  std::filesystem::create_directories(data_dir);
  write_text(data_dir / "identity.seed", "short");
  start();
  EXPECT_FALSE(with_inner([](Inner& i) { return i.privacy_accepted; }));
  // Still the 5 bytes of "short": the file is left as found, not replaced by a new seed.
  EXPECT_EQ(std::filesystem::file_size(data_dir / "identity.seed"), 5u);
  // Every later use sees the same text, whatever directory it names.
  auto first = identity.get(home.path() / "elsewhere", *state->telemetry);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().to_string().find("has 5 bytes; expected exactly 32 \u2014 move it aside to re-enroll"),
            std::string::npos)
      << first.error().to_string();
  // The command reports the cached error word for word instead of reading the identity again.
  auto answer = call("accept_privacy", "{}");
  EXPECT_EQ(answer.error, first.error().to_string());
}

TEST_F(StartUp, ConsentIsReadFromTheStore) {
  std::filesystem::create_directories(data_dir);
  auto tel = open_node_telemetry(data_dir);
  // The identity has to exist before start, because the consent is recorded under the id derived
  // from its key.
  auto id = identity.get(data_dir, *tel);
  ASSERT_TRUE(id.has_value());
  {
    // The file name and the consent key are spelled out, so a change to the constants start-up
    // uses fails here. The block closes the store before start opens it.
    auto store = corvane_store::Store::open(data_dir / "state.sqlite");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->record_license(corvane_identity::installation::installation_id_for(id->public_key()),
                                      "privacy-gate"));
  }
  start();
  EXPECT_TRUE(with_inner([](Inner& i) { return i.privacy_accepted; }));
}

TEST_F(StartUp, ALogsPathThatIsAFileGivesMemoryOnlyTelemetry) {
  std::filesystem::create_directories(data_dir);
  write_text(data_dir / "logs", "not a directory");
  start();
  EXPECT_EQ(read_text(data_dir / "logs"), "not a directory");
  // Commands still have to work when there is no log directory to write to.
  EXPECT_TRUE(call("set_pairing_allowed", R"({"allowed":true})").ok);
}

TEST(IdentityCacheCell, TheFirstCallsDirectoryWins) {
  platform::shell::testsupport::TempDir a("id-a"), b("id-b");
  IdentityCache cache;
  auto tel = corvane_telemetry::Telemetry::memory().first;
  auto first = cache.get(a.path(), *tel);
  auto second = cache.get(b.path(), *tel);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->public_key(), second->public_key());
  // The second directory is not even touched: the cached identity answers before a seed is created
  // there.
  EXPECT_FALSE(std::filesystem::exists(b.path() / "identity.seed"));
}

}  // namespace
}  // namespace corvane_desktop::app::testing
