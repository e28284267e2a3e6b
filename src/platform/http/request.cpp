// Building requests and describing them for logs with sensitive values left out.
#include <fmt/core.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/http/client.hpp"
#include "platform/http/texts.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

Request& Request::header(std::string name, std::string value) {
  // The flag is false, yet is_sensitive() still goes by the name, so a Cookie added here is
  // redacted in describe.
  headers.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

Request& Request::sensitive_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), true});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return sensitive_header("Authorization", fmt::format("Bearer {}", token));
}

Request& Request::json(const boost::json::value& value) {
  body = boost::json::serialize(value);
  // Appended, not replaced: calling json or text twice, or after setting Content-Type by hand,
  // leaves two such fields, while the body is overwritten.
  return header("Content-Type", "application/json");
}

Request& Request::text(std::string text_body, std::string content_type) {
  body = std::move(text_body);
  return header("Content-Type", std::move(content_type));
}

std::string describe(const Request& request) {
  std::string out = request.method;
  out.push_back(' ');
  // Only the parsed form of the URL is written out. One that does not parse is replaced by a fixed
  // text, so its raw contents stay out of the log.
  if (auto url = parse_url(request.url)) {
    out += url->text();
  } else {
    out += texts::kDescribeInvalidUrl;
  }
  for (const auto& h : request.headers) {
    // The value is wrapped as a string_view so that no copy of it is made just to be formatted.
    out += fmt::format(texts::kDescribeHeader, h.name,
                       h.is_sensitive() ? texts::kDescribeRedacted : std::string_view(h.value));
  }
  return out;
}

}  // namespace platform::http
