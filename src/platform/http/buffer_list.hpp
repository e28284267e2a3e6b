// One write's buffers in one type, whatever sequence made them. Internal to platform_http.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/http/texts.hpp"

namespace platform::http::detail {

// The buffers of one write, copied out of the sequence that made them (a chunk with its size line
// and ends, the last chunk, the two together): the plain and the TLS write are then made once,
// for this one type, instead of once per kind of sequence. The buffers point where the
// sequence's do, so what they point to must live until the write ends.
class BufferList {
 public:
  // A chunk is four buffers and the last chunk two.
  static constexpr std::size_t kMax = 8;

  template <class Buffers>
  explicit BufferList(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (size_ == kMax) throw std::length_error(std::string(texts::kTooManyBuffers));
      items_[size_++] = boost::asio::const_buffer(*it);
    }
  }

  // Puts `b` before the buffers; at most kMax in all.
  void push_front(boost::asio::const_buffer b) {
    if (first_ == 0) {
      if (size_ == kMax) throw std::length_error(std::string(texts::kTooManyBuffers));
      for (std::size_t i = size_; i > 0; --i) items_[i] = items_[i - 1];
      ++size_;
      ++first_;
    }
    items_[--first_] = b;
  }

  const boost::asio::const_buffer* begin() const { return items_.data() + first_; }
  const boost::asio::const_buffer* end() const { return items_.data() + size_; }

  // Drops the first `n` bytes, as a write that took them leaves the rest.
  void consume(std::size_t n) {
    while (first_ < size_ && n >= items_[first_].size()) n -= items_[first_++].size();
    if (first_ < size_) items_[first_] += n;
  }

  bool empty() const {
    for (std::size_t i = first_; i < size_; ++i) {
      if (items_[i].size() > 0) return false;
    }
    return true;
  }

 private:
  std::array<boost::asio::const_buffer, kMax> items_{};
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

}  // namespace platform::http::detail
