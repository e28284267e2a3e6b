// A reply's head written as Beast's serializer writes the same message, without the serializer:
// that costs about 2 µs a reply, a good part of a small request's own work. Internal to
// platform_http.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"

namespace platform::http::detail {

// The status line, then the handler's sendable fields in Beast's order (duplicates of a name kept
// together after its first), then the server's own fields in the order they are added.
class ReplyHead {
 public:
  ReplyHead(unsigned status, unsigned version, const std::vector<Header>& headers);

  void content_length(std::size_t n);
  void chunked();
  // As Beast's keep_alive on a message without a Connection field.
  void keep_alive(bool keep);
  // The head with its closing blank line.
  std::string take() &&;

 private:
  void field(std::string_view name, std::string_view value);

  unsigned version_;
  std::string out_;
};

// A body chunk's size line ("1a\r\n"), as Beast's make_chunk writes it.
class ChunkSize {
 public:
  explicit ChunkSize(std::size_t n);
  boost::asio::const_buffer buffer() const { return {text_.data(), size_}; }

 private:
  std::array<char, 2 * sizeof(std::size_t) + 2> text_{};
  std::size_t size_ = 0;
};

inline constexpr std::string_view kCrlf = "\r\n";
// The end of a chunk and the last chunk after it.
inline constexpr std::string_view kCrlfLastChunk = "\r\n0\r\n\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace platform::http::detail
