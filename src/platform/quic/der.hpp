// The few DER shapes the libp2p certificate needs, read and written by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::quic::der {

struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;  // the value bytes
  std::span<const std::uint8_t> whole;    // tag, length and value
};

// Reads one element at the front of `in` (definite lengths only, minimal form not enforced
// beyond refusing indefinite and over-long lengths) and advances `in` past it.
std::optional<Element> read(std::span<const std::uint8_t>& in);

void append_length(std::vector<std::uint8_t>& out, std::size_t length);
void append(std::vector<std::uint8_t>& out, std::uint8_t tag,
            std::span<const std::uint8_t> content);

}  // namespace platform::quic::der
