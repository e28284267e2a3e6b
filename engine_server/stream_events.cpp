/*
 * Builds the server-sent event for one generated token by appending to buffers that keep their
 * storage between calls. chunk() fills data_ and passes it to frame(), which writes the HTTP chunk
 * into framed_ and returns a view of that buffer.
 */
#include "engine_server/stream_events.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "platform/codec/utf8.hpp"
#include "platform/json/write.hpp"

namespace engine_server {

std::string_view TokenEvents::chunk(const GeneratedToken& t, std::string_view text, bool logprobs) {
  data_.clear();
  data_ += R"(data: {"choices":[{"finish_reason":null,"index":0,"text":)";
  platform::json::append_string(data_, text);
  if (logprobs) {
    data_ += R"(,"logprobs":{"content":[{"bytes":[)";
    bool first = true;
    for (unsigned char c : t.bytes) {
      if (!first) data_ += ',';
      first = false;
      // Decimal digits without leading zeros: 7 gives "7", 42 gives "42", and 205 gives "205", its
      // middle digit being 205 / 10 % 10 = 0.
      if (c >= 100) data_ += static_cast<char>('0' + c / 100);
      if (c >= 10) data_ += static_cast<char>('0' + c / 10 % 10);
      data_ += static_cast<char>('0' + c % 10);
    }
    fmt::format_to(std::back_inserter(data_), R"(],"id":{},"logprob":)", t.id);
    // JSON has no infinity or NaN, so such a value is written as null.
    if (std::isfinite(t.logprob)) {
      // The shortest text that reads back as the same number, and reads as a float.
      const auto at = data_.size();
      fmt::format_to(std::back_inserter(data_), "{}", t.logprob);
      // -2 becomes "-2.0", while "1e-05" stays as it is.
      if (data_.find_first_of(".eE", at) == std::string::npos) data_ += ".0";
    } else {
      data_ += "null";
    }
    data_ += R"(,"token":)";
    // Most pieces are whole text already; only the others need a lossy copy.
    namespace utf8 = platform::codec::utf8;
    if (utf8::is_valid(t.bytes)) {
      platform::json::append_string(data_, t.bytes);
    } else {
      platform::json::append_string(data_, utf8::lossy(t.bytes, utf8::Replacement::per_byte));
    }
    data_ += R"(,"top_logprobs":[]}]})";
  }
  data_ += "}],";
  data_ += tail_;
  data_ += "\n\n";
  return frame(data_);
}

std::string_view TokenEvents::frame(std::string_view data) {
  framed_.clear();
  // The size is in hexadecimal and leaves out both line ends. Empty data would give size 0, which
  // ends a chunked body.
  fmt::format_to(std::back_inserter(framed_), "{:x}\r\n", data.size());
  framed_ += data;
  framed_ += "\r\n";
  return framed_;
}

}  // namespace engine_server
