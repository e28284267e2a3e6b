/*
 * Checks how advisory.json is read, first through real files and then through text alone. The
 * fixture gives the file tests a temporary directory in which they write, replace or remove the
 * one file before loading it. Those tests cover the defaults, a file with every key, and failures
 * that must name the path. The table test feeds texts straight to the parser and compares either
 * the whole resulting configuration or the error text, so it also fixes which error is reported
 * when two keys are bad.
 */
#include "corvane_node/advisory/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <fstream>

#include "corvane_node/test_support.hpp"

namespace corvane_node::advisory {
namespace {

// `dir` must stay declared before `file`, whose initialiser asks it for the path.
class AssistantConfigFile : public ::testing::Test {
 protected:
  corvane_node::testing::TempDir dir;
  std::filesystem::path file = dir.path() / "advisory.json";

  void write(std::string_view text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a load follows. Truncation drops what an earlier write left, and binary mode keeps the bytes
    // as given.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(AssistantConfigFile, MissingFileGivesTheDefaults) {
  // Nothing has been written yet, so the open fails with ENOENT, the one read error that is
  // answered with the defaults.
  auto c = AdvisoryConfig::load(dir.path());
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->max_calls_per_day, 300u);
  EXPECT_EQ(c->max_calls_per_hour, 60u);
  EXPECT_EQ(c->max_turns_per_conversation, 40u);
  EXPECT_EQ(c->idle_reset_ms, 900000u);
  EXPECT_EQ(c->history_turns_sent, 12u);
  EXPECT_EQ(c->max_request_bytes, 49152u);
  EXPECT_EQ(c->max_completion_tokens, 1024u);
  EXPECT_EQ(c->request_timeout_ms, 45000u);
  // The numbers above pin the defaults themselves; this comparison pins that loading adds nothing
  // to them.
  EXPECT_EQ(*c, AdvisoryConfig{});
}

TEST_F(AssistantConfigFile, ReadsEveryKeyOfAWrittenFile) {
  // The hourly limit and the idle time sit at the maximum of their 32-bit and 64-bit types, and
  // the daily limit at 0. The last two keys are unknown and must be passed over, whatever the type
  // of their values.
  write(R"({
  "assistant.enabled": false,
  "assistant.max_calls_per_day": 0,
  "assistant.max_calls_per_hour": 4294967295,
  "assistant.max_turns_per_conversation": 7,
  "assistant.idle_reset_ms": 18446744073709551615,
  "assistant.history_turns_sent": 2,
  "assistant.max_request_bytes": 1024,
  "assistant.max_completion_tokens": 64,
  "assistant.request_timeout_ms": 5000,
  "assistant.colour": "blue",
  "other": {"nested": [1, 2]}
}
)");
  auto c = AdvisoryConfig::load(dir.path());
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  // All nine members are spelled out with values unlike their defaults, so a key that was skipped,
  // or stored in another key's member, breaks the equality.
  EXPECT_EQ(*c, (AdvisoryConfig{.enabled = false,
                                .max_calls_per_day = 0,
                                .max_calls_per_hour = 4294967295u,
                                .max_turns_per_conversation = 7,
                                .idle_reset_ms = 18446744073709551615u,
                                .history_turns_sent = 2,
                                .max_request_bytes = 1024,
                                .max_completion_tokens = 64,
                                .request_timeout_ms = 5000}));
}

TEST_F(AssistantConfigFile, UnreadableOrBrokenFilesNameThePath) {
  const auto prefix = file.string() + ": ";
  // The text ends inside the word true, so the parser fails before any key is looked at.
  write("{\"assistant.enabled\": tru");
  auto truncated = AdvisoryConfig::load(dir.path());
  ASSERT_FALSE(truncated.has_value());
  // The prefix follows the path because the parse error is embedded with its own text; the outer
  // error adds the same prefix once more in front, as the next check shows.
  EXPECT_TRUE(truncated.error().detail().starts_with(prefix + "advisory config: invalid JSON: "))
      << truncated.error().detail();
  EXPECT_TRUE(truncated.error().to_string().starts_with("advisory config: " + prefix));

  // Valid JSON with a bad value: the path must also be put before errors that come from the key
  // checks.
  write("{\"assistant.max_calls_per_day\": -1}");
  auto bad_key = AdvisoryConfig::load(dir.path());
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().detail(),
            prefix + "advisory config: assistant.max_calls_per_day must be an unsigned integer");

  // The byte 0xFF occurs nowhere in UTF-8. The file is refused before parsing, although its JSON
  // structure is complete.
  write("{\"x\": \"\xff\"}");
  auto not_utf8 = AdvisoryConfig::load(dir.path());
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().detail().starts_with(prefix)) << not_utf8.error().detail();

  std::filesystem::remove(file);
  // A directory can be opened for reading, so this failure comes from the read call and not from
  // the open.
  std::filesystem::create_directory(file);
  auto directory = AdvisoryConfig::load(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().detail(), prefix + "Is a directory");
  // Clears the directory away, since the write below needs a plain file at the same path.
  std::filesystem::remove(file);

  if (::geteuid() != 0) {  // root reads whatever the mode says
    // The file has to be written before its mode is cleared; afterwards this user could not open
    // it for writing either.
    write("{}");
    ::chmod(file.c_str(), 0);
    auto denied = AdvisoryConfig::load(dir.path());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().detail(), prefix + "Permission denied");
  }
}

TEST(AssistantConfig, ParseRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Set when the text must parse, and then compared whole; none when it must be refused.
    std::optional<AdvisoryConfig> config;
    std::string_view error;  // the text after "advisory config: ", when it fails
  };
  const AdvisoryConfig defaults;
  AdvisoryConfig disabled;
  disabled.enabled = false;
  AdvisoryConfig max_day;
  max_day.max_calls_per_day = 4294967295u;
  AdvisoryConfig zero_day;
  zero_day.max_calls_per_day = 0;
  // Numbers are judged by their written form as well as their size: 49152.0 and 3e2 are refused
  // though whole, and an integer one past the 64-bit maximum is reported as not unsigned rather
  // than as an overflow. The two cases with a pair of bad keys list them in the reverse of the
  // lookup order, so they fail if the order in the text decides the error.
  const Case cases[] = {
      {"empty object", "{}", defaults, ""},
      {"blank around", " \n {} \t\n", defaults, ""},
      {"switched off", R"({"assistant.enabled": false})", disabled, ""},
      {"nested object is another name", R"({"assistant": {"enabled": false}})", defaults, ""},
      {"enabled as text", R"({"assistant.enabled": "false"})", std::nullopt,
       "assistant.enabled must be a boolean"},
      {"enabled as number", R"({"assistant.enabled": 1})", std::nullopt,
       "assistant.enabled must be a boolean"},
      {"enabled null", R"({"assistant.enabled": null})", std::nullopt,
       "assistant.enabled must be a boolean"},
      {"u32 maximum", R"({"assistant.max_calls_per_day": 4294967295})", max_day, ""},
      {"u32 overflow", R"({"assistant.max_calls_per_day": 4294967296})", std::nullopt,
       "assistant.max_calls_per_day overflows u32"},
      {"hour overflow", R"({"assistant.max_calls_per_hour": 4294967296})", std::nullopt,
       "assistant.max_calls_per_hour overflows u32"},
      {"turns overflow", R"({"assistant.max_turns_per_conversation": 4294967296})", std::nullopt,
       "assistant.max_turns_per_conversation overflows u32"},
      {"history overflow", R"({"assistant.history_turns_sent": 4294967296})", std::nullopt,
       "assistant.history_turns_sent overflows u32"},
      {"tokens overflow", R"({"assistant.max_completion_tokens": 4294967296})", std::nullopt,
       "assistant.max_completion_tokens overflows u32"},
      {"u64 key takes a large value", R"({"assistant.request_timeout_ms": 4294967296})",
       [] {
         // This key is 64 bits wide, so the value that overflows the 32-bit keys by one is
         // accepted here.
         AdvisoryConfig c;
         c.request_timeout_ms = 4294967296u;
         return c;
       }(),
       ""},
      {"zero is valid", R"({"assistant.max_calls_per_day": 0})", zero_day, ""},
      {"fraction", R"({"assistant.max_request_bytes": 49152.0})", std::nullopt,
       "assistant.max_request_bytes must be an unsigned integer"},
      {"exponent", R"({"assistant.max_calls_per_day": 3e2})", std::nullopt,
       "assistant.max_calls_per_day must be an unsigned integer"},
      {"negative", R"({"assistant.max_request_bytes": -1})", std::nullopt,
       "assistant.max_request_bytes must be an unsigned integer"},
      {"null", R"({"assistant.max_request_bytes": null})", std::nullopt,
       "assistant.max_request_bytes must be an unsigned integer"},
      {"text", R"({"assistant.idle_reset_ms": "900000"})", std::nullopt,
       "assistant.idle_reset_ms must be an unsigned integer"},
      {"boolean", R"({"assistant.request_timeout_ms": true})", std::nullopt,
       "assistant.request_timeout_ms must be an unsigned integer"},
      {"beyond 64 bits", R"({"assistant.idle_reset_ms": 18446744073709551616})", std::nullopt,
       "assistant.idle_reset_ms must be an unsigned integer"},
      {"first key in lookup order wins",
       R"({"assistant.max_calls_per_day": -1, "assistant.enabled": 1})", std::nullopt,
       "assistant.enabled must be a boolean"},
      {"an overflow before a later type error",
       R"({"assistant.request_timeout_ms": "x", "assistant.max_calls_per_hour": 4294967296})",
       std::nullopt, "assistant.max_calls_per_hour overflows u32"},
      {"array", "[]", std::nullopt, "top level must be a flat JSON object"},
      {"string", "\"x\"", std::nullopt, "top level must be a flat JSON object"},
      {"number", "5", std::nullopt, "top level must be a flat JSON object"},
      {"trailing text", "{} {}", std::nullopt, "invalid JSON: "},
      {"truncated", R"({"assistant.enabled": tr)", std::nullopt, "invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto r = AdvisoryConfig::parse(c.text);
    if (c.config) {
      // Ends the test on an unexpected refusal, because the next line reads the value.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.config) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().detail().starts_with(c.error)) << c.name << ": " << r.error().detail();
    // An expected text ending in ": " is followed by the JSON parser's own wording, so only its
    // start is compared. Other errors must match to the last character.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().detail(), c.error) << c.name;
    }
    EXPECT_EQ(r.error().to_string(), "advisory config: " + r.error().detail());
  }
  // The tree form takes the same rules.
  EXPECT_FALSE(AdvisoryConfig::from_json(boost::json::value(nullptr)).has_value());
  // An expected equals a plain value only when it holds one, so this also checks that the empty
  // object was accepted.
  EXPECT_EQ(AdvisoryConfig::from_json(boost::json::object{}), AdvisoryConfig{});
}

}  // namespace
}  // namespace corvane_node::advisory
