/*
 * Checks the settings readers and writers with tables of texts and with files in temporary
 * directories. The table tests compare whole parsed results, none standing for a refused text. The
 * file tests write a starting file, call the writer and look at the bytes, the mode or the file
 * set aside. One test forks a child that rewrites config.json until it is killed, while the parent
 * keeps reading the file.
 */
#include "corvane_desktop/common/settings_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "corvane_desktop/common/build_settings.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::common {
namespace {

using namespace std::chrono_literals;
using preset::ExecutionPreset;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

PersistedConfig defaults() { return PersistedConfig::defaults(); }

// Missing members and the unknown "zzz" leave defaults in place, and "Fast" reads as fast, which
// is the default too. Refused are a repeated key, a wrong type, a tenth array element, text after
// the record, a byte that is not UTF-8 and a text over the size limit.
TEST(ConfigFile, ReadingRules) {
  auto with = [](auto change) {
    auto c = defaults();
    change(c);
    return c;
  };
  // As long as the limit by itself, so "{}" + big is two bytes over; trailing spaces are valid
  // JSON, so the size alone refuses it.
  const std::string big(kConfigMaxBytes, ' ');
  struct Case {
    std::string text;
    std::optional<PersistedConfig> want;  // none: invalid, the defaults are used
  } cases[] = {
      {"{}", defaults()},
      {" \n{ } \t", defaults()},
      {R"({"execution_preset":"Fast"})", defaults()},
      {R"({"execution_preset":"verified","zzz":{"a":[1,{"b":null}]},"allow_cross_check":false})",
       with([](auto& c) {
         c.execution_preset = ExecutionPreset::verified;
         c.allow_cross_check = false;
       })},
      {R"(["  hub  ", null])", with([](auto& c) { c.tracker = "  hub  "; })},
      {R"(["h", "cvp1:x", false, false, false, "deep", true, true, false])", with([](auto& c) {
         c.tracker = "h";
         c.profile_id = "cvp1:x";
         c.allow_swarm_pairing = c.allow_content_carriage = c.allow_cross_check = false;
         c.execution_preset = ExecutionPreset::deep;
         c.composed_unlock = c.assistant_acknowledged = true;
         c.assistant_enabled = false;
       })},
      {R"(["h", null, true, true, true, "fast", false, false, true, 10])", std::nullopt},
      {R"({"profile_id":"a","profile_id":"b"})", std::nullopt},
      {R"({"tracker":null})", std::nullopt},
      {R"({"profile_id":5})", std::nullopt},
      {R"({"allow_cross_check":0})", std::nullopt},
      {R"({"execution_preset":1})", std::nullopt},
      {R"({"profile_id":"a"} x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"\"tracker\"", std::nullopt},
      {"{\"other\":\"\xff\"}", std::nullopt},
      {"{}" + big, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config(c.text), c.want) << c.text.substr(0, 80);
  }
}

TEST(ConfigFile, BlankTrackerGivesTheBuiltInHub) {
  auto c = defaults();
  // Includes U+00A0, so trim has to know more than the ASCII spaces for this tracker to count as
  // blank.
  c.tracker = " \t\u00a0";
  EXPECT_EQ(hub_base_of(c), build::default_hub_base());
  c.tracker = "  https://x  ";
  EXPECT_EQ(hub_base_of(c), "  https://x  ");
}

TEST(ModelHubSetting, OriginForms) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://models.example", "https://models.example"},
      {" https://models.example:8443// ", "https://models.example:8443"},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
      {"http://localhost:5000", "http://localhost:5000"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      {"http://models.example", std::nullopt},  // plain text to another machine
      {"https://models.example/mirror", std::nullopt},
      {"https://models.example?x=1", std::nullopt},
      {"https://models.example#top", std::nullopt},
      {"ftp://models.example", std::nullopt},
      {"models.example", std::nullopt},
      {"https://user:pw@models.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_hub_origin(c.text), c.origin) << c.text;
}

// The environment before config.json before the default; a value that is no origin is passed
// over for the next place, and a config.json the record reader rejects still gives its member.
TEST(ModelHubSetting, PlacesInOrder) {
  TempDir dir("model-hub-setting");
  // Sets the variable for the whole process or, given null, removes it, so each row sets its own
  // state and the test clears it at the end.
  const auto env = [](const char* value) {
    if (value)
      ::setenv("CVP_MODEL_HUB", value, 1);
    else
      ::unsetenv("CVP_MODEL_HUB");
  };
  const std::string fallback = "https://fallback.example";
  // A null env means the variable is unset, while " " is set but blank; both let config.json
  // decide, and neither shows up in passed_over.
  struct Case {
    const char* env;
    std::string config;  // empty: no file
    std::string origin;
    std::vector<std::string> passed_over;
  } cases[] = {
      {nullptr, "", fallback, {}},
      {" ", R"({"model_hub":"https://a.example/"})", "https://a.example", {}},
      {"https://e.example", R"({"model_hub":"https://a.example"})", "https://e.example", {}},
      {"http://e.example",
       R"({"model_hub":"https://a.example"})",
       "https://a.example",
       {"http://e.example"}},
      {nullptr, R"({"model_hub":"https://a.example/x"})", fallback, {"https://a.example/x"}},
      {nullptr, R"({"model_hub":7})", fallback, {}},
      {nullptr, R"({"tracker":5,"model_hub":"https://a.example"})", "https://a.example", {}},
      {nullptr, R"(["https://hub.example"])", fallback, {}},
      {nullptr, "not json", fallback, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Without this, a row with no config would read the file of the row before.
    std::filesystem::remove(dir.path() / "config.json");
    if (!c.config.empty()) write_text(dir.path() / "config.json", c.config);
    env(c.env);
    const auto got = model_hub_setting(dir.path(), fallback);
    EXPECT_EQ(got.origin, c.origin);
    EXPECT_EQ(got.passed_over, c.passed_over);
  }
  env(nullptr);
}

class ConfigWrite : public ::testing::Test {
 protected:
  TempDir dir{"config-write"};
  std::filesystem::path file() const { return dir.path() / "config.json"; }
};

// A repeated key makes parse_config refuse a text, but the merge accepts the doubled "tracker".
// The unknown "zeta" and the file's allow_cross_check survive, while the mirror supplies the rest.
TEST_F(ConfigWrite, MergesIntoWhatTheFileHoldsSortedAndPretty) {
  write_text(file(), R"({"zeta":[1,{"b":2.5}],"allow_cross_check":false,"tracker":"old","tracker":"older"})");
  auto mirror = defaults();
  mirror.tracker = " https://hub.test ";
  mirror.profile_id = "cvp1:p";
  mirror.allow_cross_check = true;  // not the program's to write
  mirror.execution_preset = ExecutionPreset::balanced;
  ASSERT_TRUE(write_config(dir.path(), mirror).has_value());
  // Compared as one string, which fixes the key order, the two-space indent and the absence of a
  // final newline.
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"allow_content_carriage\": true,\n"
            "  \"allow_cross_check\": false,\n"
            "  \"allow_swarm_pairing\": true,\n"
            "  \"assistant_acknowledged\": false,\n"
            "  \"assistant_enabled\": true,\n"
            "  \"composed_unlock\": false,\n"
            "  \"execution_preset\": \"balanced\",\n"
            "  \"profile_id\": \"cvp1:p\",\n"
            "  \"tracker\": \" https://hub.test \",\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": 2.5\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = read_config(dir.path());
  EXPECT_FALSE(back.allow_cross_check);
  EXPECT_EQ(back.tracker, " https://hub.test ");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.invalid"));
}

// A cut-off object, an array starting with a number and a text one byte over the limit are moved
// aside. The five-element array is merged instead: its last element is allow_cross_check, so false
// has to reach the new file.
TEST_F(ConfigWrite, WhatCannotBeMergedIsSetAsideNotLost) {
  struct Case {
    std::string old_text;
    bool set_aside;
    std::optional<bool> cross_check;  // what the rewrite holds
  } cases[] = {
      {"{\"allow_cross_check\": false,", true, std::nullopt},
      {"[1, 2]", true, std::nullopt},
      {R"(["h", null, true, true, false])", false, false},  // the array form, carried over
      {std::string(kConfigMaxBytes + 1, ' '), true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A set-aside file left by the previous row would falsify the exists check below.
    std::filesystem::remove(dir.path() / "config.json.invalid");
    write_text(file(), c.old_text);
    ASSERT_TRUE(write_config(dir.path(), defaults()).has_value());
    auto now = boost::json::parse(read_text(file())).as_object();
    // Eight members come from the mirror; the ninth is there only if the old file supplied
    // allow_cross_check.
    EXPECT_EQ(now.size(), c.cross_check ? 9u : 8u);
    if (c.cross_check) {
      EXPECT_EQ(now.at("allow_cross_check"), *c.cross_check);
    }
    EXPECT_EQ(std::filesystem::exists(dir.path() / "config.json.invalid"), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(read_text(dir.path() / "config.json.invalid"), c.old_text);
    }
  }
}

// Whoever reads config.json while it is rewritten, or after the writer was killed at any moment,
// finds the old content or the new one, never a part of either.
TEST_F(ConfigWrite, ReadersAndAKilledWriterNeverSeeAPartialFile) {
  // Takes many reads of read_small_file's 8192-byte buffer, yet stays below kConfigMaxBytes; past
  // that limit the file would be set aside and the filler lost.
  const std::string filler(300000, 'f');
  write_text(file(), "{\"filler\":\"" + filler + "\"}");
  // The child changes only assistant_enabled, so old and new content both parse and carry the
  // complete filler; anything else counts as partial.
  auto whole = [&] {
    boost::system::error_code ec;
    auto v = boost::json::parse(read_text(file()), ec);
    return !ec && v.is_object() && v.as_object().contains("filler") &&
           v.as_object().at("filler").as_string() == filler;
  };
  for (int round = 0; round < 4; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stays in this loop until SIGKILL ends it, so it does not return into the test
    // runner.
    if (child == 0) {
      auto mirror = defaults();
      for (int i = 0;; ++i) {
        // Makes consecutive rewrites differ: true for i = 0, false for i = 1.
        mirror.assistant_enabled = i % 2 == 0;
        (void)write_config(dir.path(), mirror);
      }
    }
    int partial = 0;
    const auto until = std::chrono::steady_clock::now() + 250ms;
    while (std::chrono::steady_clock::now() < until) partial += whole() ? 0 : 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(partial, 0) << "round " << round;
    // waitpid has returned by now, so this sees what the kill left behind, with no writer running.
    EXPECT_TRUE(whole()) << "round " << round;
  }
  // No temporary sibling is left in the way of the next rewrite.
  ASSERT_TRUE(write_config(dir.path(), defaults()).has_value());
}

// An object may give its keys in either order and hold unknown ones; an array needs exactly two
// elements. A missing or repeated key, a value that is not a string or text after the record gives
// none.
TEST(CloudKeyFile, ReaderForms) {
  struct Case {
    std::string_view text;
    std::optional<CloudKeyRecord> want;
  } cases[] = {
      {R"({"api_key":"k","provider":"p"})", CloudKeyRecord{"p", "k"}},
      {R"( {"provider":"p","x":[1],"api_key":"k"} )", CloudKeyRecord{"p", "k"}},
      {R"(["deepseek","k"])", CloudKeyRecord{"deepseek", "k"}},
      {R"({"provider":"p"})", std::nullopt},
      {R"({"provider":"p","provider":"q","api_key":"k"})", std::nullopt},
      {R"({"provider":"p","api_key":5})", std::nullopt},
      {R"(["p"])", std::nullopt},
      {R"(["p","k","x"])", std::nullopt},
      {R"({"provider":"p","api_key":"k"}x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cloud_key(c.text), c.want) << c.text;
}

TEST(CloudKeyFile, WriterReplacesTheFileOwnerOnly) {
  TempDir dir("cloud-key");
  const auto path = dir.path() / "cloud_key.json";
  // This file is made 0644, so the 0600 found below shows that the old mode was not carried over.
  write_text(path, "old");
  ::chmod(path.c_str(), 0644);
  // The quote and the backslash must be escaped on writing and restored on reading; the raw text
  // and the record read back check one each.
  ASSERT_TRUE(write_cloud_key(dir.path(), {"deepseek", "a\"b\\c"}).has_value());
  EXPECT_EQ(read_text(path), R"({"provider":"deepseek","api_key":"a\"b\\c"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_cloud_key(dir.path()), (CloudKeyRecord{"deepseek", "a\"b\\c"}));
  delete_cloud_key(dir.path());
  EXPECT_EQ(read_cloud_key(dir.path()), std::nullopt);
  // The writer does not create the data directory: a missing one is an error for the caller.
  EXPECT_FALSE(write_cloud_key(dir.path() / "missing", {"deepseek", "k"}).has_value());
}

}  // namespace
}  // namespace corvane_desktop::common
