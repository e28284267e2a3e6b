/*
 * Pins the writer down byte for byte. One test checks half-precision rounding against fixed bit
 * patterns, and the other builds a small file and compares it with the same layout spelled out by
 * hand through ByteWriter. Because both sides share ByteWriter, u64_at reads one header field back
 * independently.
 */
#include "testbed/tiny_model/gguf_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace testbed::tiny_model {
namespace {

TEST(FloatToHalf, RoundsToNearestEvenAcrossTheRange) {
  struct Case {
    float in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {0.5f, 0x3800},
      {65504.0f, 0x7bff},                      // largest finite half
      {65520.0f, 0x7c00},                      // rounds up to infinity
      {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},         // half way to it: ties to even (zero)
      {std::ldexp(3.0f, -26), 0x0001},         // above half way
      {std::ldexp(3.0f, -25), 0x0002},         // 1.5 ulp subnormal: ties to even (2)
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie, even stays
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // tie, odd rounds up
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
      {2047.5f, 0x6800},  // mantissa carry bumps the exponent
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {1e-30f, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.in), c.out) << c.in;
  }
  // Only the NaN class is checked, an all-ones exponent with a nonzero mantissa, since sign and
  // payload are not part of the promise.
  EXPECT_EQ(float_to_half(std::numeric_limits<float>::quiet_NaN()) & 0x7c00, 0x7c00);
  EXPECT_NE(float_to_half(std::numeric_limits<float>::quiet_NaN()) & 0x03ff, 0);
}

std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  // Starts at the highest address because the value is little-endian; at() throws if the field
  // runs past the end.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

TEST(GgufBuilder, LaysOutHeaderPairsTensorsAndAlignedData) {
  GgufBuilder b(32);
  b.add_u32("a", 7);
  b.add_str("name", "xy");
  b.add_tensor("t0", {3}, TensorType::f32, std::vector<std::uint8_t>(12, 0xaa));
  b.add_tensor("t1", {2, 2}, TensorType::f16, std::vector<std::uint8_t>(8, 0xbb));
  const auto f = b.finish();

  ByteWriter want;
  want.raw(std::string_view("GGUF"));
  want.u32(3);
  want.u64(2);  // tensors
  want.u64(2);  // pairs
  want.str("a");
  want.u32(4);
  want.u32(7);
  want.str("name");
  want.u32(8);
  want.str("xy");
  want.str("t0");
  want.u32(1);
  want.u64(3);
  want.u32(0);
  want.u64(0);
  want.str("t1");
  want.u32(2);
  want.u64(2);
  want.u64(2);
  want.u32(1);
  want.u64(32);  // t0's 12 bytes padded to 32
  want.pad_to(32);
  // The data section starts here: 143 bytes of header, pairs and descriptions are padded to 160.
  const std::size_t data = want.size();
  want.raw(std::vector<std::uint8_t>(12, 0xaa));
  want.pad_to(32);
  want.raw(std::vector<std::uint8_t>(8, 0xbb));
  want.pad_to(32);
  EXPECT_EQ(f, want.bytes());
  EXPECT_EQ(data % 32, 0u);
  // Two tensors of 12 and 8 bytes each fill one 32-byte slot, so the file is 160 + 64 = 224 bytes.
  EXPECT_EQ(f.size(), data + 64);
  // The pair count follows four magic bytes, a four-byte version and the eight-byte tensor count.
  EXPECT_EQ(u64_at(f, 16), 2u);
}

}  // namespace
}  // namespace testbed::tiny_model
