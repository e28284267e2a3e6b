// SHA-256 and BLAKE2b-512 on OpenSSL, in one call or streamed piece by piece.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace platform::crypto {

using Sha256Hash = std::array<std::uint8_t, 32>;
using Blake2b512Hash = std::array<std::uint8_t, 64>;

namespace detail {

// One running hash computation; the algorithms below differ only in the OpenSSL digest.
class DigestState {
 public:
  enum class Algorithm { Sha256, Blake2b512 };
  explicit DigestState(Algorithm algorithm);
  DigestState(DigestState&&) noexcept;
  DigestState& operator=(DigestState&&) noexcept;
  ~DigestState();

  void update(std::span<const std::uint8_t> bytes);
  void finish(std::span<std::uint8_t> out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace detail

template <detail::DigestState::Algorithm A, std::size_t N>
class StreamingHash {
 public:
  using Hash = std::array<std::uint8_t, N>;

  StreamingHash() : state_(A) {}

  StreamingHash& update(std::span<const std::uint8_t> bytes) {
    state_.update(bytes);
    return *this;
  }
  StreamingHash& update(std::string_view text) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // The digest of everything given so far; the object starts over afterwards.
  Hash finish() {
    Hash out;
    state_.finish(out);
    return out;
  }

 private:
  detail::DigestState state_;
};

using Sha256 = StreamingHash<detail::DigestState::Algorithm::Sha256, 32>;
using Blake2b512 = StreamingHash<detail::DigestState::Algorithm::Blake2b512, 64>;

Sha256Hash sha256(std::span<const std::uint8_t> bytes);
Sha256Hash sha256(std::string_view text);
Blake2b512Hash blake2b512(std::span<const std::uint8_t> bytes);

}  // namespace platform::crypto
