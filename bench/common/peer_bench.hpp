#pragma once
// What the peer-session benches (bench/quic, bench/relay) share: fixed keys, the frame bodies
// they send and the percentile they report.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crypto/ed25519.hpp"

namespace bench {

// A key from a seed of 32 equal bytes: the same peer ids in every run.
inline platform::crypto::Ed25519SigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return platform::crypto::Ed25519SigningKey::from_seed(seed);
}

// A JSON string of `size` bytes, quotes included: a body a session classifies as JSON.
inline std::vector<std::uint8_t> json_string_body(std::size_t size) {
  std::vector<std::uint8_t> body(size, 'x');
  body.front() = body.back() = '"';
  return body;
}

// The sample at rank q * n (nearest rank, below), of a non-empty sample.
inline double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace bench
