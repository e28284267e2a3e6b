// The local gateway road's reading of the gateway's event stream, as the road reads it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_desktop/chat/chat_turn.hpp"

namespace corvane_desktop::chat {
namespace {

namespace json = boost::json;

// Runs each body through a fresh reader and compares the pieces emitted, the collected text, the
// token count and the error.
TEST(ChatLocalStream, EventBlocksAsTheRoadReadsThem) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> deltas;
    // Expected as 0 where no usage was counted, because the reader starts from there.
    std::uint64_t completion_tokens;
    std::optional<ChatReplyError> error;
  };
  // Builds one complete event with a single text piece, ended by its blank line.
  const auto piece = [](std::string_view text) {
    return "data: " + json::serialize(json::object{{"choices", json::array{json::object{{"delta", json::object{{"content", text}}}}}}}) + "\n\n";
  };
  // Turns each LF into CR LF, so the blank line that ends an event becomes CR LF as well.
  const auto crlf = [](std::string_view lf) {
    std::string out;
    for (char ch : lf) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  // Several bodies hold a part that must leave no trace: a count of 9 behind a prefix without its
  // space, a count of 1 or 2 in an event that is never ended, or a piece "b" after an error. A
  // wrong reading shows up as an extra delta or a count other than 0.
  const Case cases[] = {
      {"pieces, usage, and [DONE] ending nothing", piece("Hel") + piece("lo") + "data: [DONE]\n\n" + piece("!") +
           "data: {\"usage\":{\"completion_tokens\":3}}\n\n",
       {"Hel", "lo", "!"}, 3, std::nullopt},
      {"the last usage wins; a negative count is no count",
       "data: {\"usage\":{\"completion_tokens\":2}}\n\ndata: {\"usage\":{\"completion_tokens\":-1}}\n\n"
       "data: {\"usage\":{\"completion_tokens\":5}}\n\n",
       {}, 5, std::nullopt},
      {"CR LF CR LF ends an event too", "data: {\"usage\":{\"completion_tokens\":2}}\r\n\r\n", {}, 2, std::nullopt},
      {"pieces in CR LF events, then an event not yet ended",
       crlf(piece("Hel") + piece("lo")) + "data: {\"usage\":{\"completion_tokens\":2}}\r\n", {"Hel", "lo"}, 0,
       std::nullopt},
      {"LF and CR LF mixed", piece("a") + crlf(piece("b")) + "data: {\"usage\":{\"completion_tokens\":2}}\r\n\n",
       {"a", "b"}, 2, std::nullopt},
      {"an error in a CR LF event", crlf(piece("a") + "data: {\"error\":{\"code\":\"gone\"}}\n\n" + piece("b")),
       {"a"}, 0, ChatReplyError{"gone", ""}},
      {"one CR before each line feed is dropped", "data: {\"usage\":{\"completion_tokens\":4}}\r\n\n", {}, 4,
       std::nullopt},
      {"data: without its blank, comments, not JSON, empty content",
       "data:{\"usage\":{\"completion_tokens\":9}}\n\n: keep-alive\n\ndata: nope\n\n" + piece("") + piece(" "), {" "}, 0,
       std::nullopt},
      {"several lines in one block", "data: {\"usage\":{\"completion_tokens\":1}}\n" + piece("a"), {"a"}, 1,
       std::nullopt},
      {"an error ends the stream", piece("a") + "data: {\"error\":{\"code\":\"engine_gone\",\"message\":\"lost\"}}\n\n" +
           piece("b"),
       {"a"}, 0, ChatReplyError{"engine_gone", "lost"}},
      {"an error without a text code", "data: {\"error\":{\"code\":7}}\n\n", {}, 0, ChatReplyError{"stream_error", ""}},
      {"an error that is no object", "data: {\"error\":\"bad\"}\n\n", {}, 0, ChatReplyError{"stream_error", ""}},
      {"a block without its blank line is ignored", piece("a") + "data: {\"usage\":{\"completion_tokens\":1}}\n", {"a"},
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the blocks do not depend on how the chunks fall.
    for (const bool bytewise : {false, true}) {
      std::vector<std::string> deltas;
      LocalStreamReader reader([&](std::string_view d) { deltas.emplace_back(d); });
      if (bytewise) {
        for (char ch : c.body) {
          // Stops on false just as local_gateway_chat does. Without the break, the piece after an
          // error would still be read and "b" would appear among the deltas.
          if (!reader.feed(std::string_view(&ch, 1))) break;
        }
      } else {
        // The result is not needed: feed gets the whole body at once and stops by itself at an
        // error.
        reader.feed(c.body);
      }
      EXPECT_EQ(deltas, c.deltas);
      std::string joined;
      for (const auto& d : c.deltas) joined += d;
      // The text is the untrimmed join of the pieces, so the case with a single space expects that
      // space; trimming comes later, in finish_local_turn.
      EXPECT_EQ(reader.result().text, joined);
      EXPECT_EQ(reader.result().completion_tokens, c.completion_tokens);
      EXPECT_EQ(reader.result().error, c.error);
    }
  }
}

// Pins the text that a TurnError carries when the gateway's answer has no usable error body.
TEST(ChatLocalStream, CodeStrIsCompactAndCutToTwoHundredCharacters) {
  EXPECT_EQ(code_str_of(nullptr), "null");
  // The spaces of the input are gone because the value is serialized anew, not copied.
  EXPECT_EQ(code_str_of(json::parse(R"({"error": {"code": 7}})")), R"({"error":{"code":7}})");
  EXPECT_EQ(code_str_of(json::value("x")), "\"x\"");
  // Characters, not bytes: 250 two-byte characters give 200 characters.
  const std::string wide(500, 'a');
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  // With its quotes the text has 252 characters. The first 200 are the opening quote and 199
  // accented letters of two bytes each, 399 bytes in all, and the closing quote is cut off.
  EXPECT_EQ(code_str_of(json::value(accents)), "\"" + accents.substr(0, 2 * 199));
  // Here characters and bytes agree: 502 with the quotes, cut to 200.
  EXPECT_EQ(code_str_of(json::value(wide)).size(), 200U);
}

// A stand-in gateway that answers every chat request with one fixed reply.

}  // namespace
}  // namespace corvane_desktop::chat
