// Random bytes from the operating system, for keys, nonces and identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::codec {

// Fills `out` from the operating system's random source (getrandom). There is no error
// result: when the source fails the process stops.
void random_fill(std::span<std::uint8_t> out) noexcept;

std::vector<std::uint8_t> random_bytes(std::size_t count);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> out;
  random_fill(out);
  return out;
}

}  // namespace platform::codec
