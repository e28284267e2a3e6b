/*
 * Pins the UUID layout with fixed bytes, then checks real random draws for form and for repeats.
 */
#include "platform/codec/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/codec/random.hpp"

namespace platform::codec {
namespace {

TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // All ones shows which bits get cleared, all zeros which get set: byte 6 becomes 4f or 40, byte
  // 8 bf or 80.
  EXPECT_EQ(uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_from_bytes({}), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomUuidsHaveTheTextFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Index 19 is the high digit of byte 8, whose top bits are 10, leaving four possible values.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Random, FillsLargeBuffersAndDiffersBetweenDraws) {
  const auto a = random_bytes(1 << 16);
  const auto b = random_bytes(1 << 16);
  EXPECT_EQ(a.size(), 1u << 16);
  EXPECT_NE(a, b);
  EXPECT_NE(random_array<32>(), random_array<32>());
}

}  // namespace
}  // namespace platform::codec
