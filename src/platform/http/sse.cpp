/*
 * Turns body chunks of arbitrary size into whole lines or whole events. Both readers run the same
 * loop: hand out what the parser already holds, otherwise await one more chunk, feed it and try
 * again, with a flag remembering the end of the body. The parsers do no I/O and keep unfinished
 * input between feeds, so where a chunk is cut does not matter.
 */
#include "platform/http/sse.hpp"

#include <charconv>

namespace platform::http {

void LineSplitter::feed(std::string_view bytes) {
  // Consumed bytes are dropped only once they make up about half the buffer, so the cost of moving
  // the rest stays in proportion to what was read. With 10 bytes held and start_ at 8, two bytes
  // move; with start_ at 3, nothing does.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next_line() {
  const auto nl = buffer_.find('\n', start_);
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(start_, nl - start_);
  start_ = nl + 1;
  return line;
}

std::optional<std::string> LineSplitter::finish() {
  // Whole lines still held go first, so callers repeat this until nullopt. For "a\nb" it gives
  // "a", then "b", then nullopt; for "a\n" no empty line follows.
  if (auto line = next_line()) return line;
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  return rest;
}

void SseParser::feed(std::string_view bytes) {
  for (char c : bytes) {
    // The flag outlives the call, so a CRLF cut between two feeds still ends one line, not two.
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skip_lf_ = c == '\r';
      line(pending_);
      pending_.clear();
    } else {
      pending_.push_back(c);
    }
  }
}

void SseParser::line(std::string_view text) {
  if (!started_) {
    started_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    if (has_data_) {
      // Each data line was stored with a "\n" behind it, and one is taken off here: "first\n
      // second\n" becomes "first\n second".
      if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
      ready_.push_back(current_);
    }
    // The last event id carries over to later events, as in browsers.
    current_.event.clear();
    current_.data.clear();
    current_.retry.reset();
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;
  const auto colon = text.find(':');
  // Without a colon, substr takes the whole line as the field name and the value stays empty.
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    // An id holding a NUL is ignored and the earlier one stays.
    if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
  } else if (field == "retry") {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must be a number that fits: "1500" is taken, while "15x", "-1" or an
    // overflowing one leaves retry as it was.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
      current_.retry = ms;
    }
  }
}

std::optional<SseEvent> SseParser::next() {
  if (next_ready_ >= ready_.size()) {
    // Storage is reset only when all events are handed out; until then the index steps over
    // moved-from entries, and feeding more in between is fine.
    ready_.clear();
    next_ready_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[next_ready_++]);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>>
BodyLineReader::next_line() {
  for (;;) {
    if (auto line = lines_.next_line()) co_return std::optional(std::move(*line));
    if (ended_) co_return lines_.finish();
    auto chunk = co_await response_.chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) {
      // Looping once more lets finish() hand out a last line without "\n"; later calls get nullopt
      // from it without touching the response again.
      ended_ = true;
      continue;
    }
    lines_.feed(
        std::string_view(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()));
  }
}

boost::asio::awaitable<std::expected<std::optional<SseEvent>, HttpError>> SseReader::next_event() {
  for (;;) {
    if (auto event = parser_.next()) co_return std::optional(std::move(*event));
    // An event cut off by the end of the stream is not delivered.
    if (ended_) co_return std::optional<SseEvent>{};
    auto chunk = co_await response_.chunk();
    // ended_ stays false on an error, so a further call asks the response again.
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) {
      ended_ = true;
      continue;
    }
    parser_.feed(
        std::string_view(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()));
  }
}

}  // namespace platform::http
