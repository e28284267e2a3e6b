// The reply record and its labels as the page reads them, the history's size rule and the
// request messages' language hint.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "corvane_desktop/chat/chat_history.hpp"
#include "corvane_desktop/chat/chat_reply.hpp"
#include "corvane_desktop/common/preset.hpp"

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;
namespace {

namespace json = boost::json;

// The comparison is on the serialised text, so a change in member order fails the test even when
// the values stay equal.
TEST(ChatRecords, LabelsSerialiseInNameOrder) {
  EXPECT_EQ(json::serialize(spec_engage_fallback_label().to_json()),
            R"({"engaged":false,"reason":"composed_failed_before_first_token"})");
  EXPECT_EQ(json::serialize(measurement_unlocked_label(3).to_json()),
            R"({"engaged":true,"reason":"measurement_unlocked","rounds":3})");
  EXPECT_EQ(json::serialize(turn_not_local_label().to_json()),
            R"({"engaged":false,"reason":"turn_not_local"})");
  // Further members go before and after the fixed two by name, not by insertion.
  EngageLabel label{true, "elected", json::object{{"rounds", 2}, {"cohort", 1}}};
  EXPECT_EQ(json::serialize(label.to_json()), R"({"cohort":1,"engaged":true,"reason":"elected","rounds":2})");
}

// Unset optional members are left out altogether: the first reply has no error, cross_check or
// served_profile key. The counters and the content are written even when zero or empty, as the
// second reply shows.
TEST(ChatRecords, ReplyCarriesOnlyItsMembersSorted) {
  ChatReply reply;
  reply.content = "hi";
  reply.mode = "local single";
  reply.completion_tokens = 4;
  reply.elapsed_ms = 8;
  // 4 tokens in 8 ms make 4 * 1000 / 8 = 500 a second, which the serialiser writes as 5E2.
  reply.tokens_per_second = tokens_per_second(4, 8);
  reply.served_by = "local";
  reply.spec_engage = not_engaged("temperature_not_greedy");
  EXPECT_EQ(json::serialize(reply.to_json()),
            R"({"completion_tokens":4,"content":"hi","elapsed_ms":8,"mode":"local single",)"
            R"("served_by":"local","spec_engage":{"engaged":false,"reason":"temperature_not_greedy"},)"
            R"("tokens_per_second":5E2})");

  ChatReply error_reply;
  error_reply.mode = "local error";
  error_reply.served_by = "local";
  error_reply.error = ChatReplyError{"model_busy", "try later"};
  // JSON has no number for infinity, so the expected member is null.
  error_reply.tokens_per_second = std::numeric_limits<double>::infinity();
  error_reply.family_verified = true;
  error_reply.served_profile = "cvp1:x";
  error_reply.cross_check = not_engaged("no_reply");
  EXPECT_EQ(json::serialize(error_reply.to_json()),
            R"({"completion_tokens":0,"content":"","cross_check":{"engaged":false,"reason":"no_reply"},)"
            R"("elapsed_ms":0,"error":{"code":"model_busy","message":"try later"},"family_verified":true,)"
            R"("mode":"local error","served_by":"local","served_profile":"cvp1:x","tokens_per_second":null})");
}

TEST(ChatRecords, TokensPerSecondIsZeroWhenEitherIsZero) {
  EXPECT_EQ(tokens_per_second(0, 100), 0.0);
  EXPECT_EQ(tokens_per_second(10, 0), 0.0);
  // 3 tokens in 2000 ms make 3 * 1000 / 2000 = 1.5 a second.
  EXPECT_DOUBLE_EQ(tokens_per_second(3, 2000), 1.5);
}

// Parsing neither trims nor folds case: a blank, a line break or a capital makes the word unknown.
// Each accepted word must also survive the way back through preset::word.
TEST(ChatRecords, PresetWordsAreExact) {
  for (const char* word : {"Fast", " fast", "deep ", "", "FAST", "balanced\n"}) {
    EXPECT_FALSE(preset::from_str(word).has_value()) << '"' << word << '"';
  }
  for (const char* word : {"fast", "balanced", "deep", "verified", "maximum"}) {
    auto parsed = preset::from_str(word);
    ASSERT_TRUE(parsed.has_value()) << word;
    EXPECT_EQ(preset::word(*parsed), word);
  }
}

TEST(ChatHistory, UserTurnTrimsTheCopyToTheNewestTwenty) {
  struct Case {
    std::size_t stored;
    std::size_t after;
  };
  // Each pair holds the turns stored before the append and the turns left after it. Up to 19
  // stored turns nothing is dropped; from 20 on, the new turn pushes out the oldest.
  for (const auto [stored, after] : {Case{0, 1}, Case{19, 20}, Case{20, 20}, Case{21, 20}, Case{30, 20}}) {
    std::vector<ChatTurn> history;
    for (std::size_t i = 0; i < stored; ++i) {
      history.push_back({i % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(i)});
    }
    append_user_turn(history, "new");
    ASSERT_EQ(history.size(), after) << stored;
    EXPECT_EQ(history.back(), (ChatTurn{"user", "new"}));
    if (stored >= 20) {
      // With n stored turns the list grows to n + 1 and loses its first n + 1 - 20. For 30 stored,
      // turns 0 to 10 go and turn 11 is in front; for 20 stored, only turn 0 goes.
      EXPECT_EQ(history.front().content, "turn " + std::to_string(stored + 1 - 20));
    }
  }
}

TEST(ChatHistory, EnglishHintOnlyForAnAsciiQuestionWithAMarker) {
  const std::string hint = "\n(Respond in the language of this message: English.)";
  struct Case {
    const char* content;
    bool hinted;
  };
  // The fractions beside the rows leave out blanks and punctuation and count an accented letter
  // once: "café is the word" has 4 + 2 + 3 + 4 = 13 letters, one of them not ASCII.
  const Case cases[] = {
      {"What is a GGUF file?", true},
      {"Bonjour, comment \xC3\xA7" "a va ?", false},      // 17 of 18 ASCII, no marker
      {"\xE4\xBD\xA0\xE5\xA5\xBD how are you", false},    // 9 of 11 ASCII
      {"???", false},
      {"", false},
      {"this is it", true},                               // "is " inside "this is"
      {"WHY NOT", true},                                  // markers match after lower-casing
      {"\xC3\xA9t\xC3\xA9 the end", false},               // 7 of 9 ASCII
      {"caf\xC3\xA9 is the word", true},                  // 12 of 13 ASCII
      {"ok", false},
  };
  for (const auto& c : cases) {
    std::vector<ChatTurn> history{{"assistant", "earlier"}, {"user", c.content}};
    const auto messages = chat_request_log(history);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], history[0]);
    // Comparing the equality with the flag makes a row fail both when the hint is missing and when
    // it is added wrongly.
    EXPECT_EQ(messages[1].content == std::string(c.content) + hint, c.hinted) << c.content;
    if (!c.hinted) {
      EXPECT_EQ(messages[1].content, c.content);
    }
    EXPECT_EQ(history[1].content, c.content);  // the copy is not changed
  }
  // Only a last user turn gets the hint.
  std::vector<ChatTurn> answered{{"user", "what is it"}, {"assistant", "what is it"}};
  EXPECT_EQ(chat_request_log(answered), answered);
  // An empty history has no last turn to inspect and must give an empty log.
  EXPECT_TRUE(chat_request_log({}).empty());
}

}  // namespace
}  // namespace corvane_desktop::chat
