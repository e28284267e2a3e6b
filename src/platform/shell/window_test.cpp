// The shell in a real window under a private Xvfb display and session bus, driven by the test page
// of testdata/pages (which reports what it sees through the command bridge).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>

#include "platform/shell/testsupport/display.hpp"

namespace platform::shell {
namespace {

namespace json = boost::json;
using namespace testsupport;

const std::string kApp = CORVANE_BINARY_DIR "/src/platform/shell/shell-test-app";
// A sanitizer build of WebKit on a loaded machine can take most of a minute to show its first page.
constexpr auto kPageWait = std::chrono::seconds(120);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellWindow, PageCallsEventsPolicyNavigationAndOpener) {
  TempDir home("shell-window");
  auto desktop = Desktop::start(home.path());
  ASSERT_TRUE(desktop);
  const auto url_log = home.path() / "opened.txt";
  install_url_recorder(home.path(), url_log);
  auto app = Process::start({kApp}, desktop->env());
  ASSERT_TRUE(app);

  std::map<std::string, json::value> reports;
  auto collect = [&](const std::string& step) {
    auto line = app->wait_line(
        [&](const std::string& l) {
          return l.starts_with("REPORT ") && l.find("\"step\":\"" + step + "\"") != std::string::npos;
        },
        kPageWait);
    if (!line) return json::value();
    return json::parse(line->substr(7)).as_object().at("value");
  };

  EXPECT_EQ(collect("start"), json::parse(R"j({"background":"rgb(18, 52, 86)"})j"));
  EXPECT_EQ(collect("echo"), json::parse(R"({"x":[1,"é"]})"));
  EXPECT_EQ(collect("unknown"), json::value("Command Echo not found"));
  EXPECT_EQ(collect("event-before-reply"), json::parse(R"([{"n":7}])"));
  EXPECT_EQ(collect("bytes"), json::parse(R"({"bytes":3})"));
  // The script whose text no longer matches its hash, and one added at run time, did not run.
  EXPECT_EQ(collect("scripts"), json::parse(R"({"second":false,"dynamic":false})"));
  EXPECT_EQ(collect("op-denied"), json::value("shell operation updater.check is not allowed"));
  EXPECT_EQ(collect("opener-far"), json::value("the opener may not open https://far.test/x"));
  EXPECT_EQ(collect("opener-plain-http"), json::value("the opener may not open http://hub.test/verify"));
  EXPECT_EQ(collect("opener-near"), json::value(nullptr));
  EXPECT_EQ(collect("raw"), json::value("undefined"));
  EXPECT_TRUE(app->wait_line_starting("shell: dropped a page call without the invocation key", 5s));
  EXPECT_EQ(collect("after-navigation"), json::value("app://localhost/index.html"));

  // The opener and the link script handed exactly the in-scope URLs to the desktop's handler.
  EXPECT_TRUE(eventually(
      [&] { return read_file(url_log) == "https://hub.test/verify?code=1\nhttps://hub.test/link\n"; },
      10s))
      << read_file(url_log);
  EXPECT_TRUE(app->running());
}

TEST(ShellWindow, SecondLaunchHandsOverToTheRunningInstanceAndExitsZero) {
  TempDir home("shell-second");
  auto desktop = Desktop::start(home.path());
  ASSERT_TRUE(desktop);
  auto first = Process::start({kApp}, desktop->env());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_line_starting("REPORT", kPageWait));
  ASSERT_TRUE(desktop->bus->has_owner("org.corvane.ShellTest"));

  auto second = Process::start({kApp, "--flag", "x y"}, desktop->env(), home.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(60s), 0);
  auto handed = first->wait_line_starting("SECOND ", 10s);
  ASSERT_TRUE(handed);
  const auto got = json::parse(handed->substr(7)).as_object();
  EXPECT_EQ(got.at("args"), json::parse(R"([")" + kApp + R"(","--flag","x y"])"));
  EXPECT_EQ(got.at("cwd"), json::value(home.path().string()));
  for (const auto& l : second->lines()) EXPECT_NE(l, "SETUP");
  EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace platform::shell
