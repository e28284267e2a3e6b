#include "platform/http/sse.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// Every line ending, a comment, a BOM, an unknown field, a multi-line event, an event with
// no data, a UTF-8 character, and an unfinished event at the end.
const std::string kStream =
    "\xEF\xBB\xBF: keep-alive\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}}]}\r\n\r\n"
    "event: usage\ndata:first\ndata:  second\nid: 7\nretry: 1500\nbogus: x\n\n"
    "event: ping\n\n"
    "data\rdata: after-cr\r\r"
    "data: [DONE]\n\n"
    "data: cut off";

std::vector<SseEvent> parse_in_pieces(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (auto p : pieces) {
    parser.feed(p);
    while (auto e = parser.next()) out.push_back(*e);
  }
  return out;
}

TEST(SseParser, ReadsEventsAsBrowsersDo) {
  auto events = parse_in_pieces({kStream});
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].data, "{\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}}]}");
  EXPECT_EQ(events[0].event, "");
  EXPECT_EQ(events[1].event, "usage");
  EXPECT_EQ(events[1].data, "first\n second");
  EXPECT_EQ(events[1].id, "7");
  EXPECT_EQ(events[1].retry, 1500u);
  EXPECT_EQ(events[2].data, "\nafter-cr");  // a bare "data" line adds an empty line
  EXPECT_EQ(events[2].id, "7");             // the last id carries over
  EXPECT_EQ(events[3].data, "[DONE]");
}

TEST(SseParser, AnySplitGivesTheSameEvents) {
  const auto whole = parse_in_pieces({kStream});
  const std::string_view s(kStream);
  for (std::size_t i = 0; i <= s.size(); ++i) {
    for (std::size_t j = i; j <= s.size(); j += 7) {
      ASSERT_EQ(parse_in_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), whole)
          << "cut at " << i << " and " << j;
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  EXPECT_EQ(parse_in_pieces(bytes), whole);
}

std::vector<std::string> lines_in_pieces(const std::vector<std::string_view>& pieces) {
  LineSplitter splitter;
  std::vector<std::string> out;
  for (auto p : pieces) {
    splitter.feed(p);
    while (auto l = splitter.next_line()) out.push_back(*l);
  }
  while (auto l = splitter.finish()) out.push_back(*l);
  return out;
}

TEST(LineSplitter, LinesSurviveEverySplitAndKeepTheirCarriageReturn) {
  const std::string text = "data: a\r\n\r\ndata: [DONE]\n\nlast";
  const std::vector<std::string> expect = {"data: a\r", "\r", "data: [DONE]", "", "last"};
  const std::string_view s(text);
  for (std::size_t i = 0; i <= s.size(); ++i) {
    ASSERT_EQ(lines_in_pieces({s.substr(0, i), s.substr(i)}), expect) << "cut at " << i;
  }
  // A long stream fed piece by piece keeps its buffer small and its lines whole.
  LineSplitter splitter;
  std::size_t count = 0;
  for (int i = 0; i < 10000; ++i) {
    splitter.feed("data: x\n");
    while (auto l = splitter.next_line()) {
      ASSERT_EQ(*l, "data: x");
      ++count;
    }
  }
  EXPECT_EQ(count, 10000u);
}

}  // namespace
}  // namespace platform::http
