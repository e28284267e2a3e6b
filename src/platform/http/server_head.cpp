// Writing a reply's head: the status line and fields as Beast's serializer writes them, a body
// chunk's size line, and a head held back for the first write of a task's body.
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string>

#include "platform/http/reply_head.hpp"
#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

ReplyHead::ReplyHead(unsigned status, unsigned version, const std::vector<Header>& headers)
    : version_(version) {
  out_.reserve(128);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + status / 100),
                       static_cast<char>('0' + (status / 10) % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  out_.append(line, sizeof line);
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out_.append(reason.data(), reason.size());
  out_ += kCrlf;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& h = headers[i];
    if (!sendable_header(h)) continue;
    // A name seen before was written with its first; Beast keeps duplicates together.
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      seen = iequals(headers[j].name, h.name) && sendable_header(headers[j]);
    }
    if (seen) continue;
    field(h.name, h.value);
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      if (iequals(headers[j].name, h.name) && sendable_header(headers[j])) {
        field(headers[j].name, headers[j].value);
      }
    }
  }
}

void ReplyHead::field(std::string_view name, std::string_view value) {
  // Beast trims spaces and tabs around a value.
  const auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && ows(value.back())) value.remove_suffix(1);
  out_ += name;
  out_ += ": ";
  out_ += value;
  out_ += kCrlf;
}

void ReplyHead::content_length(std::size_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void ReplyHead::chunked() { field("Transfer-Encoding", "chunked"); }

void ReplyHead::keep_alive(bool keep) {
  if (version_ < 11 && keep) field("Connection", "keep-alive");
  if (version_ >= 11 && !keep) field("Connection", "close");
}

std::string ReplyHead::take() && {
  out_ += kCrlf;
  return std::move(out_);
}

ChunkSize::ChunkSize(std::size_t n) {
  const auto end = std::to_chars(text_.data(), text_.data() + text_.size() - 2, n, 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  size_ = static_cast<std::size_t>(end + 2 - text_.data());
}

void ServerConnection::flush_pending_head() {
  // Never waits: what the socket does not take now goes out in front of the task's next write.
  boost::system::error_code ec;
  if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
  while (!ec && !pending_head_.empty()) {
    const auto n = plain_->write_some(asio::buffer(pending_head_), ec);
    if (!ec) pending_head_.erase(0, n);
  }
}

}  // namespace platform::http::detail
