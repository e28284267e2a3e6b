// Reading streamed bodies: lines cut from pieces as they arrive, and server-sent events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"

namespace platform::http {

// Cuts a byte stream into lines at each "\n", however the stream was split into pieces. A line
// comes out without its "\n"; a "\r" before it is left for the caller to judge.
class LineSplitter {
 public:
  void feed(std::string_view bytes);
  std::optional<std::string> next_line();
  // At the end of the stream: the last line when it had no "\n".
  std::optional<std::string> finish();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// One server-sent event. `event` is empty when the stream named no type ("message").
struct SseEvent {
  std::string event;
  std::string data;  // the data lines joined with "\n"
  std::string id;
  std::optional<std::uint64_t> retry;

  bool operator==(const SseEvent&) const = default;
};

// Server-sent events read as browsers read them: lines end at CRLF, LF or CR, a blank line
// ends an event, an event without data lines is not delivered, comments and unknown fields
// are skipped, one space after the colon is dropped. Independent of how the bytes are split.
class SseParser {
 public:
  void feed(std::string_view bytes);
  std::optional<SseEvent> next();

 private:
  void line(std::string_view text);

  std::string pending_;  // bytes of the line under way
  bool skip_lf_ = false;
  bool started_ = false;
  SseEvent current_;
  bool has_data_ = false;
  std::vector<SseEvent> ready_;
  std::size_t next_ready_ = 0;
};

// Lines of a streamed response body, split at "\n" (see LineSplitter). The last line comes out
// even without its "\n"; std::nullopt after it.
class BodyLineReader {
 public:
  explicit BodyLineReader(Response response) : response_(std::move(response)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_line();
  Response& response() { return response_; }

 private:
  Response response_;
  LineSplitter lines_;
  bool ended_ = false;
};

// Server-sent events of a streamed response body (see SseParser); std::nullopt at its end.
class SseReader {
 public:
  explicit SseReader(Response response) : response_(std::move(response)) {}
  boost::asio::awaitable<std::expected<std::optional<SseEvent>, HttpError>> next_event();
  Response& response() { return response_; }

 private:
  Response response_;
  SseParser parser_;
  bool ended_ = false;
};

}  // namespace platform::http
